/* Ombrel, the reader plug-in view: the C interface between a host and the module.
 *
 * A host loads Ombrel.plugin/Contents/lib/libombrel.so with dlopen(RTLD_NOW | RTLD_LOCAL) and
 * asks its only exported function, OmbrelPluginEntry, for the table of the given ABI version.
 * Each view it creates from that table looks up the host's document class by name
 * (OMBREL_DOCUMENT_CLASS_SYMBOL, found with dlsym(RTLD_DEFAULT): the host exports it), lets it
 * create the document that serves the view, and from then on speaks to that document only
 * through ReaderDocumentInterface, while the document drives the view through
 * ReaderViewInterface. What a desktop toolkit would give the view (notification centre, timers,
 * display requests, window state, hit tests, the responder chain, a log) comes from the host
 * services table.
 *
 * Geometry: view units, one unit a pixel. View coordinates are unflipped: origin at the lower
 * left, y growing upwards. Window coordinates likewise. Pixels are 8-bit BGRA in memory, alpha
 * premultiplied, rows top down with a stride in bytes. Colours are straight (not premultiplied)
 * RGBA floats in 0..1.
 *
 * Threads: everything runs on the host's main thread, except that ReaderViewInterface's
 * drawImage and setNeedsHighlightUpdate may come from any thread (the host's display request
 * service must then be thread-safe). */
#ifndef OMBREL_PLUGIN_H
#define OMBREL_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "OmbrelModifiers.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OMBREL_ABI_VERSION 1u
#define OMBREL_ENTRY_SYMBOL "OmbrelPluginEntry"
#define OMBREL_DOCUMENT_CLASS_SYMBOL "WkglQzReaderDocumentWrapper"

/* Notifications the view posts (object: the view, no user information). */
#define OMBREL_READER_DID_HIDE "READER_DID_HIDE_NOTIFICATION"
#define OMBREL_READER_DID_UNHIDE "READER_DID_UNHIDE_NOTIFICATION"
#define OMBREL_APP_SHOULD_DO_LAYOUT "APP_SHOULD_DO_LAYOUT_NOTIFICATION"
#define OMBREL_VIEW_FRAME_DID_CHANGE "NSViewFrameDidChangeNotification"
/* Notifications the view observes from any sender once a document has loaded. */
#define OMBREL_MOUSE_MOVED_NOTIFICATION "MM"
#define OMBREL_WINDOW_WILL_START_LIVE_RESIZE "NSWindowWillStartLiveResizeNotification"
#define OMBREL_WINDOW_DID_END_LIVE_RESIZE "NSWindowDidEndLiveResizeNotification"

/* Bounds on what the view accepts from its host and document. */
#define OMBREL_MAX_ATTRIBUTES 256u
#define OMBREL_MAX_ATTRIBUTE_KEY 256u
#define OMBREL_MAX_ATTRIBUTE_VALUE 65536u
#define OMBREL_MAX_IMAGE_SIDE 16384
#define OMBREL_MAX_BOXES 65536u
#define OMBREL_MAX_ID_LENGTH 4096u

typedef struct OmbrelView OmbrelView;       /* a plug-in view, owned by the module */
typedef struct OmbrelWebView OmbrelWebView; /* the host's web view, opaque to the module */

typedef struct OmbrelPoint {
    double x, y;
} OmbrelPoint;

typedef struct OmbrelRect {
    double x, y, width, height;
} OmbrelRect;

typedef struct OmbrelColor {
    float red, green, blue, alpha;
} OmbrelColor;

/* A page image: width x height pixels of BGRA, premultiplied, rows top down. */
typedef struct OmbrelImage {
    int width, height;
    size_t stride;
    const uint8_t* pixels;
} OmbrelImage;

/* The host's drawing target for the view: its pixel (0, 0) is the view's top-left corner. */
typedef struct OmbrelSurface {
    int width, height;
    size_t stride;
    uint8_t* pixels;
} OmbrelSurface;

/* One highlight box. bounds: view units, y counted from the top of the view. hasColor 0: the
 * box has no colour of its own. style 0: a box whose own colour is shown lightened outside the
 * selection layer. */
typedef struct OmbrelHighlightBox {
    OmbrelRect bounds;
    OmbrelColor color;
    int hasColor;
    int style;
} OmbrelHighlightBox;

/* ---- Plug-in arguments: the container chain and the embed element's attributes ---- */

typedef struct OmbrelWebFrame {
    void* context;
    OmbrelWebView* (*webView)(void* context); /* may answer null */
} OmbrelWebFrame;

typedef struct OmbrelPlugInContainer {
    void* context;
    const OmbrelWebFrame* (*webFrame)(void* context); /* null: the container has no frame */
} OmbrelPlugInContainer;

typedef struct OmbrelAttribute {
    const char* key;
    const char* value;
} OmbrelAttribute;

/* The view copies the attributes and the container pointer at creation (never reading the
 * container again) and passes its copy on, unchanged, to the document class. hasAttributes 0:
 * the dictionary of attributes is absent (not merely empty). */
typedef struct OmbrelPlugInArguments {
    const OmbrelPlugInContainer* container; /* null: none */
    const OmbrelAttribute* attributes;
    size_t attributeCount;
    int hasAttributes;
} OmbrelPlugInArguments;

/* ---- Events the host hands to the view ---- */

typedef enum OmbrelEventType {
    OMBREL_EVENT_LEFT_MOUSE_DOWN = 1,
    OMBREL_EVENT_LEFT_MOUSE_UP = 2,
    OMBREL_EVENT_RIGHT_MOUSE_DOWN = 3,
    OMBREL_EVENT_RIGHT_MOUSE_UP = 4,
    OMBREL_EVENT_MOUSE_MOVED = 5,
    OMBREL_EVENT_LEFT_MOUSE_DRAGGED = 6,
    OMBREL_EVENT_KEY_DOWN = 10,
    OMBREL_EVENT_SCROLL_WHEEL = 22,
    OMBREL_EVENT_SWIPE = 31
} OmbrelEventType;

typedef struct OmbrelEvent {
    int type;                     /* OmbrelEventType */
    OmbrelPoint locationInWindow; /* window coordinates */
    uint32_t modifierFlags;       /* host modifier word (OMBREL_HOST_*) */
    double timestamp;             /* seconds */
    double deltaX, deltaY;        /* scroll and swipe deltas */
    int hasDeviceForm;            /* scroll: the event carries the device's own form */
    int continuous;               /* scroll: the device scrolls continuously (field 88) */
    uint32_t keyCode;             /* keys */
} OmbrelEvent;

/* ---- Host services ---- */

typedef enum OmbrelResponderCall {
    OMBREL_RESPONDER_RIGHT_MOUSE_DOWN = 1,
    OMBREL_RESPONDER_RIGHT_MOUSE_UP = 2,
    OMBREL_RESPONDER_KEY_DOWN = 3,
    OMBREL_RESPONDER_SCROLL_WHEEL = 4
} OmbrelResponderCall;

/* The web view's element at a point. id: the text of its "id" attribute (length bytes, not
 * necessarily terminated; null or length 0 for an element without one), valid until the
 * host's next call. */
typedef struct OmbrelElement {
    int isEmbed;
    const char* id;
    size_t idLength;
} OmbrelElement;

typedef void (*OmbrelNotificationHandler)(void* observer, const char* name, const void* sender);
/* fired 1: the timer came due; 0: the host dropped it unfired. Called exactly once. */
typedef void (*OmbrelTimerCallback)(void* argument, int fired);

/* Every member may be null: the view then does without (nothing posted, no timer, hidden NO,
 * origin (0, 0), no element, no next responder, no log). size: sizeof(OmbrelHostServices) as
 * the host was built; members beyond it count as null. The view copies the table. */
typedef struct OmbrelHostServices {
    uint32_t size;
    void* context;

    /* The process's notification centre. observer: the view; sender null: any sender. */
    void (*postNotification)(void* context, const char* name, const void* sender);
    void (*addObserver)(void* context, void* observer, OmbrelNotificationHandler handler,
                        const char* name, const void* sender);
    void (*removeObserver)(void* context, void* observer); /* every subscription of it */

    /* A one-shot timer on the main thread's run loop. */
    void (*scheduleTimer)(void* context, double seconds, OmbrelTimerCallback callback,
                          void* argument);

    /* Display requests, and the view's hidden state as the host keeps it. */
    void (*setNeedsDisplay)(void* context, OmbrelView* view, int flag);
    void (*setNeedsDisplayInRect)(void* context, OmbrelView* view, OmbrelRect rect);
    int (*isHidden)(void* context, OmbrelView* view);

    /* The window: the view's lower-left corner in window coordinates, the pointer outside the
     * event stream, the mouse buttons held down (bit 0 left, bit 1 right) and the modifier
     * keys held down (host word). */
    OmbrelPoint (*viewOriginInWindow)(void* context, OmbrelView* view);
    OmbrelPoint (*pointerLocation)(void* context, OmbrelView* view);
    uint32_t (*pressedMouseButtons)(void* context);
    uint32_t (*modifierFlags)(void* context);

    /* The web view's element at a window point: 0 when there is no DOM node there. */
    int (*elementAtPoint)(void* context, OmbrelWebView* webView, OmbrelPoint windowPoint,
                          OmbrelElement* element);

    /* Hands the call with the same event to the view's next responder: 0 when there is none. */
    int (*nextResponder)(void* context, OmbrelView* view, OmbrelResponderCall call,
                         const OmbrelEvent* event);

    /* One log line, without its line end. */
    void (*log)(void* context, const char* line);
} OmbrelHostServices;

/* ---- ReaderViewInterface: what the document may ask of the view ---- */

/* Seventeen slots in their declared order. The first six are null: the view answers none of
 * them (the document's own boxes and colours are what the view draws). */
typedef struct ReaderViewInterface {
    void (*setFindResultsColor)(OmbrelView* view, const OmbrelColor* color);
    int (*findResultsColor)(OmbrelView* view, OmbrelColor* color);
    void (*setSelectionColor)(OmbrelView* view, const OmbrelColor* color);
    int (*selectionColor)(OmbrelView* view, OmbrelColor* color);
    void (*setFindResultsBoxes)(OmbrelView* view, const OmbrelHighlightBox* boxes, size_t count);
    const OmbrelHighlightBox* (*findResultsBoxes)(OmbrelView* view, size_t* count);
    void (*disableMouseEvents)(OmbrelView* view);
    void (*enableMouseEvents)(OmbrelView* view);
    int (*isHidden)(OmbrelView* view);
    void (*documentLoaded)(OmbrelView* view, int loaded);
    void (*setNeedsHighlightUpdate)(OmbrelView* view, int flag); /* flag ignored */
    void (*setNeedsDisplay)(OmbrelView* view, int flag);
    int (*isFlipped)(OmbrelView* view);
    OmbrelRect (*frame)(OmbrelView* view);
    OmbrelRect (*bounds)(OmbrelView* view);
    void (*setNeedsDisplayInRect)(OmbrelView* view, OmbrelRect rect);
    /* The view copies the pixels; null clears the page image. */
    void (*drawImage)(OmbrelView* view, const OmbrelImage* image);
} ReaderViewInterface;

/* ---- ReaderDocumentInterface: what the view asks of the document ---- */

/* Every call takes the document's context. Any slot may be null (the view then skips the
 * message; queries answer nothing). Answers pointing into the document's memory stay valid
 * until the document's next call; the view copies them at once. */
typedef struct ReaderDocumentInterface {
    void (*webPlugInInitialize)(void* document);
    void (*webPlugInStart)(void* document);
    void (*webPlugInStop)(void* document);
    void (*webPlugInDestroy)(void* document);
    void (*enableRendering)(void* document);
    void (*disableRendering)(void* document);
    int (*reflowable)(void* document);
    /* Compared, as text, with the "id" attribute of the embed element under the pointer;
     * null never matches. */
    const char* (*readerId)(void* document);
    void (*sendMouseEventOfType)(void* document, int type, float x, float y, uint32_t flags);
    void (*setScrollingContinuous)(void* document, int continuous, double timestamp);
    void (*forwardPageCount)(void* document, int count);
    void (*backwardPageCount)(void* document, int count);
    /* Box arrays: null for nothing; *count receives the number of boxes. */
    const OmbrelHighlightBox* (*selectionBoxes)(void* document, size_t* count);
    const OmbrelHighlightBox* (*findResultsBoxes)(void* document, size_t* count);
    const OmbrelHighlightBox* (*findAllResultsBoxes)(void* document, size_t* count);
    const OmbrelHighlightBox* (*underlineBoxes)(void* document, size_t* count);
    /* Colours: 0 for nothing, else 1 with *color set. */
    int (*selectionColor)(void* document, OmbrelColor* color);
    int (*findResultsColor)(void* document, OmbrelColor* color);
    int (*findAllResultsColor)(void* document, OmbrelColor* color);
    void (*viewFinishedDrawing)(void* document);
    /* The view gives the document up: once, after webPlugInDestroy, or when the view ends. */
    void (*release)(void* document);
} ReaderDocumentInterface;

/* A document: interface null means nothing. */
typedef struct OmbrelReaderDocument {
    void* context;
    const ReaderDocumentInterface* interface;
} OmbrelReaderDocument;

/* The host's document class, exported by the host under OMBREL_DOCUMENT_CLASS_SYMBOL. A record
 * of another ABI version counts as no class. The arguments are valid during the call only. */
typedef struct OmbrelDocumentClass {
    uint32_t abiVersion;
    OmbrelReaderDocument (*createDocumentForAttributes)(const OmbrelPlugInArguments* arguments,
                                                        OmbrelView* view,
                                                        const ReaderViewInterface* viewInterface);
} OmbrelDocumentClass;

/* ---- The module's table ---- */

typedef struct OmbrelPluginTable {
    uint32_t abiVersion;
    uint32_t size; /* sizeof(OmbrelPluginTable) as the module was built */

    /* Creation: null only when the view cannot be made. The host holds one reference. */
    OmbrelView* (*plugInViewWithArguments)(const OmbrelPlugInArguments* arguments,
                                           const OmbrelHostServices* services);
    /* The host gives its reference up; the view ends once pending timers have fired. */
    void (*release)(OmbrelView* view);

    /* The web view's plug-in calls. */
    void (*webPlugInInitialize)(OmbrelView* view);
    void (*webPlugInStart)(OmbrelView* view);
    void (*webPlugInStop)(OmbrelView* view);
    void (*webPlugInDestroy)(OmbrelView* view);
    void (*webPlugInSetIsSelected)(OmbrelView* view, int selected);
    void* (*objectForWebScript)(OmbrelView* view);

    /* View hooks. */
    void (*viewDidHide)(OmbrelView* view);
    void (*viewDidUnhide)(OmbrelView* view);
    void (*setFrame)(OmbrelView* view, OmbrelRect frame);
    OmbrelRect (*frame)(OmbrelView* view);
    int (*isFlipped)(OmbrelView* view);
    int (*acceptsTouchEvents)(OmbrelView* view);
    /* Repaints dirty (view coordinates) into the host's target for the view. */
    void (*drawRect)(OmbrelView* view, OmbrelRect dirty, const OmbrelSurface* target);

    /* Redraw counter. */
    void (*incrimentNeedsRedraw)(OmbrelView* view);
    void (*decrimentNeedsRedraw)(OmbrelView* view);
    int (*needsRedraw)(OmbrelView* view);

    /* Input. */
    void (*mouseDown)(OmbrelView* view, const OmbrelEvent* event);
    void (*mouseUp)(OmbrelView* view, const OmbrelEvent* event);
    void (*mouseDragged)(OmbrelView* view, const OmbrelEvent* event);
    void (*rightMouseDown)(OmbrelView* view, const OmbrelEvent* event);
    void (*rightMouseUp)(OmbrelView* view, const OmbrelEvent* event);
    void (*keyDown)(OmbrelView* view, const OmbrelEvent* event);
    void (*scrollWheel)(OmbrelView* view, const OmbrelEvent* event);
    void (*swipeWithEvent)(OmbrelView* view, const OmbrelEvent* event);

    /* The interface the view hands its document. */
    const ReaderViewInterface* viewInterface;
} OmbrelPluginTable;

/* The module's one exported function: the table of abiVersion, or null for another version. */
typedef const OmbrelPluginTable* (*OmbrelPluginEntryFunction)(uint32_t abiVersion);
const OmbrelPluginTable* OmbrelPluginEntry(uint32_t abiVersion);

#ifdef __cplusplus
}
#endif

#endif
