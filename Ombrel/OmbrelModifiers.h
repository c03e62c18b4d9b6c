/* Modifier words of the reader plug-in's input, shared by the view and the document side.
 *
 * The host describes the keys held down with its own modifier word (the OMBREL_HOST_* bits, the
 * desktop's device-independent layout). Button and drag events reach the document with the
 * short word below instead; pointer moves carry the host's word unconverted. */
#ifndef OMBREL_MODIFIERS_H
#define OMBREL_MODIFIERS_H

#include <stdint.h>

/* Host modifier word: one bit a key. */
#define OMBREL_HOST_CAPS_LOCK (UINT32_C(1) << 16)
#define OMBREL_HOST_SHIFT (UINT32_C(1) << 17)
#define OMBREL_HOST_CONTROL (UINT32_C(1) << 18)
#define OMBREL_HOST_ALT (UINT32_C(1) << 19)
#define OMBREL_HOST_SUPER (UINT32_C(1) << 20)

/* Document modifier word of button and drag events (types 0, 1, 4, 5, 6); other bits are 0.
 * The view tests the keys in this order: Super, Shift, Control, Alt. */
#define OMBREL_DOC_SUPER UINT32_C(16)
#define OMBREL_DOC_SHIFT UINT32_C(4)
#define OMBREL_DOC_CONTROL UINT32_C(8)
#define OMBREL_DOC_ALT UINT32_C(32)

/* Mouse event types the document receives. Type 2 is never sent. */
enum {
    OMBREL_MOUSE_LEFT_DOWN = 0,
    OMBREL_MOUSE_LEFT_UP = 1,
    OMBREL_MOUSE_MOVED = 3,
    OMBREL_MOUSE_DRAGGED = 4,
    OMBREL_MOUSE_RIGHT_DOWN = 5,
    OMBREL_MOUSE_RIGHT_UP = 6
};

#endif
