/*
 * Answers each of the kit's resource requests with no stream.
 */
#include "ResourceProvider.h"

dpio::Stream* ResourceProvider::getResourceStream(const dp::String& /*url*/,
                                                  unsigned int /*capabilities*/) {
    return nullptr;
}
