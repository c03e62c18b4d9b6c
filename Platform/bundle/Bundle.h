// Application bundles: a folder "<Name>.app" holding Contents/Info.plist (an XML property list),
// the program in Contents/bin/<CFBundleExecutable> and its resources in Contents/Resources.
#pragma once

#include <memory>
#include <string>

#include "PropertyList.h"
#include "ReturnCode.h"

namespace QZPlatform {

class Bundle {
  public:
    // Reads the bundle at the path (a trailing slash is dropped). Fails without a readable
    // Info.plist whose root is a dictionary.
    static ReturnCode open(const std::string& path, Bundle& out);

    // The bundle of this process: the one whose Contents/bin holds /proc/self/exe, else the one
    // the environment variable QZ_MAIN_BUNDLE names; null when neither is a bundle. Read once.
    static const Bundle* main();
    // Forgets the main bundle so that the next main() looks again (tests).
    static void reloadMain();

    // "<B>.app" when the path names a file directly inside "<B>.app/Contents/bin/", else empty.
    static std::string bundlePathOfExecutable(const std::string& executable);

    const std::string& path() const { return m_path; }
    const PlistValue& info() const { return m_info; }
    std::string infoString(const std::string& key) const { return m_info.stringFor(key); }
    std::string identifier() const { return infoString("CFBundleIdentifier"); }
    std::string name() const { return infoString("CFBundleName"); }
    // Contents/bin/<CFBundleExecutable>; empty when the key is missing or not a plain name.
    std::string executablePath() const;
    std::string resourcesPath() const { return m_path + "/Contents/Resources"; }
    // Contents/Resources/<name>.<extension> (no dot with an empty extension) when it exists.
    std::string pathForResource(const std::string& name, const std::string& extension) const;

  private:
    std::string m_path;
    PlistValue m_info;
};

}  // namespace QZPlatform
