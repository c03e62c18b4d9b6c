/* The interface header is plain C: hosts written in C include it as it stands. */
#include "OmbrelPlugin.h"

int ombreltest_header_is_c(const OmbrelPluginTable* table);
int ombreltest_header_is_c(const OmbrelPluginTable* table) {
    OmbrelHighlightBox box = {{0, 0, 1, 1}, {1.0f, 0.0f, 0.0f, 1.0f}, 1, 0};
    return table && table->abiVersion == OMBREL_ABI_VERSION && box.hasColor;
}
