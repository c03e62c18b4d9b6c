// Stand-ins for the application services the glue's tests cannot run for real (the indexer's
// restart needs a running client and starts a program) or that are still to come: they behave
// as the services are specified and record what the tests look at.
#pragma once

#include <string>

namespace gluestandins {

// Times VeskU_CopyDbAndLaunchIndexerApp and VeskU_SetDirtyEAN were called.
int IndexerLaunches();
int DirtyEanCalls();
// Forgets the recorded calls.
void Reset();

}  // namespace gluestandins
