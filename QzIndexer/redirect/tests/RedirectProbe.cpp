// Redirects its streams with the form its first argument names, then writes a line to each.
// Exit status 3: the updater's form answered no handle.
#include <stdio.h>
#include <string.h>

#include "QzRedirect.h"

int main(int argc, char** argv) {
    const char* form = argc > 1 ? argv[1] : "";
    QzRedirect::LogFileHandle* handle = nullptr;
    if (strcmp(form, "indexer") == 0) {
        QzIndexer::redirectErrOut(argc, argv);
    } else if (strcmp(form, "updater") == 0) {
        handle = Farrow::redirectErrOut(argc, argv);
    } else if (strcmp(form, "router") == 0) {
        Quillon::redirectErrOut(argc, argv);
    } else {
        return 2;
    }
    printf("to standard output\n");
    fflush(stdout);
    fprintf(stderr, "to standard error\n");
    QzRedirect::AppLog("probe %s done", form);
    if (strcmp(form, "updater") == 0) {
        if (!handle) {
            return 3;
        }
        QzRedirect::SynchronizeAndClose(handle);
    }
    return 0;
}
