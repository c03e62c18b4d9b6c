// The host side of loading the plug-in: its bundle's Info.plist names the module and its entry,
// the module is loaded with dlopen(RTLD_NOW | RTLD_LOCAL) and asked for the table of this
// interface version. Hosts link this (it uses the platform layer's bundles); the module does not.
#pragma once

#include <string>

#include "OmbrelPlugin.h"

namespace ombrel {

struct LoadedModule {
    std::string bundle;  // the Ombrel.plugin folder
    std::string path;    // the module file
    void* handle = nullptr;
    OmbrelPluginEntryFunction entry = nullptr;
    const OmbrelPluginTable* table = nullptr;  // null: not loaded, error says why
    std::string error;
};

// Loads the module of the bundle; the module stays loaded for the life of the process.
LoadedModule loadModule(const std::string& bundlePath);

}  // namespace ombrel
