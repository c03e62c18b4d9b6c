#include "VeskU_LibraryUpkeep.h"

#include "VeskU_GlueServices.h"

void SideloadUserGuide() {}

void MoveUserContentFromOldDirectory(const std::string& /*oldEmail*/) {}

// Nothing marks a book's notes for synchronising yet.
void VeskU_SetDirtyEAN(const std::string& /*ean*/) {}
