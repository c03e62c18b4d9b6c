/*
 * Expands one definition list twice with different macros, first into the string constants and
 * then into a table that pairs each constant's spelled name with its address, so an entry added to
 * the list reaches both.
 */
#include "VeskU_GlueNames.h"

#include "NoteParams.h"

#define GLUE_PROPERTY(name, value) const std::string name = value;
#define GLUE_PROPERTY_COPY(name, field) const std::string name = field;
#define GLUE_NAME(name, value) const std::string name = value;
#include "VeskU_GlueNames.def"
#undef GLUE_PROPERTY
#undef GLUE_PROPERTY_COPY
#undef GLUE_NAME

const std::vector<VeskU_GlueName>& VeskU_GlueNames() {
    static const std::vector<VeskU_GlueName> names = {
#define GLUE_PROPERTY(name, value) {#name, &name, true},
#define GLUE_PROPERTY_COPY(name, field) {#name, &name, true},
#define GLUE_NAME(name, value) {#name, &name, false},
#include "VeskU_GlueNames.def"
#undef GLUE_PROPERTY
#undef GLUE_PROPERTY_COPY
#undef GLUE_NAME
    };
    return names;
}
