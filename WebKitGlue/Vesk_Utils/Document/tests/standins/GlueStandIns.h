// Stand-ins for the application services the glue calls, for the glue's tests: they behave as
// the services are specified and record what the tests look at.
#pragma once

#include <string>

namespace gluestandins {

// Times VeskU_CopyDbAndLaunchIndexerApp was called.
int IndexerLaunches();
// The book file of an EAN's product, as the library would answer it; empty: no library item.
void SetAssetPath(const std::string& ean, const std::string& path);
std::string AssetPath(const std::string& ean);
void ClearAssetPaths();
// Forgets the recorded calls and the asset paths.
void Reset();

}  // namespace gluestandins
