/*
 * Creates a new CurlStream for each request and ignores the capabilities argument. The shared
 * provider is created once and never deleted, so its pointer stays valid.
 */
#include "VeskP_CurlNetProvider.h"

#include "CurlStream.h"

dpio::Stream* VeskP_CurlNetProvider::open(const dp::String& method, const dp::String& url,
                                          dpio::StreamClient* client, unsigned int,
                                          dpio::Stream* body) {
    return new CurlStream(method, url, client, body, m_verbose);
}

VeskP_CurlNetProvider* VeskP_GetRmsdkNetProvider() {
    static VeskP_CurlNetProvider* provider = new VeskP_CurlNetProvider(false);
    return provider;
}
