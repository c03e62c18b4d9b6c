// The document kit's network provider: one libcurl stream per request, or, for a GET while the
// cloud client's transport is installed, a ranged, resumable download through it.
#pragma once

#include "Kit.h"

class VeskP_CurlNetProvider : public dpnet::NetProvider {
  public:
    // verbose: every stream prints its creation, header lines and data to standard output.
    explicit VeskP_CurlNetProvider(bool verbose) : m_verbose(verbose) {}

    dpio::Stream* open(const dp::String& method, const dp::String& url, dpio::StreamClient* client,
                       unsigned int capabilities, dpio::Stream* body) override;

  private:
    bool m_verbose;
};

// The process's provider, made on first use with its data print off.
VeskP_CurlNetProvider* VeskP_GetRmsdkNetProvider();
