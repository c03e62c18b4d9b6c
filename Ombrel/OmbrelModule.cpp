/*
 * Turns a plug-in bundle into a usable function table, going from Info.plist to executable to
 * entry function, and returns at the first failure with error set and table still null.
 */
#include "OmbrelModule.h"

#include <dlfcn.h>

#include "Bundle.h"

namespace ombrel {

LoadedModule loadModule(const std::string& bundlePath) {
    LoadedModule m;
    m.bundle = bundlePath;
    QZPlatform::Bundle bundle;
    ReturnCode rc = QZPlatform::Bundle::open(bundlePath, bundle);
    if (rc.failed()) {
        m.error = "no bundle: " + rc.GetMessage();
        return m;
    }
    const std::string executable = bundle.infoString("CFBundleExecutable");
    const std::string entry = bundle.infoString("OmbrelPluginEntrySymbol");
    // The name is appended to Contents/lib below, so a slash or ".." would lead out of that
    // folder. Checking the version here refuses a mismatch before dlopen runs any of the module's
    // code.
    if (executable.empty() || executable.find('/') != std::string::npos || executable == ".." ||
        entry.empty() ||
        bundle.info()["OmbrelPluginABIVersion"].asInteger() != OMBREL_ABI_VERSION) {
        m.error = "Info.plist names no module of this interface version";
        return m;
    }
    m.path = bundle.path() + "/Contents/lib/" + executable;
    m.handle = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
        // dlerror may answer null, which a std::string must not be assigned from.
        const char* why = dlerror();
        m.error = why ? why : "dlopen failed";
        return m;
    }
    m.entry = reinterpret_cast<OmbrelPluginEntryFunction>(dlsym(m.handle, entry.c_str()));
    if (!m.entry) {
        m.error = "no entry " + entry;
        return m;
    }
    m.table = m.entry(OMBREL_ABI_VERSION);
    // handle and entry are already set on this path, so only table tells whether loading
    // succeeded.
    if (!m.table)
        m.error = "no table for this version";
    return m;
}

}  // namespace ombrel
