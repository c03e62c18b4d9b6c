// The reader's answers to the calls the native stack makes in the program that hosts it.
#include "IndexerStatus.h"
#include "TessalyIndex.h"

void VeskUI_OnIndexerStatus(IndexerStatus status, const char* param) {
    Tessaly::OnIndexerStatus(status, param);
}
