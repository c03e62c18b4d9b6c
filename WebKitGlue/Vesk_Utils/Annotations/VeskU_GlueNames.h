// The constant names of the glue's interface to the host: properties, object classes,
// exclusive threads and events. A property's value is the words after OBJECT_PROPERTY_NAME_ (or
// OBJECT_PROPERTY_) in lower camel case, but for a few; those that name a stored field are
// copies of the library's field names.
#pragma once

#include <string>
#include <vector>

#define GLUE_PROPERTY(name, value) extern const std::string name;
#define GLUE_PROPERTY_COPY(name, field) extern const std::string name;
#define GLUE_NAME(name, value) extern const std::string name;
#include "VeskU_GlueNames.def"
#undef GLUE_PROPERTY
#undef GLUE_PROPERTY_COPY
#undef GLUE_NAME

struct VeskU_GlueName {
    const char* constant;
    const std::string* value;
    bool property;
};
// Every constant with its name, in the order they are defined.
const std::vector<VeskU_GlueName>& VeskU_GlueNames();
