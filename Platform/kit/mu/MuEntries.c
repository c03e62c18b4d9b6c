/* An archive entry kept as MuPDF reads it. Laying an EPUB chapter out, MuPDF inflates the
 * chapter's markup; the kit reads the same markup for the chapter's anchors, and takes it from
 * here instead of inflating it a second time. The link routes MuPDF's calls to
 * fz_read_archive_entry here (--wrap, see CMakeLists.txt). MuPDF runs under the kit lock, one
 * call at a time, so the slot needs no lock of its own. */
#include <stdlib.h>
#include <string.h>

#include <mupdf/fitz.h>

#include "MuEntries.h"

fz_buffer* __real_fz_read_archive_entry(fz_context* ctx, fz_archive* arch, const char* name);
fz_buffer* __wrap_fz_read_archive_entry(fz_context* ctx, fz_archive* arch, const char* name);

enum { WANTED_NAME = 4096 };
static char g_wanted[WANTED_NAME];
static int g_armed;
static unsigned char* g_kept;
static size_t g_kept_length;
static int g_kept_valid;

fz_buffer* __wrap_fz_read_archive_entry(fz_context* ctx, fz_archive* arch, const char* name) {
    fz_buffer* buffer = __real_fz_read_archive_entry(ctx, arch, name);
    if (g_armed && !g_kept_valid && name && strcmp(name, g_wanted) == 0) {
        unsigned char* data = NULL;
        const size_t length = fz_buffer_storage(ctx, buffer, &data);
        /* A copy: MuPDF's parse owns its buffer. */
        g_kept = (unsigned char*)malloc(length ? length : 1);
        if (g_kept) {
            if (length)
                memcpy(g_kept, data, length);
            g_kept_length = length;
            g_kept_valid = 1;
        }
    }
    return buffer;
}

static void drop_kept(void) {
    free(g_kept);
    g_kept = NULL;
    g_kept_length = 0;
    g_kept_valid = 0;
}

int qzmu_keep_entry(const char* name) {
    drop_kept();
    g_armed = 0;
    if (!name || strlen(name) >= WANTED_NAME)
        return -1;
    strcpy(g_wanted, name);
    g_armed = 1;
    return 0;
}

int qzmu_take_entry(unsigned char** data, size_t* length) {
    const int kept = g_kept_valid;
    *data = kept ? g_kept : NULL;
    *length = kept ? g_kept_length : 0;
    if (!kept)
        free(g_kept);
    g_kept = NULL;
    g_kept_length = 0;
    g_kept_valid = 0;
    g_armed = 0;
    g_wanted[0] = 0;
    return kept;
}
