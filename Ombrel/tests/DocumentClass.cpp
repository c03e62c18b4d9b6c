// The document class this test program exports, found by the module by name. Not const, so
// that a test can present it under another interface version.
#include "RecordingDocument.h"

extern "C" {
OmbrelDocumentClass WkglQzReaderDocumentWrapper = {OMBREL_ABI_VERSION,
                                                   &ombreltest::CreateRecordingDocument};
}
