// The document glue's resource provider for the start-up, which installs it, without the glue's
// headers (the services are built apart from the glue).
#pragma once

#include "Kit.h"

// A new provider serving the kit's data: and res:/// requests; the caller owns it.
dpres::ResourceProvider* VeskU_NewResourceProvider();
