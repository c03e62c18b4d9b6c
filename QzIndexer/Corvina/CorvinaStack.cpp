// Corvina's own stack: the application services on the indexer's copy of the library database,
// also in the book workers it starts.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "BookWorkers.h"
#include "CorvinaAppDelegate.h"
#include "ServicesStack.h"

namespace {

// This program, for its book workers.
std::string ownProgram() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
}

}  // namespace

void Corvina::InstallIndexingStack() {
    static ServicesStack stack(ownProgram());
    QzIndexer::SetIndexingStack(&stack);
}

int Corvina::RunIfBookWorker(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "--book-worker") {
        return -1;
    }
    static ServicesStack stack;
    QzIndexer::SetIndexingStack(&stack);
    return RunBookWorker(std::atoi(argv[2]), std::atoi(argv[3]), stack);
}
