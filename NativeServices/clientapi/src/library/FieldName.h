// Field-name constants: immutable texts, one per name, readable from any unit's static
// initialisers (inline variables are initialised before anything defined after them in a unit
// that includes them).
#pragma once

#include <string>

// A constant whose text is its own name.
#define QZ_FIELD_NAME(name) inline const std::string name = #name
