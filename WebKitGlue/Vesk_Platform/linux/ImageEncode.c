/*
 * Encodes 32-bit pixels as a PNG or JPEG held in one heap buffer. Both encoders clear the outputs,
 * refuse null pixels or a size below 1, convert one line at a time through read_pixel into a
 * scratch row, and hand that row to the library. A library error jumps back to the encoder's
 * setjmp, which returns -1, so the outputs are filled in only on success. PNG keeps alpha when
 * premultiplied is set; JPEG has no alpha channel and flattens it.
 */
#include "ImageEncode.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* jpeglib.h needs FILE declared first. */
#include <jpeglib.h>
#include <png.h>

static void read_pixel(const unsigned char* at, unsigned* a, unsigned* r, unsigned* g,
                       unsigned* b) {
    /* memcpy lets the pixel start at any alignment. The word 0x80402010 splits into a 128, r 64, g
       32 and b 16. */
    uint32_t word;
    memcpy(&word, at, sizeof word);
    *a = word >> 24;
    *r = (word >> 16) & 0xFF;
    *g = (word >> 8) & 0xFF;
    *b = word & 0xFF;
}

/* Adding a / 2 before dividing rounds to nearest: c 64 with a 128 gives (16320 + 64) / 128 = 128.
   Alpha 0 would divide by zero and gives 0. A colour above its alpha, such as 200 with 100, works
   out at 510 and is held at 255. */
static unsigned unpremultiply(unsigned c, unsigned a) {
    unsigned v;
    if (a == 0)
        return 0;
    v = (c * 255 + a / 2) / a;
    return v > 255 ? 255 : v;
}

typedef struct memory_sink {
    unsigned char* data;
    size_t length;
    size_t capacity;
} memory_sink;

static void png_write_to_memory(png_structp png, png_bytep data, png_size_t n) {
    memory_sink* sink = (memory_sink*)png_get_io_ptr(png);
    /* Capacity doubles from 4096 until the new bytes fit: with 4000 bytes held and 5000 arriving,
       it goes 4096, 8192, 16384. */
    if (sink->length + n > sink->capacity) {
        size_t capacity = sink->capacity ? sink->capacity : 4096;
        unsigned char* grown;
        while (capacity < sink->length + n) capacity *= 2;
        grown = (unsigned char*)realloc(sink->data, capacity);
        /* A failed realloc leaves the old block in sink->data, where the encoder's setjmp branch
           frees it. png_error does not return. */
        if (!grown)
            png_error(png, "out of memory");
        sink->data = grown;
        sink->capacity = capacity;
    }
    memcpy(sink->data + sink->length, data, n);
    sink->length += n;
}

/* Passing no flush function would make libpng fall back to its own, which treats the io pointer as
   a FILE. */
static void png_flush_nothing(png_structp png) {
    (void)png;
}

int veskp_encode_png(const unsigned char* pixels, int width, int height, size_t stride,
                     int premultiplied, unsigned char** out, size_t* length) {
    png_structp png;
    png_infop info;
    unsigned char* row;
    /* On the heap: what libpng writes into it after setjmp must survive a longjmp. */
    memory_sink* sink;
    int channels = premultiplied ? 4 : 3;
    *out = NULL;
    *length = 0;
    if (!pixels || width <= 0 || height <= 0)
        return -1;
    /* Four bytes per pixel is enough for either layout; RGB rows use only the first three
       quarters. */
    row = (unsigned char*)malloc((size_t)width * 4);
    sink = (memory_sink*)calloc(1, sizeof *sink);
    png = row && sink ? png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL) : NULL;
    info = png ? png_create_info_struct(png) : NULL;
    /* Each earlier failure leaves info null, so this one test covers them all. free and
       png_destroy_write_struct accept the null ones. */
    if (!info) {
        png_destroy_write_struct(&png, NULL);
        free(row);
        free(sink);
        return -1;
    }
    /* png, info, row and sink are not assigned again after this point, so their values are still
       valid when libpng jumps back here. */
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        free(row);
        free(sink->data);
        free(sink);
        return -1;
    }
    png_set_write_fn(png, sink, png_write_to_memory, png_flush_nothing);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8,
                 premultiplied ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const unsigned char* source = pixels + (size_t)y * stride;
        for (int x = 0; x < width; ++x) {
            unsigned a, r, g, b;
            unsigned char* to = row + (size_t)x * (size_t)channels;
            read_pixel(source + (size_t)x * 4, &a, &r, &g, &b);
            if (premultiplied) {
                to[0] = (unsigned char)unpremultiply(r, a);
                to[1] = (unsigned char)unpremultiply(g, a);
                to[2] = (unsigned char)unpremultiply(b, a);
                to[3] = (unsigned char)a;
            } else {
                to[0] = (unsigned char)r;
                to[1] = (unsigned char)g;
                to[2] = (unsigned char)b;
            }
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    free(row);
    *out = sink->data;
    *length = sink->length;
    /* The encoded bytes now belong to the caller; only the bookkeeping struct is freed. */
    free(sink);
    return 0;
}

/* manager must stay the first member: libjpeg hands back a pointer to it, which jpeg_fail casts to
   the whole struct. */
typedef struct jpeg_failure {
    struct jpeg_error_mgr manager;
    jmp_buf jump;
} jpeg_failure;

typedef struct jpeg_output {
    unsigned char* buffer;
    unsigned long size;
} jpeg_output;

/* libjpeg requires error_exit not to return; the default one would end the process. */
static void jpeg_fail(j_common_ptr info) {
    longjmp(((jpeg_failure*)info->err)->jump, 1);
}

static void jpeg_quiet(j_common_ptr info) {
    (void)info;
}

int veskp_encode_jpeg(const unsigned char* pixels, int width, int height, size_t stride,
                      int premultiplied, int quality, unsigned char** out, size_t* length) {
    struct jpeg_compress_struct jpeg;
    jpeg_failure failure;
    /* On the heap: libjpeg fills it after setjmp, and it must survive a longjmp. */
    jpeg_output* output;
    unsigned char* row;
    *out = NULL;
    *length = 0;
    if (!pixels || width <= 0 || height <= 0)
        return -1;
    row = (unsigned char*)malloc((size_t)width * 3);
    output = (jpeg_output*)calloc(1, sizeof *output);
    if (!row || !output) {
        free(row);
        free(output);
        return -1;
    }
    jpeg.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_fail;
    failure.manager.output_message = jpeg_quiet;
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&jpeg);
        free(row);
        free(output->buffer);
        free(output);
        return -1;
    }
    jpeg_create_compress(&jpeg);
    jpeg_mem_dest(&jpeg, &output->buffer, &output->size);
    jpeg.image_width = (JDIMENSION)width;
    jpeg.image_height = (JDIMENSION)height;
    jpeg.input_components = 3;
    jpeg.in_color_space = JCS_RGB;
    /* Reads in_color_space, so that must be set before, and resets the quality, so
       jpeg_set_quality must come after. */
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
    jpeg_start_compress(&jpeg, TRUE);
    /* jpeg_write_scanlines advances next_scanline, which is what moves this loop on. */
    while (jpeg.next_scanline < jpeg.image_height) {
        const unsigned char* source = pixels + (size_t)jpeg.next_scanline * stride;
        JSAMPROW rows[1];
        for (int x = 0; x < width; ++x) {
            unsigned a, r, g, b;
            unsigned white;
            read_pixel(source + (size_t)x * 4, &a, &r, &g, &b);
            /* Premultiplied colour over white: c + (255 - a). */
            white = premultiplied ? 255 - a : 0;
            /* With r 64 and a 128, white is 127 and the result 191. A fully transparent black
               pixel becomes 255, plain white. */
            row[x * 3] = (unsigned char)(r + white > 255 ? 255 : r + white);
            row[x * 3 + 1] = (unsigned char)(g + white > 255 ? 255 : g + white);
            row[x * 3 + 2] = (unsigned char)(b + white > 255 ? 255 : b + white);
        }
        rows[0] = row;
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    /* Flushes the remaining data and stores the final buffer address and size in output, so
       neither may be read earlier. */
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    free(row);
    *out = output->buffer;
    *length = output->size;
    free(output);
    return 0;
}
