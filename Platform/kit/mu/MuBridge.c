/* MuPDF behind plain C calls with status codes. Rules that keep setjmp/longjmp sound here:
 * locals assigned inside fz_try and read in fz_always/fz_catch are fz_var'd; nothing but C
 * runs between fz_try and its fz_catch; no caller code (C++ or client callback) runs inside. */
#include "MuBridge.h"

#include <errno.h>
#include <math.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "MuGlyphs.h"

struct qzmu_doc {
    fz_document* doc;
    char user_style[128]; /* the user style sheet its chapters are laid out with */
    int reflowable;       /* its chapters are HTML that MuPDF lays out */
};

static fz_context* g_ctx;
static char g_error[1024];
static char g_user_style[128]; /* the context's user style sheet in force */
static char** g_warnings;
static size_t g_warning_count;
static size_t g_warning_capacity;

static void set_error(const char* message) {
    snprintf(g_error, sizeof g_error, "%s", message ? message : "unknown MuPDF failure");
}

static void caught(void) {
    set_error(fz_caught_message(g_ctx));
}

/* MuPDF 1.21 numbers the list items of a chapter that stand outside any <ol> from a counter it
 * never sets (a local of its box generator, xml_to_boxes): whatever an earlier call left in that
 * stack slot becomes the first number, and a value that comes out 0 draws no marker at all. The
 * markers are text, so a chapter's text and every position after such an item could differ from
 * one reading to the next. Clearing the stack MuPDF is about to use makes the counter start at 0,
 * as later MuPDF releases do; the slot lies a few KiB below the caller. Not instrumented, so the
 * area is the real stack under AddressSanitizer too. */
__attribute__((noinline, no_sanitize_address)) static void clear_stack_below(void) {
    volatile uint64_t area[8192];
    for (size_t i = 0; i < sizeof area / sizeof area[0]; ++i) area[i] = 0;
}

/* MuPDF's user style sheet belongs to the context, and a chapter takes the one in force when it
 * is laid out: each document gets its own before MuPDF works on it. Every call into MuPDF for a
 * document starts here. */
static void use_style(qzmu_doc* doc) {
    if (doc->reflowable)
        clear_stack_below();
    if (strcmp(doc->user_style, g_user_style) == 0)
        return;
    fz_try(g_ctx) {
        fz_set_user_css(g_ctx, doc->user_style[0] ? doc->user_style : NULL);
        snprintf(g_user_style, sizeof g_user_style, "%s", doc->user_style);
    }
    fz_catch(g_ctx) {
        caught();
    }
}

static void on_warning(void* user, const char* message) {
    (void)user;
    if (g_warning_count == g_warning_capacity) {
        size_t capacity = g_warning_capacity ? g_warning_capacity * 2 : 16;
        char** grown = (char**)realloc(g_warnings, capacity * sizeof *grown);
        if (!grown)
            return;
        g_warnings = grown;
        g_warning_capacity = capacity;
    }
    /* A runaway document could warn without end; keep the first few hundred. */
    if (g_warning_count >= 500)
        return;
    char* copy = strdup(message ? message : "");
    if (copy)
        g_warnings[g_warning_count++] = copy;
}

static void on_error(void* user, const char* message) {
    /* Failures reach callers through qzmu_error; nothing is printed. */
    (void)user;
    (void)message;
}

int qzmu_init(void) {
    if (g_ctx)
        return 0;
    /* No locks of MuPDF's own: every call into MuPDF is made under the kit lock, one at a time,
     * and even spin locks on every allocation, keep and drop took a seventh of an index build's
     * samples. Nor does a thread-library call (which a sanitizer intercepts, recording stacks)
     * then write into the stack MuPDF is about to use between clear_stack_below and the parse
     * that reads it. The store holds 64 MiB: books are read chapter after chapter, and at the
     * default 256 MiB a long book's laid-out chapters made most of the memory of reading it. */
    g_ctx = fz_new_context(NULL, NULL, (size_t)64 << 20);
    if (!g_ctx) {
        set_error("cannot create the MuPDF context");
        return -1;
    }
    fz_set_warning_callback(g_ctx, on_warning, NULL);
    fz_set_error_callback(g_ctx, on_error, NULL);
    fz_try(g_ctx) {
        fz_register_document_handlers(g_ctx);
    }
    fz_catch(g_ctx) {
        caught();
        fz_drop_context(g_ctx);
        g_ctx = NULL;
        return -1;
    }
    return 0;
}

const char* qzmu_error(void) {
    return g_error;
}

size_t qzmu_warning_count(void) {
    if (g_ctx)
        fz_flush_warnings(g_ctx);
    return g_warning_count;
}

const char* qzmu_warning(size_t index) {
    return index < g_warning_count ? g_warnings[index] : "";
}

void qzmu_clear_warnings(void) {
    if (g_ctx)
        fz_flush_warnings(g_ctx);
    for (size_t i = 0; i < g_warning_count; ++i) free(g_warnings[i]);
    g_warning_count = 0;
}

void qzmu_free(void* memory) {
    free(memory);
}

/* ---- documents ---- */

static int wrap_document(fz_document* doc, qzmu_doc** out) {
    qzmu_doc* wrapped = (qzmu_doc*)calloc(1, sizeof *wrapped);
    if (!wrapped) {
        fz_drop_document(g_ctx, doc);
        set_error("out of memory");
        return -1;
    }
    wrapped->doc = doc;
    fz_try(g_ctx) {
        wrapped->reflowable = fz_is_document_reflowable(g_ctx, doc);
    }
    fz_catch(g_ctx) {
        wrapped->reflowable = 1;
    }
    *out = wrapped;
    return 0;
}

int qzmu_open_memory(const char* magic, const unsigned char* data, size_t length, qzmu_doc** out) {
    fz_context* ctx = g_ctx;
    fz_stream* stream = NULL;
    fz_document* doc = NULL;
    *out = NULL;
    if (qzmu_init() != 0)
        return -1;
    ctx = g_ctx;
    fz_var(stream);
    fz_var(doc);
    fz_try(ctx) {
        stream = fz_open_memory(ctx, data, length);
        doc = fz_open_document_with_stream(ctx, magic, stream);
    }
    fz_always(ctx) {
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) {
        caught();
        return -1;
    }
    return wrap_document(doc, out);
}

int qzmu_open_file(const char* path, qzmu_doc** out) {
    fz_context* ctx;
    fz_document* doc = NULL;
    *out = NULL;
    if (qzmu_init() != 0)
        return -1;
    ctx = g_ctx;
    fz_var(doc);
    fz_try(ctx) {
        doc = fz_open_document(ctx, path);
    }
    fz_catch(ctx) {
        caught();
        return -1;
    }
    return wrap_document(doc, out);
}

/* ---- documents read from pieces ---- */

typedef struct piece_stream {
    const qzmu_piece* pieces;
    size_t count;
    int fd;
    uint64_t total;
    size_t hint; /* the piece read last: reads mostly go on in order */
    unsigned char buffer[65536];
} piece_stream;

static const qzmu_piece* piece_at(piece_stream* state, uint64_t offset) {
    size_t lo = 0, hi = state->count;
    const qzmu_piece* hinted = &state->pieces[state->hint];
    if (offset >= hinted->start && offset - hinted->start < hinted->length)
        return hinted;
    if (state->hint + 1 < state->count) {
        hinted = &state->pieces[state->hint + 1];
        if (offset >= hinted->start && offset - hinted->start < hinted->length) {
            state->hint++;
            return hinted;
        }
    }
    while (lo + 1 < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (state->pieces[mid].start <= offset)
            lo = mid;
        else
            hi = mid;
    }
    state->hint = lo;
    return &state->pieces[lo];
}

static int next_piece(fz_context* ctx, fz_stream* stm, size_t max) {
    piece_stream* state = (piece_stream*)stm->state;
    uint64_t at = (uint64_t)stm->pos;
    const qzmu_piece* piece;
    uint64_t within, left;
    (void)max;
    if (at >= state->total)
        return EOF;
    piece = piece_at(state, at);
    within = at - piece->start;
    left = piece->length - within;
    if (piece->memory) {
        /* Input streams never write through rp. */
        stm->rp = (unsigned char*)piece->memory + within;
        stm->wp = stm->rp + left;
    } else {
        size_t want = left < sizeof state->buffer ? (size_t)left : sizeof state->buffer;
        ssize_t got;
        do {
            got = pread(state->fd, state->buffer, want, (off_t)(piece->file_offset + within));
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read the book file");
        stm->rp = state->buffer;
        stm->wp = state->buffer + got;
    }
    stm->pos += stm->wp - stm->rp;
    return *stm->rp++;
}

static void seek_piece(fz_context* ctx, fz_stream* stm, int64_t offset, int whence) {
    piece_stream* state = (piece_stream*)stm->state;
    int64_t at = whence == SEEK_END ? (int64_t)state->total + offset : offset;
    (void)ctx;
    if (at < 0)
        at = 0;
    if ((uint64_t)at > state->total)
        at = (int64_t)state->total;
    stm->pos = at;
    stm->rp = stm->wp = state->buffer;
}

static void drop_piece(fz_context* ctx, void* state) {
    fz_free(ctx, state);
}

int qzmu_open_pieces(const char* magic, const qzmu_piece* pieces, size_t count, int fd,
                     qzmu_doc** out) {
    fz_context* ctx;
    fz_stream* stream = NULL;
    fz_document* doc = NULL;
    piece_stream* state = NULL;
    *out = NULL;
    if (count == 0) {
        set_error("empty document");
        return -1;
    }
    if (qzmu_init() != 0)
        return -1;
    ctx = g_ctx;
    fz_var(stream);
    fz_var(doc);
    fz_var(state);
    fz_try(ctx) {
        state = fz_malloc_struct(ctx, piece_stream);
        state->pieces = pieces;
        state->count = count;
        state->fd = fd;
        state->total = pieces[count - 1].start + pieces[count - 1].length;
        stream = fz_new_stream(ctx, state, next_piece, drop_piece);
        state = NULL; /* the stream owns it */
        stream->seek = seek_piece;
        doc = fz_open_document_with_stream(ctx, magic, stream);
    }
    fz_always(ctx) {
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) {
        fz_free(ctx, state);
        caught();
        return -1;
    }
    return wrap_document(doc, out);
}

int qzmu_set_user_style(qzmu_doc* doc, const char* css) {
    if (strlen(css) >= sizeof doc->user_style) {
        set_error("user style sheet too long");
        return -1;
    }
    snprintf(doc->user_style, sizeof doc->user_style, "%s", css);
    return 0;
}

void qzmu_close(qzmu_doc* doc) {
    if (!doc)
        return;
    fz_drop_document(g_ctx, doc->doc);
    free(doc);
    /* The glyphs kept for drawing hold their fonts, and so what the document read. */
    qzmu_glyphs_forget(g_ctx);
}

int qzmu_needs_password(qzmu_doc* doc) {
    use_style(doc);
    int needs = 0;
    fz_var(needs);
    fz_try(g_ctx) {
        needs = fz_needs_password(g_ctx, doc->doc);
    }
    fz_catch(g_ctx) {
        caught();
        return 0;
    }
    return needs != 0;
}

int qzmu_authenticate(qzmu_doc* doc, const char* password) {
    use_style(doc);
    int ok = 0;
    fz_var(ok);
    fz_try(g_ctx) {
        ok = fz_authenticate_password(g_ctx, doc->doc, password);
    }
    fz_catch(g_ctx) {
        caught();
        return 0;
    }
    return ok != 0;
}

int qzmu_layout(qzmu_doc* doc, float width, float height, float em) {
    use_style(doc);
    fz_try(g_ctx) {
        fz_layout_document(g_ctx, doc->doc, width, height, em);
    }
    fz_catch(g_ctx) {
        caught();
        return -1;
    }
    return 0;
}

int qzmu_count_chapters(qzmu_doc* doc, int* count) {
    use_style(doc);
    int n = 0;
    fz_var(n);
    fz_try(g_ctx) {
        n = fz_count_chapters(g_ctx, doc->doc);
    }
    fz_catch(g_ctx) {
        caught();
        return -1;
    }
    *count = n;
    return 0;
}

int qzmu_count_chapter_pages(qzmu_doc* doc, int chapter, int* count) {
    use_style(doc);
    int n = 0;
    fz_var(n);
    fz_try(g_ctx) {
        n = fz_count_chapter_pages(g_ctx, doc->doc, chapter);
    }
    fz_catch(g_ctx) {
        caught();
        return -1;
    }
    *count = n;
    return 0;
}

int qzmu_lookup_metadata(qzmu_doc* doc, const char* key, char* buffer, int size) {
    use_style(doc);
    int n = -1;
    fz_var(n);
    if (size > 0)
        buffer[0] = 0;
    fz_try(g_ctx) {
        n = fz_lookup_metadata(g_ctx, doc->doc, key, buffer, size);
    }
    fz_catch(g_ctx) {
        caught();
        return -1;
    }
    return n;
}

/* ---- text ---- */

static void push_char(fz_context* ctx, qzmu_chars* out, uint32_t code, float y, int want_y) {
    if (out->count == out->capacity) {
        size_t capacity = out->capacity ? out->capacity * 2 : 4096;
        uint32_t* grown = (uint32_t*)realloc(out->code, capacity * sizeof *grown);
        if (!grown)
            fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for page text");
        out->code = grown;
        if (want_y || out->y) {
            float* grown_y = (float*)realloc(out->y, capacity * sizeof *grown_y);
            if (!grown_y)
                fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for page text");
            out->y = grown_y;
        }
        out->capacity = capacity;
    }
    out->code[out->count] = code;
    if (out->y)
        out->y[out->count] = y;
    out->count++;
}

int qzmu_page_text(qzmu_doc* doc, int chapter, int page, int want_y, qzmu_chars* out) {
    use_style(doc);
    fz_context* ctx = g_ctx;
    fz_page* loaded = NULL;
    fz_stext_page* text = NULL;
    fz_var(loaded);
    fz_var(text);
    if (want_y && !out->y && out->capacity) {
        out->y = (float*)calloc(out->capacity, sizeof *out->y);
        if (!out->y) {
            set_error("out of memory for page text");
            return -1;
        }
    }
    fz_try(ctx) {
        fz_stext_options options;
        fz_stext_block* block;
        memset(&options, 0, sizeof options);
        /* Keep no-break spaces and the like as they are: they are text units, not whitespace. */
        options.flags = FZ_STEXT_PRESERVE_WHITESPACE;
        loaded = fz_load_chapter_page(ctx, doc->doc, chapter, page);
        text = fz_new_stext_page_from_page(ctx, loaded, &options);
        for (block = text->first_block; block; block = block->next) {
            fz_stext_line* line;
            if (block->type != FZ_STEXT_BLOCK_TEXT)
                continue;
            for (line = block->u.t.first_line; line; line = line->next) {
                fz_stext_char* ch;
                float y = (line->bbox.y0 + line->bbox.y1) / 2;
                for (ch = line->first_char; ch; ch = ch->next) {
                    if (ch->c >= 0)
                        push_char(ctx, out, (uint32_t)ch->c, y, want_y);
                }
                push_char(ctx, out, QZMU_LINE_END, 0, want_y);
            }
            push_char(ctx, out, QZMU_BLOCK_END, 0, want_y);
        }
    }
    fz_always(ctx) {
        fz_drop_stext_page(ctx, text);
        fz_drop_page(ctx, loaded);
    }
    fz_catch(ctx) {
        caught();
        return -1;
    }
    return 0;
}

void qzmu_chars_free(qzmu_chars* chars) {
    free(chars->code);
    free(chars->y);
    memset(chars, 0, sizeof *chars);
}

/* ---- outline and links ---- */

typedef struct toc_list {
    qzmu_toc_entry* entries;
    int count;
    int capacity;
} toc_list;

static char* copy_text(fz_context* ctx, const char* text) {
    char* copy = strdup(text ? text : "");
    if (!copy)
        fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for the outline");
    return copy;
}

/* A new entry at the end of the list, without a page or texts. */
static qzmu_toc_entry* new_entry(fz_context* ctx, toc_list* list) {
    qzmu_toc_entry* entry;
    if (list->count == list->capacity) {
        int capacity = list->capacity ? list->capacity * 2 : 64;
        qzmu_toc_entry* grown =
            (qzmu_toc_entry*)realloc(list->entries, (size_t)capacity * sizeof *grown);
        if (!grown)
            fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for the outline");
        list->entries = grown;
        list->capacity = capacity;
    }
    entry = &list->entries[list->count++];
    memset(entry, 0, sizeof *entry);
    entry->chapter = -1;
    entry->page = -1;
    return entry;
}

static void flatten_outline(fz_context* ctx, fz_outline* node, int level, toc_list* list) {
    /* Deeply nested outlines are cut rather than overflowing the stack. */
    if (level > 64)
        return;
    for (; node; node = node->next) {
        qzmu_toc_entry* entry = new_entry(ctx, list);
        entry->level = level;
        /* An entry that names a web address has no place in the book: MuPDF gives it the first
         * page, which would send the reader there. */
        if (node->uri && fz_is_external_link(ctx, node->uri)) {
            entry->chapter = -1;
            entry->page = -1;
        } else {
            entry->chapter = node->page.chapter;
            entry->page = node->page.page;
            entry->y = node->y;
        }
        entry->title = copy_text(ctx, node->title);
        entry->uri = node->uri ? copy_text(ctx, node->uri) : NULL;
        flatten_outline(ctx, node->down, level + 1, list);
    }
}

static int pdf_outline(pdf_document* pdf, qzmu_toc_entry** entries, int* count, int* flags);

int qzmu_outline(qzmu_doc* doc, qzmu_toc_entry** entries, int* count, int* flags) {
    pdf_document* pdf = NULL;
    fz_var(pdf);
    use_style(doc);
    *entries = NULL;
    *count = 0;
    *flags = 0;
    fz_try(g_ctx) {
        pdf = pdf_specifics(g_ctx, doc->doc);
    }
    fz_catch(g_ctx) {
        pdf = NULL;
    }
    if (pdf)
        return pdf_outline(pdf, entries, count, flags);
    return qzmu_engine_outline(doc, entries, count);
}

int qzmu_engine_outline(qzmu_doc* doc, qzmu_toc_entry** entries, int* count) {
    use_style(doc);
    fz_context* ctx = g_ctx;
    fz_outline* outline = NULL;
    toc_list list = {NULL, 0, 0};
    fz_var(outline);
    fz_var(list);
    *entries = NULL;
    *count = 0;
    fz_try(ctx) {
        outline = fz_load_outline(ctx, doc->doc);
        flatten_outline(ctx, outline, 1, &list);
    }
    fz_always(ctx) {
        fz_drop_outline(ctx, outline);
    }
    fz_catch(ctx) {
        caught();
        qzmu_outline_free(list.entries, list.count);
        return -1;
    }
    *entries = list.entries;
    *count = list.count;
    return 0;
}

void qzmu_outline_free(qzmu_toc_entry* entries, int count) {
    for (int i = 0; i < count; ++i) {
        free(entries[i].title);
        free(entries[i].uri);
    }
    free(entries);
}

int qzmu_resolve_link(qzmu_doc* doc, const char* uri, int* chapter, int* page, float* y) {
    use_style(doc);
    fz_location location = {-1, -1};
    float x = 0, yy = 0;
    fz_var(location);
    /* A web address is no place in the book (MuPDF would answer the first page). */
    if (fz_is_external_link(g_ctx, uri))
        return 1;
    fz_try(g_ctx) {
        location = fz_resolve_link(g_ctx, doc->doc, uri, &x, &yy);
    }
    fz_catch(g_ctx) {
        caught();
        return -1;
    }
    if (location.chapter < 0 || location.page < 0)
        return 1;
    *chapter = location.chapter;
    *page = location.page;
    *y = yy;
    return 0;
}

/* ---- PDF page tree ---- */

/* MuPDF finds a PDF page by walking the page tree from its root, kid by kid: a node holding
 * thousands of kids (a flat tree) makes every page load a long scan and reading a book
 * quadratic. MuPDF 1.21's page table would avoid the walk, but a page loaded through it keeps a
 * reference to its object that nothing gives back (every load leaks one, and the object's count
 * overflows after 32,767 loads of a page). So wide nodes are split in memory into nodes of
 * kFanOut kids, each page told its new parent: the walk, and the walk from a page back to its
 * number, then look at a few dozen kids a level. The file is never written. */
enum { kFanOut = 32, kWideNode = 64, kMaxTreeDepth = 64 };

typedef struct tree_walk {
    int64_t leaves;
    int64_t visits;
    int64_t max_leaves;
    int64_t max_visits;
    int sound;      /* every node typed and indirect, no node its own ancestor */
    pdf_obj** wide; /* inner nodes with more than kWideNode kids, kept */
    int wide_count;
    int wide_capacity;
} tree_walk;

/* Whether a kid is an inner node, by the rule MuPDF's page lookup applies. */
static int is_pages_node(fz_context* ctx, pdf_obj* kid, tree_walk* walk) {
    pdf_obj* type = pdf_dict_get(ctx, kid, PDF_NAME(Type));
    if (type) {
        if (pdf_name_eq(ctx, type, PDF_NAME(Pages)))
            return 1;
        if (!pdf_name_eq(ctx, type, PDF_NAME(Page)))
            walk->sound = 0;
        return 0;
    }
    walk->sound = 0;
    return pdf_dict_get(ctx, kid, PDF_NAME(Kids)) && !pdf_dict_get(ctx, kid, PDF_NAME(MediaBox));
}

/* One node of the tree: the same object when both are references to it, or the same entry. */
static int same_node(fz_context* ctx, pdf_obj* a, pdf_obj* b) {
    if (pdf_is_indirect(ctx, a) && pdf_is_indirect(ctx, b))
        return pdf_to_num(ctx, a) == pdf_to_num(ctx, b);
    return a == b;
}

static void note_wide(fz_context* ctx, pdf_obj* node, tree_walk* walk) {
    if (pdf_array_len(ctx, pdf_dict_get(ctx, node, PDF_NAME(Kids))) <= kWideNode)
        return;
    if (walk->wide_count == walk->wide_capacity) {
        int capacity = walk->wide_capacity ? walk->wide_capacity * 2 : 16;
        walk->wide = (pdf_obj**)fz_realloc(ctx, walk->wide, (size_t)capacity * sizeof *walk->wide);
        walk->wide_capacity = capacity;
    }
    walk->wide[walk->wide_count++] = pdf_keep_obj(ctx, node);
}

/* Counts the pages below the root iteratively, a node that is its own ancestor cut off and the
 * walk stopped at the budgets (deep trees and shared subtrees cannot make it run away). */
static void walk_page_tree(fz_context* ctx, pdf_obj* root, tree_walk* walk) {
    pdf_obj* stack[kMaxTreeDepth];
    int kid[kMaxTreeDepth];
    int depth = 1;
    stack[0] = root;
    kid[0] = 0;
    note_wide(ctx, root, walk);
    while (depth > 0) {
        pdf_obj* kids = pdf_dict_get(ctx, stack[depth - 1], PDF_NAME(Kids));
        pdf_obj* next;
        int i, cycle = 0;
        if (kid[depth - 1] >= pdf_array_len(ctx, kids)) {
            --depth;
            continue;
        }
        next = pdf_array_get(ctx, kids, kid[depth - 1]++);
        if (++walk->visits > walk->max_visits || walk->leaves > walk->max_leaves)
            return;
        if (!pdf_is_dict(ctx, next) || !pdf_is_indirect(ctx, next)) {
            walk->sound = 0;
            if (!pdf_is_dict(ctx, next))
                continue;
        }
        if (!is_pages_node(ctx, next, walk)) {
            walk->leaves++;
            continue;
        }
        for (i = 0; i < depth && !cycle; ++i) cycle = same_node(ctx, stack[i], next);
        if (cycle || depth == kMaxTreeDepth) {
            walk->sound = 0;
            continue;
        }
        note_wide(ctx, next, walk);
        stack[depth] = next;
        kid[depth] = 0;
        ++depth;
    }
}

/* Splits the kids of a node into new nodes of kFanOut kids, level by level, until the node holds
 * at most kWideNode; counts and parents are set as a sound tree has them. */
static void split_wide_node(fz_context* ctx, pdf_document* pdf, pdf_obj* node) {
    pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
    int n = pdf_array_len(ctx, kids);
    pdf_obj* upper = NULL;
    pdf_obj* group = NULL;
    fz_var(upper);
    fz_var(group);
    fz_try(ctx) {
        while (n > kWideNode) {
            int i, k;
            upper = pdf_new_array(ctx, pdf, (n + kFanOut - 1) / kFanOut);
            for (i = 0; i < n; i += kFanOut) {
                pdf_obj* grouped;
                int count = 0;
                group = pdf_add_new_dict(ctx, pdf, 4);
                pdf_dict_put(ctx, group, PDF_NAME(Type), PDF_NAME(Pages));
                pdf_dict_put(ctx, group, PDF_NAME(Parent), node);
                grouped = pdf_dict_put_array(ctx, group, PDF_NAME(Kids), kFanOut);
                for (k = i; k < n && k < i + kFanOut; ++k) {
                    pdf_obj* kid = pdf_array_get(ctx, kids, k);
                    int inner =
                        pdf_name_eq(ctx, pdf_dict_get(ctx, kid, PDF_NAME(Type)), PDF_NAME(Pages));
                    pdf_array_push(ctx, grouped, kid);
                    pdf_dict_put(ctx, kid, PDF_NAME(Parent), group);
                    count += inner ? pdf_dict_get_int(ctx, kid, PDF_NAME(Count)) : 1;
                }
                pdf_dict_put_int(ctx, group, PDF_NAME(Count), count);
                pdf_array_push(ctx, upper, group);
                pdf_drop_obj(ctx, group);
                group = NULL;
            }
            pdf_dict_put_drop(ctx, node, PDF_NAME(Kids), upper);
            upper = NULL;
            kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
            n = pdf_array_len(ctx, kids);
        }
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, group);
        pdf_drop_obj(ctx, upper);
    }
    fz_catch(ctx) {
        fz_rethrow(ctx);
    }
}

int qzmu_pdf_page_tree(qzmu_doc* doc, int max_pages, int* pages, int* flags) {
    fz_context* ctx = g_ctx;
    int result = 0;
    tree_walk walk;
    fz_var(result);
    memset(&walk, 0, sizeof walk);
    fz_var(walk);
    *pages = 0;
    *flags = 0;
    fz_try(ctx) {
        pdf_document* pdf = pdf_specifics(ctx, doc->doc);
        pdf_obj* root = pdf ? pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages") : NULL;
        if (!pdf) {
            /* Another kind of document MuPDF recognised in the file: its own count. */
            *pages = fz_count_chapter_pages(ctx, doc->doc, 0);
            result = *pages > max_pages ? 1 : 0;
        } else if (root) {
            const int declared = pdf_count_pages(ctx, pdf);
            walk.max_leaves = max_pages;
            walk.max_visits = 4 * (int64_t)max_pages + 1024;
            walk.sound = pdf_is_indirect(ctx, root);
            walk_page_tree(ctx, root, &walk);
            if (walk.leaves > max_pages || walk.visits > walk.max_visits) {
                result = 1;
            } else {
                int i;
                if (walk.leaves != declared)
                    *flags |= QZMU_PAGES_RECOUNTED;
                *pages = (int)walk.leaves;
                if (walk.wide_count > 0 && !walk.sound)
                    *flags |= QZMU_PAGES_UNBALANCED;
                for (i = 0; i < walk.wide_count && walk.sound; ++i)
                    split_wide_node(ctx, pdf, walk.wide[i]);
            }
        }
    }
    fz_always(ctx) {
        int i;
        for (i = 0; i < walk.wide_count; ++i) pdf_drop_obj(ctx, walk.wide[i]);
        fz_free(ctx, walk.wide);
    }
    fz_catch(ctx) {
        caught();
        return -1;
    }
    return result;
}

/* ---- PDF page labels ---- */

typedef struct label_list {
    qzmu_page_label* labels;
    int count;
    int capacity;
    int max;
    int flags;
    unsigned char* seen;
} label_list;

/* A number of the file as a 64-bit integer: reals are cut toward zero and held in range. */
static int64_t to_int64(fz_context* ctx, pdf_obj* obj) {
    if (pdf_is_real(ctx, obj)) {
        double value = pdf_to_real(ctx, obj);
        if (!(value > -9.0e18))
            return value != value ? 0 : -(int64_t)9000000000000000000LL;
        if (value > 9.0e18)
            return (int64_t)9000000000000000000LL;
        return (int64_t)value;
    }
    return pdf_to_int64(ctx, obj);
}

static void add_label(fz_context* ctx, label_list* list, int64_t start, pdf_obj* dict) {
    qzmu_page_label* label;
    const char* style;
    pdf_obj* first;
    if (start < 0 || !pdf_is_dict(ctx, dict))
        return;
    if (list->count >= list->max) {
        list->flags |= QZMU_LABELS_CUT;
        return;
    }
    if (list->count == list->capacity) {
        int capacity = list->capacity ? list->capacity * 2 : 16;
        qzmu_page_label* grown =
            (qzmu_page_label*)realloc(list->labels, (size_t)capacity * sizeof *grown);
        if (!grown)
            fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for page labels");
        list->labels = grown;
        list->capacity = capacity;
    }
    label = &list->labels[list->count];
    memset(label, 0, sizeof *label);
    label->start = start;
    style = pdf_to_name(ctx, pdf_dict_get(ctx, dict, PDF_NAME(S)));
    if (style && strlen(style) == 1 && strchr("DRrAa", style[0]))
        label->style = style[0];
    first = pdf_dict_gets(ctx, dict, "St");
    label->first = first ? to_int64(ctx, first) : 1;
    list->count++;
    label->prefix = copy_text(ctx, pdf_to_text_string(ctx, pdf_dict_get(ctx, dict, PDF_NAME(P))));
}

/* Whether an indirect object was met before; marks it. Direct objects live inside one parent
 * only, so they cannot be met twice without their parent being met twice. */
static int seen_before(fz_context* ctx, unsigned char* seen, int seen_len, pdf_obj* obj) {
    int num;
    if (!pdf_is_indirect(ctx, obj))
        return 0;
    num = pdf_to_num(ctx, obj);
    if (num <= 0 || num >= seen_len)
        return 1; /* names no object of the file */
    if (seen[num >> 3] & (1u << (num & 7)))
        return 1;
    seen[num >> 3] |= (unsigned char)(1u << (num & 7));
    return 0;
}

/* Hands each node of a name or number tree to visit in order, its array of pairs (the node's
 * entry `pairs`: /Names or /Nums), while visit answers nonzero. Each node is read once: a node
 * listed twice, or itself among its kids, ends that branch and sets *revisited. seen has a bit
 * for each object number below seen_len. */
typedef int (*pair_visit)(fz_context* ctx, pdf_obj* pairs, void* user);
static void walk_pair_tree(fz_context* ctx, pdf_obj* root, pdf_obj* pairs, unsigned char* seen,
                           int seen_len, pair_visit visit, void* user, int* revisited) {
    enum { kMaxDepth = 64 };
    pdf_obj* stack[kMaxDepth];
    int kid[kMaxDepth];
    int depth = 0;
    int more = 1;
    if (!root || seen_before(ctx, seen, seen_len, root))
        return;
    stack[0] = root;
    kid[0] = -1;
    depth = 1;
    while (depth > 0 && more) {
        pdf_obj* node = stack[depth - 1];
        pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
        pdf_obj* next;
        if (kid[depth - 1] < 0) {
            more = visit(ctx, pdf_dict_get(ctx, node, pairs), user);
            /* A shared /Kids array would lead to the same kids again. */
            if (seen_before(ctx, seen, seen_len, kids)) {
                *revisited = 1;
                kids = NULL;
            }
            kid[depth - 1] = 0;
            if (!kids) {
                --depth;
                continue;
            }
        }
        if (kid[depth - 1] >= pdf_array_len(ctx, kids)) {
            --depth;
            continue;
        }
        next = pdf_array_get(ctx, kids, kid[depth - 1]++);
        if (!pdf_is_dict(ctx, next))
            continue;
        if (seen_before(ctx, seen, seen_len, next) || depth == kMaxDepth) {
            *revisited = 1;
            continue;
        }
        stack[depth] = next;
        kid[depth] = -1;
        ++depth;
    }
}

static int visit_labels(fz_context* ctx, pdf_obj* nums, void* user) {
    label_list* list = (label_list*)user;
    int i, n = pdf_array_len(ctx, nums);
    for (i = 0; i + 1 < n; i += 2)
        add_label(ctx, list, to_int64(ctx, pdf_array_get(ctx, nums, i)),
                  pdf_array_get(ctx, nums, i + 1));
    /* Full exactly at a node's end: the walk goes on, so a later node's range says it is cut. */
    return !(list->flags & QZMU_LABELS_CUT);
}

/* The number tree's nodes in order, each once. */
static void walk_labels(fz_context* ctx, pdf_obj* root, unsigned char* seen, int seen_len,
                        label_list* list) {
    int revisited = 0;
    if (list->count >= list->max)
        return;
    walk_pair_tree(ctx, root, PDF_NAME(Nums), seen, seen_len, visit_labels, list, &revisited);
    if (revisited)
        list->flags |= QZMU_LABELS_REVISITED;
}

static int compare_labels(const void* a, const void* b) {
    const qzmu_page_label* x = (const qzmu_page_label*)a;
    const qzmu_page_label* y = (const qzmu_page_label*)b;
    return (x->start > y->start) - (x->start < y->start);
}

int qzmu_pdf_page_labels(qzmu_doc* doc, int max_labels, qzmu_page_label** labels, int* count,
                         int* flags) {
    use_style(doc);
    fz_context* ctx = g_ctx;
    label_list list = {NULL, 0, 0, 0, 0, NULL};
    list.max = max_labels;
    fz_var(list);
    *labels = NULL;
    *count = 0;
    *flags = 0;
    fz_try(ctx) {
        pdf_document* pdf = pdf_specifics(ctx, doc->doc);
        if (pdf) {
            pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
            int seen_len = pdf_xref_len(ctx, pdf);
            list.seen = fz_calloc(ctx, (size_t)seen_len / 8 + 1, 1);
            walk_labels(ctx, pdf_dict_gets(ctx, root, "PageLabels"), list.seen, seen_len, &list);
        }
    }
    fz_always(ctx) {
        fz_free(ctx, list.seen);
    }
    fz_catch(ctx) {
        caught();
        qzmu_page_labels_free(list.labels, list.count);
        return -1;
    }
    if (list.count > 1)
        qsort(list.labels, (size_t)list.count, sizeof *list.labels, compare_labels);
    *labels = list.labels;
    *count = list.count;
    *flags = list.flags;
    return 0;
}

void qzmu_page_labels_free(qzmu_page_label* labels, int count) {
    for (int i = 0; i < count; ++i) free(labels[i].prefix);
    free(labels);
}

/* ---- PDF outline ---- */

/* MuPDF's outline loader gives up on the whole outline when one item is cyclic or points past
 * the last page (and then leaks what it had read), and resolves each entry by writing its
 * destination as a link and parsing that again, looking named destinations up one by one. This
 * reader walks the item tree itself: each item once, every good entry kept, a bad one dropped
 * with a flag saying why; named destinations are looked up along the name tree's limits, pages
 * in one map of the page tree's objects, and nothing is formatted to be parsed again. */
enum {
    kOutlineMaxLevel = 64,      /* entries nested deeper are dropped, as the kit always cut them */
    kOutlineMaxFrames = 256,    /* sibling chains open at once (dropped entries' children too) */
    kOutlineMaxEntries = 65536, /* entries kept; refman, the largest packaged book, has 1,426 */
    kOutlineMaxTitle = 4096,    /* bytes of a title's UTF-8 kept, cut at a character */
    kOutlineMaxNames = 1 << 21, /* named destinations read from the name tree */
    kDestChain = 10             /* names and /D dictionaries followed to reach an array */
};

typedef struct named_dest {
    const char* key;
    size_t length;
    int order; /* place in the tree: the first of equal names wins */
    pdf_obj* value;
} named_dest;

typedef struct outline_reader {
    fz_context* ctx;
    pdf_document* pdf;
    int pages;
    pdf_obj** page_objects; /* page index -> its object (borrowed) */
    int* page_of;           /* object number -> page index, -1 for none */
    fz_matrix* page_ctm;    /* each page's transform, once asked for (entries share pages) */
    unsigned char* ctm_known;
    int xref_len;
    unsigned char* seen; /* outline items met */
    pdf_obj* dests;      /* the old /Dests dictionary */
    pdf_obj* name_tree;  /* /Names /Dests */
    named_dest* names;
    int name_count;
    int name_capacity;
    int names_loaded;
    toc_list list;
    int flags;
} outline_reader;

/* The page tree's leaves in order, by the rule the page count uses; each object's first page.
 * nodes marks the inner nodes met. */
static void walk_pages(outline_reader* r, pdf_obj* root, unsigned char* nodes) {
    fz_context* ctx = r->ctx;
    pdf_obj* stack[kMaxTreeDepth];
    int kid[kMaxTreeDepth];
    int depth = 1;
    int64_t visits = 0;
    tree_walk rules;
    memset(&rules, 0, sizeof rules);
    stack[0] = root;
    kid[0] = 0;
    seen_before(ctx, nodes, r->xref_len, root);
    while (depth > 0 && r->pages < r->xref_len) {
        pdf_obj* kids = pdf_dict_get(ctx, stack[depth - 1], PDF_NAME(Kids));
        pdf_obj* next;
        if (kid[depth - 1] >= pdf_array_len(ctx, kids)) {
            --depth;
            continue;
        }
        next = pdf_array_get(ctx, kids, kid[depth - 1]++);
        if (++visits > 4 * (int64_t)r->xref_len + 1024)
            break;
        if (!pdf_is_dict(ctx, next))
            continue;
        if (!is_pages_node(ctx, next, &rules)) {
            if (pdf_is_indirect(ctx, next)) {
                int num = pdf_to_num(ctx, next);
                if (num > 0 && num < r->xref_len && r->page_of[num] < 0)
                    r->page_of[num] = r->pages;
            }
            r->page_objects[r->pages++] = next;
            continue;
        }
        if (seen_before(ctx, nodes, r->xref_len, next) || depth == kMaxTreeDepth)
            continue;
        stack[depth] = next;
        kid[depth] = 0;
        ++depth;
    }
}

static void map_pages(outline_reader* r) {
    fz_context* ctx = r->ctx;
    pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, r->pdf), "Root/Pages");
    unsigned char* nodes;
    if (!root)
        return;
    nodes = fz_calloc(ctx, (size_t)r->xref_len / 8 + 1, 1);
    fz_try(ctx) {
        walk_pages(r, root, nodes);
    }
    fz_always(ctx) {
        fz_free(ctx, nodes);
    }
    fz_catch(ctx) {
        fz_rethrow(ctx);
    }
}

static int compare_names(const void* a, const void* b) {
    const named_dest* x = (const named_dest*)a;
    const named_dest* y = (const named_dest*)b;
    size_t n = x->length < y->length ? x->length : y->length;
    int c = memcmp(x->key, y->key, n);
    if (c == 0)
        c = (x->length > y->length) - (x->length < y->length);
    return c ? c : (x->order > y->order) - (x->order < y->order);
}

static void add_name(outline_reader* r, pdf_obj* key, pdf_obj* value) {
    fz_context* ctx = r->ctx;
    named_dest* entry;
    if (!pdf_is_string(ctx, key))
        return;
    if (r->name_count == r->name_capacity) {
        int capacity = r->name_capacity ? r->name_capacity * 2 : 256;
        r->names = (named_dest*)fz_realloc(ctx, r->names, (size_t)capacity * sizeof *r->names);
        r->name_capacity = capacity;
    }
    entry = &r->names[r->name_count];
    entry->key = pdf_to_str_buf(ctx, key);
    entry->length = pdf_to_str_len(ctx, key);
    entry->order = r->name_count;
    entry->value = value;
    r->name_count++;
}

static int visit_names(fz_context* ctx, pdf_obj* pairs, void* user) {
    outline_reader* r = (outline_reader*)user;
    int i, n = pdf_array_len(ctx, pairs);
    for (i = 0; i + 1 < n && r->name_count < kOutlineMaxNames; i += 2)
        add_name(r, pdf_array_get(ctx, pairs, i), pdf_array_get(ctx, pairs, i + 1));
    return r->name_count < kOutlineMaxNames;
}

/* The name tree's pairs in order, each node read once (nodes marks those met). */
static void walk_names(outline_reader* r, unsigned char* nodes) {
    int revisited = 0;
    walk_pair_tree(r->ctx, r->name_tree, PDF_NAME(Names), nodes, r->xref_len, visit_names, r,
                   &revisited);
}

/* Every name of the destination name tree, sorted for lookups. */
static void load_names(outline_reader* r) {
    fz_context* ctx = r->ctx;
    unsigned char* nodes;
    r->names_loaded = 1;
    if (!r->name_tree)
        return;
    nodes = fz_calloc(ctx, (size_t)r->xref_len / 8 + 1, 1);
    fz_try(ctx) {
        walk_names(r, nodes);
    }
    fz_always(ctx) {
        fz_free(ctx, nodes);
    }
    fz_catch(ctx) {
        fz_rethrow(ctx);
    }
    if (r->name_count > 1)
        qsort(r->names, (size_t)r->name_count, sizeof *r->names, compare_names);
}

/* The order of the name tree: bytes compared as unsigned, a prefix first. */
static int compare_key(fz_context* ctx, const char* key, size_t length, pdf_obj* other) {
    const char* bytes = pdf_to_str_buf(ctx, other);
    size_t n = pdf_to_str_len(ctx, other);
    int c = memcmp(key, bytes, length < n ? length : n);
    return c ? c : (length > n) - (length < n);
}

/* Finds a name by the tree's /Limits, reading only the nodes on its path, as a sound tree
 * allows; NULL when this does not lead to it (not there, or a tree whose limits are wrong). */
static pdf_obj* descend_names(outline_reader* r, const char* key, size_t length) {
    fz_context* ctx = r->ctx;
    enum { kMaxDepth = 64 };
    pdf_obj* path[kMaxDepth];
    pdf_obj* node = r->name_tree;
    int depth = 0;
    while (pdf_is_dict(ctx, node) && depth < kMaxDepth) {
        pdf_obj* names = pdf_dict_get(ctx, node, PDF_NAME(Names));
        pdf_obj* kids;
        pdf_obj* next = NULL;
        int i, lo = 0, hi;
        for (i = 0; i < depth; ++i) {
            if (same_node(ctx, path[i], node))
                return NULL;
        }
        path[depth++] = node;
        if (pdf_is_array(ctx, names)) {
            hi = pdf_array_len(ctx, names) / 2;
            while (lo < hi) {
                int mid = lo + (hi - lo) / 2;
                int c = compare_key(ctx, key, length, pdf_array_get(ctx, names, 2 * mid));
                if (c == 0)
                    return pdf_array_get(ctx, names, 2 * mid + 1);
                if (c < 0)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            return NULL;
        }
        kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
        hi = pdf_array_len(ctx, kids);
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            pdf_obj* kid = pdf_array_get(ctx, kids, mid);
            pdf_obj* limits = pdf_dict_get(ctx, kid, PDF_NAME(Limits));
            if (pdf_array_len(ctx, limits) < 2)
                return NULL;
            if (compare_key(ctx, key, length, pdf_array_get(ctx, limits, 0)) < 0) {
                hi = mid;
            } else if (compare_key(ctx, key, length, pdf_array_get(ctx, limits, 1)) > 0) {
                lo = mid + 1;
            } else {
                next = kid;
                break;
            }
        }
        node = next;
    }
    return NULL;
}

/* A named destination: the old dictionary when the file has one, else the name tree, by its
 * limits and, when they do not lead to the name, from a table of every name in it. */
static pdf_obj* lookup_name(outline_reader* r, pdf_obj* name) {
    fz_context* ctx = r->ctx;
    named_dest needle;
    pdf_obj* found;
    size_t lo = 0, hi;
    if (pdf_is_name(ctx, name)) {
        needle.key = pdf_to_name(ctx, name);
        needle.length = strlen(needle.key);
    } else {
        needle.key = pdf_to_str_buf(ctx, name);
        needle.length = pdf_to_str_len(ctx, name);
    }
    if (r->dests)
        return pdf_is_name(ctx, name) ? pdf_dict_get(ctx, r->dests, name)
                                      : pdf_dict_gets(ctx, r->dests, needle.key);
    if (!r->name_tree)
        return NULL;
    if (!r->names_loaded) {
        found = descend_names(r, needle.key, needle.length);
        if (found)
            return found;
        load_names(r);
    }
    needle.order = -1; /* before every equal name */
    hi = (size_t)r->name_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (compare_names(&r->names[mid], &needle) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < (size_t)r->name_count && r->names[lo].length == needle.length &&
        memcmp(r->names[lo].key, needle.key, needle.length) == 0)
        return r->names[lo].value;
    return NULL;
}

enum { kTargetPlaced, kTargetNone, kTargetPastLast };

/* Where a destination leads: a page and the height on it (NAN when the destination keeps the
 * view's), in the page's space as MuPDF gives it. */
static int place_destination(outline_reader* r, pdf_obj* dest, int* page, float* y) {
    fz_context* ctx = r->ctx;
    pdf_obj *target, *kind, *arg;
    fz_matrix ctm = fz_identity;
    int i, index;
    for (i = 0; i <= kDestChain && dest && !pdf_is_array(ctx, dest); ++i) {
        if (pdf_is_name(ctx, dest) || pdf_is_string(ctx, dest))
            dest = lookup_name(r, dest);
        else if (pdf_is_dict(ctx, dest))
            dest = pdf_dict_get(ctx, dest, PDF_NAME(D));
        else
            dest = NULL;
    }
    if (!pdf_is_array(ctx, dest) || pdf_array_len(ctx, dest) < 1)
        return kTargetNone;
    target = pdf_array_get(ctx, dest, 0);
    if (pdf_is_int(ctx, target)) {
        int64_t number = pdf_to_int64(ctx, target);
        if (number < 0 || number >= r->pages)
            return kTargetPastLast;
        index = (int)number;
    } else if (pdf_is_dict(ctx, target) && pdf_is_indirect(ctx, target)) {
        int num = pdf_to_num(ctx, target);
        index = num > 0 && num < r->xref_len ? r->page_of[num] : -1;
        if (index < 0)
            return kTargetNone;
    } else {
        return kTargetNone;
    }
    if (!r->ctm_known[index]) {
        pdf_page_obj_transform(ctx, r->page_objects[index], NULL, &r->page_ctm[index]);
        r->ctm_known[index] = 1;
    }
    ctm = r->page_ctm[index];
    *page = index;
    *y = NAN;
    kind = pdf_array_get(ctx, dest, 1);
    if (kind == PDF_NAME(FitH) || kind == PDF_NAME(FitBH)) {
        arg = pdf_array_get(ctx, dest, 2);
        if (arg)
            *y = fz_transform_point_xy(0, pdf_to_real(ctx, arg), ctm).y;
    } else if (kind == PDF_NAME(FitR)) {
        fz_rect rect = fz_make_rect(pdf_to_real(ctx, pdf_array_get(ctx, dest, 2)),
                                    pdf_to_real(ctx, pdf_array_get(ctx, dest, 3)),
                                    pdf_to_real(ctx, pdf_array_get(ctx, dest, 4)),
                                    pdf_to_real(ctx, pdf_array_get(ctx, dest, 5)));
        rect = fz_transform_rect(rect, ctm);
        *y = fz_min(rect.y0, rect.y1);
    } else if (kind != PDF_NAME(Fit) && kind != PDF_NAME(FitB) && kind != PDF_NAME(FitV) &&
               kind != PDF_NAME(FitBV)) {
        /* /XYZ, and what names no known view */
        pdf_obj* left = pdf_array_get(ctx, dest, 2);
        arg = pdf_array_get(ctx, dest, 3);
        if (arg)
            *y = fz_transform_point_xy(pdf_to_real(ctx, left), pdf_to_real(ctx, arg), ctm).y;
    }
    return kTargetPlaced;
}

/* Appends one code point as UTF-8 while it fits in max bytes; 0 when it does not. */
static int put_rune(char* out, size_t* length, size_t max, int rune) {
    char bytes[8];
    int n = fz_runetochar(bytes, rune);
    if (*length + (size_t)n > max)
        return 0;
    memcpy(out + *length, bytes, (size_t)n);
    *length += (size_t)n;
    return 1;
}

/* A PDF text string as UTF-8: UTF-16 (big- or little-endian) or UTF-8 after a byte-order mark,
 * PDFDocEncoding otherwise. Language escapes are skipped, a lone surrogate becomes U+FFFD, a NUL
 * ends the text. At most max bytes; *cut tells when more was left. */
static char* decode_text_string(fz_context* ctx, const unsigned char* s, size_t n, size_t max,
                                int* cut) {
    char* out = (char*)malloc(max + 1);
    size_t length = 0, i = 0;
    int rune = 0, fits = 1;
    if (!out)
        fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for the outline");
    if (n >= 2 && ((s[0] == 0xFE && s[1] == 0xFF) || (s[0] == 0xFF && s[1] == 0xFE))) {
        const int big = s[0] == 0xFE;
        for (i = 2; i + 2 <= n && fits; i += 2) {
            int unit = big ? (s[i] << 8) | s[i + 1] : (s[i + 1] << 8) | s[i];
            if (unit == 0x1B) {
                /* a language escape: the code between two escapes is no text */
                for (i += 2; i + 2 <= n; i += 2) {
                    if ((big ? (s[i] << 8) | s[i + 1] : (s[i + 1] << 8) | s[i]) == 0x1B)
                        break;
                }
                continue;
            }
            rune = unit;
            if (unit >= 0xD800 && unit < 0xDC00 && i + 4 <= n) {
                int low = big ? (s[i + 2] << 8) | s[i + 3] : (s[i + 3] << 8) | s[i + 2];
                if (low >= 0xDC00 && low < 0xE000) {
                    rune = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                } else {
                    rune = FZ_REPLACEMENT_CHARACTER;
                }
            } else if (unit >= 0xD800 && unit < 0xE000) {
                rune = FZ_REPLACEMENT_CHARACTER;
            }
            if (rune == 0)
                break;
            fits = put_rune(out, &length, max, rune);
        }
        *cut = !fits;
    } else if (n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
        size_t end = 3;
        while (end < n && s[end] != 0) ++end;
        if (end - 3 > max) {
            /* back to the start of the character that does not fit */
            end = 3 + max;
            while (end > 3 && (s[end] & 0xC0) == 0x80) --end;
            *cut = 1;
        } else {
            *cut = 0;
        }
        memcpy(out, s + 3, end - 3);
        length = end - 3;
    } else {
        for (i = 0; i < n && fits; ++i) {
            rune = fz_unicode_from_pdf_doc_encoding[s[i]];
            if (rune == 0)
                break;
            fits = put_rune(out, &length, max, rune);
        }
        *cut = !fits;
    }
    out[length] = 0;
    return out;
}

/* Reads one item into a new entry at level; 0 when it stays, else the QZMU_OUTLINE_* flag for
 * which it was dropped. */
static int read_item(outline_reader* r, pdf_obj* item, int level) {
    fz_context* ctx = r->ctx;
    pdf_obj* title = pdf_dict_get(ctx, item, PDF_NAME(Title));
    pdf_obj* dest = pdf_dict_get(ctx, item, PDF_NAME(Dest));
    pdf_obj* action = dest ? NULL : pdf_dict_get(ctx, item, PDF_NAME(A));
    int place = kTargetNone, page = -1, cut = 0;
    float y = 0;
    int web = 0;
    qzmu_toc_entry* entry;
    if (dest) {
        place = place_destination(r, dest, &page, &y);
    } else if (action) {
        pdf_obj* kind = pdf_dict_get(ctx, action, PDF_NAME(S));
        if (pdf_name_eq(ctx, kind, PDF_NAME(GoTo))) {
            place = place_destination(r, pdf_dict_get(ctx, action, PDF_NAME(D)), &page, &y);
        } else if (pdf_name_eq(ctx, kind, PDF_NAME(URI))) {
            /* A web address has no place in the book, nor a link to one. */
            web = 1;
        } else if (pdf_name_eq(ctx, kind, PDF_NAME(Named))) {
            pdf_obj* name = pdf_dict_get(ctx, action, PDF_NAME(N));
            if (pdf_name_eq(ctx, name, PDF_NAME(FirstPage)) && r->pages > 0) {
                place = kTargetPlaced;
                page = 0;
                y = NAN;
            } else if (pdf_name_eq(ctx, name, PDF_NAME(LastPage)) && r->pages > 0) {
                place = kTargetPlaced;
                page = r->pages - 1;
                y = NAN;
            }
        }
    }
    if (place == kTargetPastLast)
        return QZMU_OUTLINE_PAST_LAST;
    entry = new_entry(ctx, &r->list);
    entry->level = level;
    if (place == kTargetPlaced) {
        entry->chapter = 0;
        entry->page = page;
        entry->y = y;
    } else if ((dest || action) && !web) {
        r->flags |= QZMU_OUTLINE_NO_TARGET;
    }
    if (pdf_is_string(ctx, title)) {
        entry->title = decode_text_string(ctx, (const unsigned char*)pdf_to_str_buf(ctx, title),
                                          pdf_to_str_len(ctx, title), kOutlineMaxTitle, &cut);
        if (cut)
            r->flags |= QZMU_OUTLINE_LONG_TITLE;
    } else {
        entry->title = copy_text(ctx, "");
    }
    return 0;
}

/* One level of the walk: the chain of siblings being read, and the level its entries get. */
typedef struct outline_frame {
    pdf_obj* item;
    int level;
} outline_frame;

/* Reads one item and finds its sibling and first child. A broken item is dropped alone (0 or
 * the flag it was dropped for); only running out of memory goes on up. */
static int read_step(outline_reader* r, pdf_obj* item, int level, pdf_obj** next, pdf_obj** child) {
    fz_context* ctx = r->ctx;
    const int kept = r->list.count;
    int dropped = 0;
    fz_var(dropped);
    *next = NULL;
    *child = NULL;
    fz_try(ctx) {
        *next = pdf_dict_get(ctx, item, PDF_NAME(Next));
        *child = pdf_dict_get(ctx, item, PDF_NAME(First));
        dropped = read_item(r, item, level);
    }
    fz_catch(ctx) {
        if (fz_caught(ctx) == FZ_ERROR_MEMORY)
            fz_rethrow(ctx);
        dropped = QZMU_OUTLINE_BROKEN;
        /* Nothing half read stays. */
        while (r->list.count > kept) {
            qzmu_toc_entry* last = &r->list.entries[--r->list.count];
            free(last->title);
            free(last->uri);
        }
    }
    return dropped;
}

static void walk_outline(outline_reader* r, pdf_obj* first) {
    fz_context* ctx = r->ctx;
    outline_frame stack[kOutlineMaxFrames];
    int depth = 1;
    stack[0].item = first;
    stack[0].level = 1;
    while (depth > 0) {
        outline_frame* frame = &stack[depth - 1];
        pdf_obj* item = frame->item;
        pdf_obj* next;
        pdf_obj* child;
        int dropped;
        if (!pdf_is_dict(ctx, item)) {
            --depth;
            continue;
        }
        if (seen_before(ctx, r->seen, r->xref_len, item)) {
            /* The chain runs back into the outline (or names no object): it ends here. */
            r->flags |= QZMU_OUTLINE_REVISITED;
            --depth;
            continue;
        }
        if (r->list.count >= kOutlineMaxEntries) {
            r->flags |= QZMU_OUTLINE_CUT;
            return;
        }
        dropped = read_step(r, item, frame->level, &next, &child);
        r->flags |= dropped;
        frame->item = next;
        if (child) {
            /* The children of a dropped entry take its place. */
            const int level = dropped ? frame->level : frame->level + 1;
            if (level > kOutlineMaxLevel || depth == kOutlineMaxFrames) {
                r->flags |= QZMU_OUTLINE_DEEP;
            } else {
                stack[depth].item = child;
                stack[depth].level = level;
                ++depth;
            }
        }
    }
}

static int pdf_outline(pdf_document* pdf, qzmu_toc_entry** entries, int* count, int* flags) {
    fz_context* ctx = g_ctx;
    outline_reader r;
    memset(&r, 0, sizeof r);
    r.ctx = ctx;
    r.pdf = pdf;
    fz_var(r);
    fz_try(ctx) {
        pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
        pdf_obj* first = pdf_dict_getp(ctx, root, "Outlines/First");
        if (first) {
            int i;
            r.xref_len = pdf_xref_len(ctx, pdf);
            r.seen = fz_calloc(ctx, (size_t)r.xref_len / 8 + 1, 1);
            r.page_of = fz_malloc_array(ctx, r.xref_len + 1, int);
            for (i = 0; i <= r.xref_len; ++i) r.page_of[i] = -1;
            r.page_objects = fz_malloc_array(ctx, r.xref_len + 1, pdf_obj*);
            r.dests = pdf_dict_get(ctx, root, PDF_NAME(Dests));
            r.name_tree = pdf_dict_getp(ctx, root, "Names/Dests");
            map_pages(&r);
            r.page_ctm = fz_malloc_array(ctx, r.pages + 1, fz_matrix);
            r.ctm_known = fz_calloc(ctx, (size_t)r.pages + 1, 1);
            walk_outline(&r, first);
        }
    }
    fz_always(ctx) {
        fz_free(ctx, r.seen);
        fz_free(ctx, r.page_of);
        fz_free(ctx, r.page_objects);
        fz_free(ctx, r.page_ctm);
        fz_free(ctx, r.ctm_known);
        fz_free(ctx, r.names);
    }
    fz_catch(ctx) {
        caught();
        qzmu_outline_free(r.list.entries, r.list.count);
        return -1;
    }
    *entries = r.list.entries;
    *count = r.list.count;
    *flags = r.flags;
    return 0;
}

/* ---- screens ---- */

static void free_links(qzmu_screen_link* links, size_t count) {
    for (size_t i = 0; i < count; ++i) free(links[i].uri);
    free(links);
}

void qzmu_screen_free(qzmu_screen* screen) {
    if (!screen)
        return;
    fz_drop_display_list(g_ctx, (fz_display_list*)screen->list);
    free_links(screen->links, screen->link_count);
    free(screen->chars);
    free(screen);
}

int qzmu_screen_load(qzmu_doc* doc, int chapter, int page, qzmu_screen** out) {
    fz_context* ctx = g_ctx;
    fz_page* loaded = NULL;
    fz_link* links = NULL;
    qzmu_screen* screen = NULL;
    *out = NULL;
    use_style(doc);
    screen = (qzmu_screen*)calloc(1, sizeof *screen);
    if (!screen) {
        set_error("out of memory for a screen");
        return -1;
    }
    fz_var(loaded);
    fz_var(links);
    fz_try(ctx) {
        fz_rect bounds;
        fz_link* link;
        size_t count = 0;
        loaded = fz_load_chapter_page(ctx, doc->doc, chapter, page);
        bounds = fz_bound_page(ctx, loaded);
        screen->bounds.x0 = bounds.x0;
        screen->bounds.y0 = bounds.y0;
        screen->bounds.x1 = bounds.x1;
        screen->bounds.y1 = bounds.y1;
        screen->list = fz_new_display_list_from_page(ctx, loaded);
        links = fz_load_links(ctx, loaded);
        for (link = links; link; link = link->next) ++count;
        if (count) {
            screen->links = (qzmu_screen_link*)calloc(count, sizeof *screen->links);
            if (!screen->links)
                fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for links");
        }
        for (link = links; link; link = link->next) {
            qzmu_screen_link* copy = &screen->links[screen->link_count];
            copy->rect.x0 = link->rect.x0;
            copy->rect.y0 = link->rect.y0;
            copy->rect.x1 = link->rect.x1;
            copy->rect.y1 = link->rect.y1;
            copy->uri = copy_text(ctx, link->uri);
            screen->link_count++;
        }
    }
    fz_always(ctx) {
        fz_drop_link(ctx, links);
        fz_drop_page(ctx, loaded);
    }
    fz_catch(ctx) {
        caught();
        qzmu_screen_free(screen);
        return -1;
    }
    *out = screen;
    return 0;
}

int qzmu_screen_text(qzmu_screen* screen) {
    fz_context* ctx = g_ctx;
    fz_stext_page* text = NULL;
    qzmu_screen_char* chars = NULL;
    size_t count = 0;
    fz_var(text);
    fz_var(chars);
    fz_var(count);
    if (screen->chars)
        return 0;
    fz_try(ctx) {
        fz_stext_options options;
        fz_stext_block* block;
        fz_stext_line* line;
        fz_stext_char* ch;
        size_t capacity = 0;
        int lines = 0;
        memset(&options, 0, sizeof options);
        /* As the document's text: no-break spaces and the like stay what they are. */
        options.flags = FZ_STEXT_PRESERVE_WHITESPACE;
        text = fz_new_stext_page_from_display_list(ctx, (fz_display_list*)screen->list, &options);
        for (block = text->first_block; block; block = block->next) {
            if (block->type != FZ_STEXT_BLOCK_TEXT)
                continue;
            for (line = block->u.t.first_line; line; line = line->next, ++lines) {
                for (ch = line->first_char; ch; ch = ch->next) {
                    qzmu_screen_char* out;
                    if (ch->c < 0)
                        continue;
                    if (count == capacity) {
                        size_t grown_capacity = capacity ? capacity * 2 : 256;
                        qzmu_screen_char* grown =
                            (qzmu_screen_char*)realloc(chars, grown_capacity * sizeof *grown);
                        if (!grown)
                            fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory for screen text");
                        chars = grown;
                        capacity = grown_capacity;
                    }
                    out = &chars[count++];
                    out->code = (uint32_t)ch->c;
                    out->line = lines;
                    out->quad[0] = ch->quad.ul.x;
                    out->quad[1] = ch->quad.ul.y;
                    out->quad[2] = ch->quad.ur.x;
                    out->quad[3] = ch->quad.ur.y;
                    out->quad[4] = ch->quad.ll.x;
                    out->quad[5] = ch->quad.ll.y;
                    out->quad[6] = ch->quad.lr.x;
                    out->quad[7] = ch->quad.lr.y;
                }
            }
        }
    }
    fz_always(ctx) {
        fz_drop_stext_page(ctx, text);
    }
    fz_catch(ctx) {
        caught();
        free(chars);
        return -1;
    }
    /* A screen without characters still counts as read. */
    screen->chars = chars ? chars : (qzmu_screen_char*)calloc(1, sizeof *chars);
    screen->char_count = count;
    if (!screen->chars) {
        set_error("out of memory for screen text");
        return -1;
    }
    return 0;
}

int qzmu_screen_draw(qzmu_screen* screen, const float ctm[6], unsigned char* pixels, int x0, int y0,
                     int w, int h, size_t stride) {
    fz_context* ctx = g_ctx;
    fz_pixmap* pixmap = NULL;
    fz_device* device = NULL;
    fz_var(pixmap);
    fz_var(device);
    if (w <= 0 || h <= 0 || stride > INT32_MAX)
        return 0;
    fz_try(ctx) {
        fz_matrix transform = fz_make_matrix(ctm[0], ctm[1], ctm[2], ctm[3], ctm[4], ctm[5]);
        fz_rect area = fz_make_rect((float)x0, (float)y0, (float)x0 + w, (float)y0 + h);
        pixmap =
            fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), w, h, NULL, 1, (int)stride, pixels);
        pixmap->x = x0;
        pixmap->y = y0;
        device = fz_new_draw_device(ctx, fz_identity, pixmap);
        fz_run_display_list(ctx, (fz_display_list*)screen->list, device, transform, area, NULL);
        fz_close_device(ctx, device);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx) {
        caught();
        return -1;
    }
    return 0;
}
