// Corvina's own stack: the signed-in user's library folder and the indexer's database copy.
#include "CorvinaAppDelegate.h"
#include "LibraryFolderStack.h"
#include "VeskU_Folders.h"

void Corvina::InstallIndexingStack() {
    static LibraryFolderStack stack(
        [] { return VeskU_GetUserLibraryFolderPath(std::string()); },
        VeskU_GetApplicationDataFolderPath(true) + "RezaVadiz_ForIndexing.db");
    QzIndexer::SetIndexingStack(&stack);
}
