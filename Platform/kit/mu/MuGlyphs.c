/* MuPDF keeps the glyphs it rendered in 509 chained buckets holding up to 1 MiB of glyph bitmaps.
 * A small page image (a 200-pixel page) holds glyphs of a few pixels each: tens of thousands of
 * them fit, the chains grow to dozens of entries, and walking them (a cache miss an entry), then
 * rendering again what the cache had let go, took about 70 % of painting such a page. The link
 * routes the draw device's calls here (--wrap, see CMakeLists.txt): glyphs of FreeType fonts are
 * found in an open-addressed table of our own by the same key MuPDF uses, and only what it lacks is
 * asked of MuPDF, which renders the glyph or finds it in its own cache. Type 3 glyphs, and glyphs
 * too large to be kept, go to MuPDF as before. MuPDF runs under the kit lock, one call at a time,
 * so the table needs no lock of its own. */
#include "MuGlyphs.h"

#include <mupdf/fitz.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

fz_glyph* __real_fz_render_glyph(fz_context* ctx, fz_font* font, int gid, fz_matrix* ctm,
                                 fz_colorspace* model, const fz_irect* scissor, int alpha, int aa);
fz_glyph* __wrap_fz_render_glyph(fz_context* ctx, fz_font* font, int gid, fz_matrix* ctm,
                                 fz_colorspace* model, const fz_irect* scissor, int alpha, int aa);

/* As MuPDF: a glyph larger than this is drawn from its outline, or clipped, and never kept. */
#define LARGEST_KEPT 256
/* The table starts small and doubles up to its largest size; when that is three quarters full,
 * or the glyphs it keeps hold more than their budget, it is emptied and starts again. */
#define FIRST_SLOTS 1024u
#define MOST_SLOTS (QZMU_GLYPHS_MOST / 3 * 4)
#define GLYPH_BUDGET ((size_t)4 << 20)

typedef struct {
    fz_font* font; /* kept while the entry lives, so that no other font takes its address */
    int a, b, c, d;
    int aa;
    unsigned short gid;
    unsigned char e, f;
    fz_glyph* glyph; /* NULL: a free slot */
} glyph_slot;

static glyph_slot* g_slots;
static unsigned g_slot_count; /* a power of two */
static unsigned g_used;
static size_t g_bytes;
static fz_context* g_owner; /* the context the kept glyphs and fonts belong to */
static int g_use = 1;

static unsigned mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return (unsigned)h;
}

static unsigned hash_of(const glyph_slot* key) {
    uint64_t h = (uint64_t)(uintptr_t)key->font;
    h = h * 31 + (uint32_t)key->a;
    h = h * 31 + (uint32_t)key->b;
    h = h * 31 + (uint32_t)key->c;
    h = h * 31 + (uint32_t)key->d;
    h = h * 31 + (uint32_t)key->aa;
    h = h * 31 + ((uint32_t)key->gid << 16 | (uint32_t)key->e << 8 | key->f);
    return mix(h);
}

static int same_key(const glyph_slot* slot, const glyph_slot* key) {
    return slot->font == key->font && slot->gid == key->gid && slot->a == key->a &&
           slot->b == key->b && slot->c == key->c && slot->d == key->d && slot->e == key->e &&
           slot->f == key->f && slot->aa == key->aa;
}

static void empty_table(fz_context* ctx) {
    unsigned i;
    for (i = 0; i < g_slot_count; ++i) {
        if (g_slots[i].glyph) {
            fz_drop_glyph(ctx, g_slots[i].glyph);
            fz_drop_font(ctx, g_slots[i].font);
            g_slots[i].glyph = NULL;
        }
    }
    g_used = 0;
    g_bytes = 0;
}

void qzmu_glyphs_forget(void* ctx) {
    if (g_slots && ctx)
        empty_table((fz_context*)ctx);
}

unsigned qzmu_glyphs_kept(void) {
    return g_used;
}

void qzmu_glyphs_use(int on) {
    g_use = on;
}

static glyph_slot* find_slot(glyph_slot* slots, unsigned count, const glyph_slot* key) {
    unsigned i = hash_of(key) & (count - 1);
    while (slots[i].glyph && !same_key(&slots[i], key)) i = (i + 1) & (count - 1);
    return &slots[i];
}

/* Room for one more entry: a larger table, or an emptied one at the largest size. 0 when there is
 * no memory for a table at all (the glyph is then only MuPDF's). */
static int make_room(fz_context* ctx, size_t bytes) {
    if (g_bytes + bytes > GLYPH_BUDGET)
        empty_table(ctx);
    if (g_slots && (g_used + 1) * 4 <= g_slot_count * 3)
        return 1;
    if (g_slots && g_slot_count >= MOST_SLOTS) {
        empty_table(ctx);
        return 1;
    }
    {
        const unsigned count = g_slots ? g_slot_count * 2 : FIRST_SLOTS;
        glyph_slot* grown = (glyph_slot*)calloc(count, sizeof *grown);
        unsigned i;
        if (!grown)
            return 0;
        for (i = 0; i < g_slot_count; ++i) {
            if (g_slots[i].glyph)
                *find_slot(grown, count, &g_slots[i]) = g_slots[i];
        }
        free(g_slots);
        g_slots = grown;
        g_slot_count = count;
    }
    return 1;
}

fz_glyph* __wrap_fz_render_glyph(fz_context* ctx, fz_font* font, int gid, fz_matrix* ctm,
                                 fz_colorspace* model, const fz_irect* scissor, int alpha, int aa) {
    const fz_matrix asked = *ctm;
    fz_matrix placed;
    glyph_slot key;
    glyph_slot* slot = NULL;
    fz_glyph* glyph;
    float size;
    int w, h;
    if (!g_use || !fz_font_ft_face(ctx, font))
        return __real_fz_render_glyph(ctx, font, gid, ctm, model, scissor, alpha, aa);
    /* The key as MuPDF forms it: the matrix quantised for subpixel placing, which is also how the
     * caller's matrix is left, found or not. */
    memset(&key, 0, sizeof key);
    size = fz_subpixel_adjust(ctx, ctm, &placed, &key.e, &key.f);
    if (!(size <= LARGEST_KEPT)) {
        *ctm = asked;
        return __real_fz_render_glyph(ctx, font, gid, ctm, model, scissor, alpha, aa);
    }
    key.font = font;
    key.gid = (unsigned short)gid;
    key.a = (int)(placed.a * 65536);
    key.b = (int)(placed.b * 65536);
    key.c = (int)(placed.c * 65536);
    key.d = (int)(placed.d * 65536);
    key.aa = aa;
    if (g_owner != ctx) {
        /* Glyphs of another context (none in this program: one context lives) are not ours. */
        if (g_owner && g_slots)
            empty_table(g_owner);
        g_owner = ctx;
    }
    if (g_slots) {
        slot = find_slot(g_slots, g_slot_count, &key);
        if (slot->glyph)
            return fz_keep_glyph(ctx, slot->glyph);
    }
    *ctm = asked;
    glyph = __real_fz_render_glyph(ctx, font, gid, ctm, model, scissor, alpha, aa);
    if (!glyph)
        return NULL;
    w = fz_glyph_width(ctx, glyph);
    h = fz_glyph_height(ctx, glyph);
    if (w < 0 || h < 0 || w >= LARGEST_KEPT || h >= LARGEST_KEPT)
        return glyph;
    {
        /* The bitmap's bytes at most, and what MuPDF keeps beside them. */
        const size_t bytes = (size_t)w * (size_t)h + 64;
        if (!make_room(ctx, bytes))
            return glyph;
        slot = find_slot(g_slots, g_slot_count, &key);
        *slot = key;
        slot->glyph = fz_keep_glyph(ctx, glyph);
        fz_keep_font(ctx, font);
        ++g_used;
        g_bytes += bytes;
    }
    return glyph;
}
