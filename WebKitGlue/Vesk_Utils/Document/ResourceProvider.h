// The kit's resource provider of the process: start-up installs a new one, shutdown deletes it.
// It serves no resource yet; the reader glue gives it the bundle's fonts, dictionaries and files.
#pragma once

#include "Kit.h"

class ResourceProvider : public dpres::ResourceProvider {
  public:
    ResourceProvider() = default;
    // Null: nothing is served.
    dpio::Stream* getResourceStream(const dp::String& url, unsigned int capabilities) override;
};
