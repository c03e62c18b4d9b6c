/* The only place that calls MuPDF. MuPDF reports failures with setjmp/longjmp, which would skip
 * C++ destructors, so every call is wrapped here in plain C and answers a status: 0 for success,
 * -1 for a failure whose message qzmu_error() then holds. Memory handed out is malloc'd; the
 * matching qzmu_*_free releases it. Not thread-safe: callers hold the kit lock. */
#ifndef QZKIT_MU_BRIDGE_H
#define QZKIT_MU_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the one MuPDF context on first use; 0 when it exists. */
int qzmu_init(void);
/* Message of the last failure of this module. */
const char* qzmu_error(void);

/* Warnings MuPDF printed since the last qzmu_clear_warnings, repeats folded as MuPDF does. */
size_t qzmu_warning_count(void);
const char* qzmu_warning(size_t index);
void qzmu_clear_warnings(void);

typedef struct qzmu_doc qzmu_doc;

/* Opens a document from memory that stays valid (and unchanged) until qzmu_close. */
int qzmu_open_memory(const char* magic, const unsigned char* data, size_t length, qzmu_doc** out);
int qzmu_open_file(const char* path, qzmu_doc** out);

/* A document read from pieces laid end to end: each either bytes in memory or a range of an open
 * file (read with pread). The pieces, their memory and the file stay valid until qzmu_close. */
typedef struct qzmu_piece {
    uint64_t start; /* offset in the whole */
    uint64_t length;
    const unsigned char* memory; /* the bytes, or NULL: from the file at file_offset */
    uint64_t file_offset;
} qzmu_piece;
int qzmu_open_pieces(const char* magic, const qzmu_piece* pieces, size_t count, int fd,
                     qzmu_doc** out);
void qzmu_close(qzmu_doc* doc);
/* The user style sheet the document's reflowed chapters are laid out with (none by default). */
int qzmu_set_user_style(qzmu_doc* doc, const char* css);

/* 1 when the document wants a password, 0 when not. */
int qzmu_needs_password(qzmu_doc* doc);
/* 1 when the password opened the document, 0 when not. */
int qzmu_authenticate(qzmu_doc* doc, const char* password);

int qzmu_layout(qzmu_doc* doc, float width, float height, float em);
int qzmu_count_chapters(qzmu_doc* doc, int* count);
int qzmu_count_chapter_pages(qzmu_doc* doc, int chapter, int* count);
/* The value's length, or -1 when the document has none. */
int qzmu_lookup_metadata(qzmu_doc* doc, const char* key, char* buffer, int size);

/* Characters of text pages, in reading order. Code points above 0x10FFFF mark structure. */
enum { QZMU_LINE_END = 0xFFFFFFFEu, QZMU_BLOCK_END = 0xFFFFFFFFu };
typedef struct qzmu_chars {
    uint32_t* code;
    float* y; /* vertical centre of each character (structure marks: 0); only when asked */
    size_t count;
    size_t capacity;
} qzmu_chars;

/* Appends the text of one page of a chapter; with want_y, the y array is filled too. */
int qzmu_page_text(qzmu_doc* doc, int chapter, int page, int want_y, qzmu_chars* out);
void qzmu_chars_free(qzmu_chars* chars);

/* The outline flattened in pre-order. chapter/page are -1 when the entry has no page. */
typedef struct qzmu_toc_entry {
    int level; /* 1 for top-level entries */
    char* title;
    char* uri;
    int chapter;
    int page;
    float y;
} qzmu_toc_entry;
/* A PDF's outline is read by our own walk of its items, which keeps every good entry: an item
 * met a second time ends its chain, and an entry past the last page, one nested deeper than 64
 * levels or beyond the 65,536th is dropped, as is a broken item (its children take its place).
 * Titles keep at most 4,096 bytes. *flags tells what was dropped or cut (QZMU_OUTLINE_*). Other
 * documents get MuPDF's outline (flags 0). */
enum {
    QZMU_OUTLINE_REVISITED = 1,  /* an item named again: the chain ended there */
    QZMU_OUTLINE_PAST_LAST = 2,  /* entries pointing past the last page, dropped */
    QZMU_OUTLINE_DEEP = 4,       /* entries nested too deep, dropped */
    QZMU_OUTLINE_CUT = 8,        /* more entries than kept */
    QZMU_OUTLINE_BROKEN = 16,    /* items that could not be read, dropped */
    QZMU_OUTLINE_NO_TARGET = 32, /* entries whose destination names nothing in the book, kept */
    QZMU_OUTLINE_LONG_TITLE = 64 /* titles cut */
};
int qzmu_outline(qzmu_doc* doc, qzmu_toc_entry** entries, int* count, int* flags);
/* MuPDF's own outline loader, for any document (PDFs too: tests compare the two). */
int qzmu_engine_outline(qzmu_doc* doc, qzmu_toc_entry** entries, int* count);
void qzmu_outline_free(qzmu_toc_entry* entries, int count);

/* 0 and the target when the link resolves, 1 when it does not, -1 on failure. */
int qzmu_resolve_link(qzmu_doc* doc, const char* uri, int* chapter, int* page, float* y);

/* Counts the pages of a PDF's page tree (cycles cut, at most max_pages) and, when the tree is
 * sound, splits its wide nodes in memory so that opening a page looks at a few dozen kids a
 * level instead of scanning a flat node (which makes reading a book quadratic). A root whose
 * count differs from what the tree holds is reported (QZMU_PAGES_RECOUNTED; the pages are the
 * tree's); wide nodes of a tree that is not sound stay as they are (QZMU_PAGES_UNBALANCED). 0
 * and the page count, 1 when the tree holds more than max_pages, -1 on failure. Other documents
 * give MuPDF's count. */
enum { QZMU_PAGES_RECOUNTED = 1, QZMU_PAGES_UNBALANCED = 2 };
int qzmu_pdf_page_tree(qzmu_doc* doc, int max_pages, int* pages, int* flags);

/* The ranges of a PDF's /PageLabels number tree, ordered by start page; none for other
 * documents. style is 'D', 'R', 'r', 'A', 'a' or 0. The walk visits each node once and keeps at
 * most max_labels ranges; *flags tells what it met (QZMU_LABELS_*). */
typedef struct qzmu_page_label {
    int64_t start;
    char style;
    char* prefix;  /* UTF-8, never null */
    int64_t first; /* /St, 1 when absent */
} qzmu_page_label;
enum { QZMU_LABELS_REVISITED = 1, QZMU_LABELS_CUT = 2 };
int qzmu_pdf_page_labels(qzmu_doc* doc, int max_labels, qzmu_page_label** labels, int* count,
                         int* flags);
void qzmu_page_labels_free(qzmu_page_label* labels, int count);

/* ---- screens of a renderer: one page of a document, run once ---- */

typedef struct qzmu_rect {
    float x0, y0, x1, y1;
} qzmu_rect;

/* A character of a page's text in reading order, its quad in page space (upper left, upper
 * right, lower left, lower right: x, y each). */
typedef struct qzmu_screen_char {
    uint32_t code;
    int line; /* the page's text lines counted in reading order */
    float quad[8];
} qzmu_screen_char;

typedef struct qzmu_screen_link {
    qzmu_rect rect;
    char* uri;
} qzmu_screen_link;

typedef struct qzmu_screen {
    void* list;       /* the page's display list */
    qzmu_rect bounds; /* the page in page space (rotation applied) */
    qzmu_screen_link* links;
    size_t link_count;
    qzmu_screen_char* chars; /* after qzmu_screen_text; null before */
    size_t char_count;
} qzmu_screen;

/* Loads one page into a display list, with its bounds and links. */
int qzmu_screen_load(qzmu_doc* doc, int chapter, int page, qzmu_screen** out);
/* Extracts the page's characters from its display list, whitespace kept as the document text. */
int qzmu_screen_text(qzmu_screen* screen);
/* Draws the page into BGRA pixels with alpha (8 bits each, premultiplied): the area
 * [x0, x0 + w) x [y0, y0 + h) of device space, the page mapped to device space by ctm (a, b,
 * c, d, e, f). The pixels keep what they held where the page draws nothing. */
int qzmu_screen_draw(qzmu_screen* screen, const float ctm[6], unsigned char* pixels, int x0, int y0,
                     int w, int h, size_t stride);
void qzmu_screen_free(qzmu_screen* screen);

void qzmu_free(void* memory);

#ifdef __cplusplus
}
#endif

#endif
