/* Rendered glyphs kept in front of MuPDF's own glyph cache (MuGlyphs.c). Callers hold the kit
 * lock. */
#ifndef QZKIT_MU_GLYPHS_H
#define QZKIT_MU_GLYPHS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The most glyphs kept at once. */
#define QZMU_GLYPHS_MOST 24576u

/* Drops every kept glyph and the fonts they hold (ctx: the MuPDF context they were drawn in). */
void qzmu_glyphs_forget(void* ctx);
/* How many glyphs are kept. */
unsigned qzmu_glyphs_kept(void);
/* 0: every glyph is asked of MuPDF alone, as without the table (for comparing); 1: the table is
 * used (the default). */
void qzmu_glyphs_use(int on);

#ifdef __cplusplus
}
#endif

#endif
