#include "VeskU_LibraryUpkeep.h"

void SideloadUserGuide() {}

void MoveUserContentFromOldDirectory(const std::string& /*oldEmail*/) {}
