// The sideloaded library's steps that the reader's start-up runs. Empty until the sideloaded
// library and its upkeep are built.
#pragma once

#include <string>

// Adds the bundle's user guide to the library when this version has not yet done so.
void SideloadUserGuide();
// Moves the user's books from the library folder of a previous e-mail address to the current one.
void MoveUserContentFromOldDirectory(const std::string& oldEmail);
