// The driving test Corvina's stack: the library folder its test names (CORVINA_TEST_LIBRARY)
// and the indexer's database copy in its data folder.
#include <cstdlib>

#include "CorvinaAppDelegate.h"
#include "LibraryFolderStack.h"
#include "VeskU_Folders.h"

void Corvina::InstallIndexingStack() {
    static LibraryFolderStack stack(
        [] {
            const char* folder = std::getenv("CORVINA_TEST_LIBRARY");
            return std::string(folder ? folder : "");
        },
        VeskU_GetApplicationDataFolderPath(true) + "RezaVadiz_ForIndexing.db");
    QzIndexer::SetIndexingStack(&stack);
}
