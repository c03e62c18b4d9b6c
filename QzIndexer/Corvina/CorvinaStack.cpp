// Corvina's own stack: the application services on the indexer's copy of the library database.
#include "CorvinaAppDelegate.h"
#include "ServicesStack.h"

void Corvina::InstallIndexingStack() {
    static ServicesStack stack;
    QzIndexer::SetIndexingStack(&stack);
}
