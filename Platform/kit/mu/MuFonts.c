/* MuPDF looks the font family of every styled box of a reflowed chapter up among its built-in
 * fonts, comparing the name with each of theirs without regard to case, and keeps nothing of a
 * lookup that found none (the usual case: a book's own family names): a third of the time spent
 * laying a chapter out. The link routes its calls here (--wrap, see CMakeLists.txt), and the
 * answers, which depend on the name and style alone, are kept. MuPDF runs under the kit lock, one
 * call at a time, so the table needs no lock of its own. */
#include <stdio.h>
#include <string.h>

const unsigned char* __real_fz_lookup_builtin_font(void* ctx, const char* name, int bold,
                                                   int italic, int* len);
const unsigned char* __wrap_fz_lookup_builtin_font(void* ctx, const char* name, int bold,
                                                   int italic, int* len);

enum { FONT_LOOKUPS = 64, FONT_NAME = 64 };
static struct {
    char name[FONT_NAME];
    int bold, italic;
    const unsigned char* data;
    int len;
} g_font_lookups[FONT_LOOKUPS];
static int g_font_lookup_count;

const unsigned char* __wrap_fz_lookup_builtin_font(void* ctx, const char* name, int bold,
                                                   int italic, int* len) {
    const unsigned char* data;
    int i;
    if (!name || strlen(name) >= FONT_NAME)
        return __real_fz_lookup_builtin_font(ctx, name, bold, italic, len);
    for (i = 0; i < g_font_lookup_count; ++i) {
        if (g_font_lookups[i].bold == bold && g_font_lookups[i].italic == italic &&
            strcmp(g_font_lookups[i].name, name) == 0) {
            *len = g_font_lookups[i].len;
            return g_font_lookups[i].data;
        }
    }
    *len = 0;
    data = __real_fz_lookup_builtin_font(ctx, name, bold, italic, len);
    if (g_font_lookup_count < FONT_LOOKUPS) {
        i = g_font_lookup_count++;
        snprintf(g_font_lookups[i].name, FONT_NAME, "%s", name);
        g_font_lookups[i].bold = bold;
        g_font_lookups[i].italic = italic;
        g_font_lookups[i].data = data;
        g_font_lookups[i].len = data ? *len : 0;
    }
    return data;
}
