// The library's steps that the reader's start-up runs (declared apart so that start-up needs
// no more of the library services).
#pragma once

#include <string>

// Adds the HTML folder's user guide once per application version, replacing an older one.
void SideloadUserGuide();
// The books of the old address's folders move to the current user's, and the products find
// them there.
void MoveUserContentFromOldDirectory(const std::string& oldEmail);
