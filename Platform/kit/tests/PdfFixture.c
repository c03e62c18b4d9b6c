/* Writes small PDF files for the kit tests with MuPDF's own writer. */
#include "PdfFixture.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes text bytes as the inside of a PDF literal string. Parentheses and backslashes could end
   or alter the string, so they get a backslash; bytes outside printable ASCII become three octal
   digits, for example 0xE9 as \351. */
static void append_escaped(fz_context* ctx, fz_buffer* buffer, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        /* Where char is signed, a byte above 127 would be negative without the cast and give a
           wrong octal number. */
        unsigned char c = (unsigned char)text[i];
        if (c == '(' || c == ')' || c == '\\') {
            fz_append_byte(ctx, buffer, '\\');
            fz_append_byte(ctx, buffer, c);
        } else if (c < 32 || c > 126) {
            fz_append_printf(ctx, buffer, "\\%03o", c);
        } else {
            fz_append_byte(ctx, buffer, c);
        }
    }
}

/* Builds the document in memory within one MuPDF context per call: pages first, then labels and
   outline, and the save last so that it covers them all. A MuPDF error at any of these steps jumps
   to the cleanup and gives -1; a null password leaves the file unencrypted. */
int qzfixture_make_pdf(const char* path, const char* const* pages, int count,
                       const qzfixture_label* labels, int label_count,
                       const qzfixture_outline* outline, int outline_count, const char* password) {
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    pdf_document* doc = NULL;
    fz_font* font = NULL;
    fz_buffer* contents = NULL;
    fz_outline_iterator* iterator = NULL;
    pdf_obj* font_ref = NULL;
    int status = 0;
    if (!ctx)
        return -1;
    /* fz_try rests on setjmp, so locals changed inside it and read in fz_always need fz_var;
       otherwise the cleanup could see stale values. */
    fz_var(doc);
    fz_var(font);
    fz_var(contents);
    fz_var(iterator);
    fz_var(font_ref);
    fz_try(ctx) {
        pdf_obj* resources;
        pdf_obj* fonts;
        pdf_write_options options = pdf_default_write_options;
        int i;
        doc = pdf_create_document(ctx);
        font = fz_new_base14_font(ctx, "Helvetica");
        /* One font object serves every page. The Latin encoding matches the Latin-1 bytes that the
           page strings carry. */
        font_ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN);
        for (i = 0; i < count; ++i) {
            const char* line = pages[i];
            fz_rect box = {0, 0, 595, 842};
            pdf_obj* page;
            /* The first baseline is at 780 and each line goes 18 points lower, so the second is at
               762 and the 44th, at 6, is the last above the page's bottom edge. */
            float y = 780;
            resources = pdf_new_dict(ctx, doc, 1);
            fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
            pdf_dict_puts(ctx, fonts, "F1", font_ref);
            contents = fz_new_buffer(ctx, 256);
            /* A newline at the very end adds no line, while an empty line between two others still
               moves y down. */
            while (line && *line) {
                const char* end = strchr(line, '\n');
                size_t length = end ? (size_t)(end - line) : strlen(line);
                fz_append_printf(ctx, contents, "BT /F1 12 Tf 72 %g Td (", y);
                append_escaped(ctx, contents, line, length);
                fz_append_string(ctx, contents, ") Tj ET\n");
                y -= 18;
                line = end ? end + 1 : NULL;
            }
            page = pdf_add_page(ctx, doc, box, 0, resources, contents);
            pdf_insert_page(ctx, doc, -1, page);
            pdf_drop_obj(ctx, page);
            pdf_drop_obj(ctx, resources);
            fz_drop_buffer(ctx, contents);
            /* Cleared because fz_always drops contents again; a stale pointer would be dropped
               twice. */
            contents = NULL;
        }
        if (label_count > 0) {
            pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
            pdf_obj* tree = pdf_dict_puts_dict(ctx, root, "PageLabels", 1);
            /* Nums is a flat array of pairs, a start page and its dictionary, hence twice the
               label count. Number trees need rising keys, so the labels must come sorted by start. */
            pdf_obj* nums = pdf_dict_put_array(ctx, tree, PDF_NAME(Nums), label_count * 2);
            for (i = 0; i < label_count; ++i) {
                pdf_obj* range = pdf_new_dict(ctx, doc, 3);
                pdf_array_push_int(ctx, nums, labels[i].start);
                if (labels[i].style) {
                    char name[2] = {labels[i].style, 0};
                    pdf_dict_put_name(ctx, range, PDF_NAME(S), name);
                }
                if (labels[i].prefix)
                    pdf_dict_put_text_string(ctx, range, PDF_NAME(P), labels[i].prefix);
                if (labels[i].first > 0)
                    pdf_dict_puts_drop(ctx, range, "St", pdf_new_int(ctx, labels[i].first));
                pdf_array_push_drop(ctx, nums, range);
            }
        }
        if (outline_count > 0) {
            iterator = fz_new_outline_iterator(ctx, (fz_document*)doc);
            for (i = 0; i < outline_count; ++i) {
                fz_outline_item item;
                memset(&item, 0, sizeof item);
                item.title = (char*)outline[i].title;
                item.uri = (char*)outline[i].uri;
                /* The position stays behind the inserted item, so the entries become siblings in
                   array order. */
                fz_outline_iterator_insert(ctx, iterator, &item);
            }
            fz_drop_outline_iterator(ctx, iterator);
            iterator = NULL;
        }
        if (password) {
            options.do_encrypt = PDF_ENCRYPT_AES_128;
            /* The given password becomes the user password; the owner password differs by its
               suffix. Permissions of -1 set every permission bit. */
            snprintf(options.upwd_utf8, sizeof options.upwd_utf8, "%s", password);
            snprintf(options.opwd_utf8, sizeof options.opwd_utf8, "%s-owner", password);
            options.permissions = -1;
        }
        pdf_save_document(ctx, doc, path, &options);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, font_ref);
        fz_drop_outline_iterator(ctx, iterator);
        fz_drop_buffer(ctx, contents);
        fz_drop_font(ctx, font);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        fprintf(stderr, "fixture PDF: %s\n", fz_caught_message(ctx));
        status = -1;
    }
    fz_drop_context(ctx);
    return status;
}

/* The pixels have no alpha and the rows lie packed, so pixel i starts at byte i * 3; with rgb
   0x102030 it gets 0x10, 0x20, 0x30. The PNG is copied into malloc'd memory because MuPDF's buffer
   is dropped before the return; the caller frees the copy. */
int qzfixture_make_png(int w, int h, unsigned int rgb, unsigned char** out, size_t* length) {
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    fz_pixmap* pixmap = NULL;
    fz_buffer* png = NULL;
    int status = 0;
    if (!ctx)
        return -1;
    fz_var(pixmap);
    fz_var(png);
    *out = NULL;
    *length = 0;
    fz_try(ctx) {
        unsigned char* bytes;
        size_t size, i;
        pixmap = fz_new_pixmap(ctx, fz_device_rgb(ctx), w, h, NULL, 0);
        for (i = 0; i < (size_t)w * (size_t)h; ++i) {
            pixmap->samples[i * 3] = (unsigned char)(rgb >> 16);
            pixmap->samples[i * 3 + 1] = (unsigned char)(rgb >> 8);
            pixmap->samples[i * 3 + 2] = (unsigned char)rgb;
        }
        png = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
        size = fz_buffer_storage(ctx, png, &bytes);
        *out = (unsigned char*)malloc(size);
        if (!*out)
            fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
        memcpy(*out, bytes, size);
        *length = size;
    }
    fz_always(ctx) {
        fz_drop_buffer(ctx, png);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx) {
        status = -1;
    }
    fz_drop_context(ctx);
    return status;
}

/* Decodes at the image's own size and converts to RGB without alpha, so that a grey PNG also gives
   three bytes a pixel. On success the caller frees *rgb. */
int qzfixture_read_png(const char* path, int* w, int* h, unsigned char** rgb) {
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    fz_buffer* file = NULL;
    fz_image* image = NULL;
    fz_pixmap* pixmap = NULL;
    fz_pixmap* converted = NULL;
    int status = 0;
    if (!ctx)
        return -1;
    fz_var(file);
    fz_var(image);
    fz_var(pixmap);
    fz_var(converted);
    *rgb = NULL;
    fz_try(ctx) {
        int y;
        file = fz_read_file(ctx, path);
        image = fz_new_image_from_buffer(ctx, file);
        pixmap = fz_get_pixmap_from_image(ctx, image, NULL, NULL, NULL, NULL);
        converted = fz_convert_pixmap(ctx, pixmap, fz_device_rgb(ctx), NULL, NULL,
                                      fz_default_color_params, 0);
        *w = converted->w;
        *h = converted->h;
        *rgb = (unsigned char*)malloc((size_t)converted->w * converted->h * 3);
        if (!*rgb)
            fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory");
        /* The stride may be larger than width * 3, so rows are copied one by one to close the
           gaps. */
        for (y = 0; y < converted->h; ++y) {
            memcpy(*rgb + (size_t)y * converted->w * 3,
                   converted->samples + (size_t)y * converted->stride, (size_t)converted->w * 3);
        }
    }
    fz_always(ctx) {
        fz_drop_pixmap(ctx, converted);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, file);
    }
    fz_catch(ctx) {
        /* free accepts null, which covers errors before the allocation. Resetting *rgb keeps the
           caller from freeing the block again. */
        free(*rgb);
        *rgb = NULL;
        status = -1;
    }
    fz_drop_context(ctx);
    return status;
}
