// What a document reads of its product in the library.
#pragma once

#include <string>

// The path of the book file of the EAN's product ("AssetPath" of its library item); empty when
// the library has no item for it.
std::string VeskU_AssetPathOfProduct(const std::string& ean);
