/* PNG and JPEG encoding of 32-bit pixels in plain C: libpng and libjpeg report failures with
 * setjmp/longjmp, which must not cross C++ frames. */
#ifndef VESKP_IMAGE_ENCODE_H
#define VESKP_IMAGE_ENCODE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixels are 32-bit words, alpha (or an ignored byte) on top, then red, green, blue, in the
 * host's byte order. On success 0 and *out a malloc'd buffer of *length bytes. */
int veskp_encode_png(const unsigned char* pixels, int width, int height, size_t stride,
                     int premultiplied, unsigned char** out, size_t* length);
int veskp_encode_jpeg(const unsigned char* pixels, int width, int height, size_t stride,
                      int premultiplied, int quality, unsigned char** out, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
