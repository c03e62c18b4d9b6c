/* PDF fixtures written by MuPDF for the kit tests. */
#ifndef QZKIT_TESTS_PDF_FIXTURE_H
#define QZKIT_TESTS_PDF_FIXTURE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qzfixture_label {
    int start;
    char style; /* 'D', 'R', 'r', 'A', 'a' or 0 */
    const char* prefix;
    int first; /* /St; 0 leaves it out */
} qzfixture_label;

typedef struct qzfixture_outline {
    const char* title;
    const char* uri; /* "#page=N" */
} qzfixture_outline;

/* One page per string, one text line per '\n'-separated part (Latin-1 bytes), Helvetica 12pt.
 * With a password the file is AES-128 encrypted. 0 on success. */
int qzfixture_make_pdf(const char* path, const char* const* pages, int count,
                       const qzfixture_label* labels, int label_count,
                       const qzfixture_outline* outline, int outline_count, const char* password);

/* A PNG of w x h pixels of one colour (0xRRGGBB), malloc'd into *out. 0 on success. */
int qzfixture_make_png(int w, int h, unsigned int rgb, unsigned char** out, size_t* length);
/* Reads a PNG file into RGB bytes (3 a pixel, rows packed), malloc'd into *rgb. 0 on success. */
int qzfixture_read_png(const char* path, int* w, int* h, unsigned char** rgb);

#ifdef __cplusplus
}
#endif

#endif
