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

/* The outline flattened in pre-order. chapter/page are -1 when MuPDF gave no page. */
typedef struct qzmu_toc_entry {
    int level; /* 1 for top-level entries */
    char* title;
    char* uri;
    int chapter;
    int page;
    float y;
} qzmu_toc_entry;
int qzmu_outline(qzmu_doc* doc, qzmu_toc_entry** entries, int* count);
void qzmu_outline_free(qzmu_toc_entry* entries, int count);

/* 0 and the target when the link resolves, 1 when it does not, -1 on failure. */
int qzmu_resolve_link(qzmu_doc* doc, const char* uri, int* chapter, int* page, float* y);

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

void qzmu_free(void* memory);

#ifdef __cplusplus
}
#endif

#endif
