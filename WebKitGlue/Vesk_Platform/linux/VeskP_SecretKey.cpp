/*
 * Makes, stores and fetches the one key of the secure values. VeskP_LoadSecretKey makes the config
 * folder, takes an exclusive file lock and then lets the key file decide: the file holds the key
 * itself, points to the Secret Service, is unusable, or does not exist yet. Only a file that does
 * not exist leads to a new key; every other trouble is returned as an error, since a second key
 * could not read what the first one wrote. Buffers that held the key are wiped where the code is
 * done with them.
 */
#include "VeskP_SecretKey.h"

#include <errno.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Crypto.h"
#include "Logger.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

namespace {

const char kFileName[] = "secure-values.key";
const char kLockName[] = "secure-values.lock";
const char kKeyLine[] = "key ";
const char kServiceLine[] = "secret-service";
const char kServiceName[] = "org.freedesktop.secrets";
// A key line is under 60 bytes; anything much larger is not ours.
const size_t kMaxFileBytes = 256;

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Builds the error, logs it and returns it. The caller passes its own file and line so that the
// log points at the check that failed and not at this helper.
ReturnCode refused(const std::string& why, const char* file, int line) {
    ReturnCode rc(kReturnCode_CryptoProviderException, file, line);
    rc.m_info = why;
    rc.Log("Platform", QZUtil::kLogLevel_Error);
    return rc;
}

// A relative XDG_CONFIG_HOME is ignored like an unset one, so the key's place does not depend on
// the working directory.
std::string configFolder() {
    const char* config = ::getenv("XDG_CONFIG_HOME");
    std::string base =
        config && config[0] == '/' ? std::string(config) : VeskP_HomeFolder() + "/.config";
    return base + "/" + g_strCompanyName;
}

// mkdir -p with the user's access only for what it makes.
bool makeFolder(const std::string& path) {
    // Makes each prefix in turn: for "/home/u/.config" that is "/home", "/home/u" and then the
    // whole path. Starting at 1 skips the leading slash, which would give an empty first part.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    // EEXIST also comes back for a plain file of that name, so the final path is checked to be a
    // folder.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Describes the stored item to libsecret: one string attribute, "purpose". With SECRET_SCHEMA_NONE
// the schema's name is matched in lookups as well, so changing the name or the attribute would
// hide keys already stored.
const SecretSchema* schema() {
    static const SecretSchema* made = [] {
        static SecretSchema s;
        // libsecret reads the attributes up to the first one without a name; the zeroed rest of
        // the array is that end mark.
        std::memset(&s, 0, sizeof s);
        s.name = QZ_BUNDLE_ID_PREFIX ".SecureValues";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "purpose";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return &s;
    }();
    return made;
}

const char kPurpose[] = "secure-values";

std::string encodeKey(const std::string& key) {
    QZUtil::Base64JavaCryptoBytes base64;
    return base64.Encrypt(std::vector<unsigned char>(key.begin(), key.end()));
}

// Sets key only when the text decodes to exactly kVeskP_SecretKeyBytes bytes; otherwise the
// caller's string stays as it was. The decoded copy is wiped in both cases.
bool decodeKey(const std::string& text, std::string& key) {
    QZUtil::Base64JavaCryptoBytes base64;
    std::vector<unsigned char> bytes = base64.Decrypt(text);
    bool good = bytes.size() == kVeskP_SecretKeyBytes;
    if (good) {
        key.assign(bytes.begin(), bytes.end());
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return good;
}

ReturnCode lookUpInService(std::string& key) {
    GError* error = nullptr;
    // The attribute list is variadic and ends at a null pointer; the cast makes sure that a
    // pointer is passed.
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "purpose", kPurpose,
                                               static_cast<const char*>(nullptr));
    if (error) {
        std::string why = std::string("the Secret Service did not answer: ") + error->message;
        g_error_free(error);
        return refused(why, __FILE__, __LINE__);
    }
    // No error and no password means that the service works but has no such item. This is an error
    // here, because the file said that the key was stored there.
    if (!found) {
        return refused("the Secret Service holds no key of the secure values", __FILE__, __LINE__);
    }
    bool good = decodeKey(found, key);
    secret_password_free(found);
    return good ? ok() : refused("the Secret Service's key is malformed", __FILE__, __LINE__);
}

// Returns false when the service refuses, which the caller takes as the signal to put the key into
// the file. An item with the same attributes is replaced.
bool storeInService(const std::string& key) {
    std::string text = encodeKey(key);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Key of the reader's secure values", text.c_str(),
        nullptr, &error, "purpose", kPurpose, static_cast<const char*>(nullptr));
    // Wiped before the result is looked at, so that the success and the failure path both leave no
    // encoded key in this string.
    OPENSSL_cleanse(&text[0], text.size());
    if (error) {
        QZ_LOG("Platform", QZUtil::kLogLevel_Warn,
               "the Secret Service refused the key (%s); it goes into the file", error->message);
        g_error_free(error);
        return false;
    }
    return stored;
}

enum class Found { None, Key, InService, Bad };

// Reads the file: a key, the note that the key is in the Secret Service, nothing, or a file
// that cannot be trusted (why says what).
Found readFile(const std::string& path, std::string& key, std::string& why) {
    // With O_NOFOLLOW a symbolic link in the file's place makes the open fail, and the file counts
    // as Bad.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that does not exist counts as None. Treating, say, a permission error the
        // same way would make a new key over an existing one.
        if (errno == ENOENT) {
            return Found::None;
        }
        why = path + " cannot be read: " + std::strerror(errno);
        return Found::Bad;
    }
    struct stat st;
    // Checks the opened descriptor and not the path, so the file examined is the very one read
    // below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        why = path + " is not a small regular file of this user";
        return Found::Bad;
    }
    // Any permission bit for group or others is taken away and logged; the key is still used.
    if (st.st_mode & 077) {
        QZ_LOG("Platform", QZUtil::kLogLevel_Warn, "%s was readable by others; now 0600",
               path.c_str());
        ::fchmod(fd, 0600);
    }
    char buffer[kMaxFileBytes + 1];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_cleanse(buffer, sizeof buffer);
    // Line ends are dropped, so "secret-service\n" and "secret-service\r\n" both match the bare
    // word.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    Found found = Found::Bad;
    if (text == kServiceLine) {
        found = Found::InService;
    } else if (text.compare(0, std::strlen(kKeyLine), kKeyLine) == 0 &&
               decodeKey(text.substr(std::strlen(kKeyLine)), key)) {
        found = Found::Key;
    } else {
        why = path + " holds no key";
    }
    OPENSSL_cleanse(&text[0], text.size());
    return found;
}

// Writes the whole file under a temporary name, then gives it its name.
bool writeFile(const std::string& path, const std::string& content) {
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces the name in one step: a reader sees the old file or the whole new one.
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(&temporary[0], O_CLOEXEC);  // 0600
    if (fd < 0) {
        return false;
    }
    // A short write counts as a failure. The fsync comes before the rename so that the final name
    // does not get to refer to data that never reached the disk.
    bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
        ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even when the write has failed.
    written = ::close(fd) == 0 && written;
    written = written && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

// Asked only when a new key is made; a key already recorded in the Secret Service is still fetched
// from there.
bool forcedToFile() {
    const char* store = ::getenv("QZ_SECRET_STORE");
    return store && std::strcmp(store, "file") == 0;
}

}  // namespace

std::string VeskP_SecretKeyFilePath() {
    return configFolder() + "/" + kFileName;
}

bool VeskP_SecretServiceAnswers() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return false;
    }
    // In microseconds, so two seconds: a bus that hangs must not hold up the caller for the
    // default timeout.
    sd_bus_set_method_call_timeout(bus, 2 * 1000 * 1000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    // A failed call leaves owned at 0, and an unreadable reply sets it back to 0, so any trouble
    // reads as "no service".
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           kServiceName) >= 0 &&
        sd_bus_message_read(reply, "b", &owned) < 0) {
        owned = 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return owned != 0;
}

// On failure key is left untouched. The caller may block here while another process holds the lock
// or while the Secret Service is at work.
ReturnCode VeskP_LoadSecretKey(std::string& key, std::string* where) {
    std::string folder = configFolder();
    std::string path = folder + "/" + kFileName;
    // Comes before the lock, because the lock file lies in this folder.
    if (!makeFolder(folder)) {
        return refused("cannot make " + folder + ": " + std::strerror(errno), __FILE__, __LINE__);
    }
    // One maker at a time: a second process waits and then finds the first one's key.
    std::string lockPath = folder + "/" + kLockName;
    // The lock has a file of its own because writeFile replaces the key file by a rename; a lock
    // on the key file would stay with the replaced one.
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) {
            ::close(lock);
        }
        return refused("cannot lock " + lockPath + ": " + std::strerror(errno), __FILE__, __LINE__);
    }
    std::string why;
    ReturnCode result = ok();
    switch (readFile(path, key, why)) {
        case Found::Key:
            if (where) {
                *where = "file";
            }
            break;
        case Found::InService:
            result = VeskP_SecretServiceAnswers()
                         ? lookUpInService(key)
                         : refused("the key is in the Secret Service, which does not answer",
                                   __FILE__, __LINE__);
            if (where) {
                *where = "secret-service";
            }
            break;
        // The file is left as it is and no new key is made, so values written under the old key
        // are not cut off from it.
        case Found::Bad:
            result = refused(why, __FILE__, __LINE__);
            break;
        case Found::None: {
            std::string made(kVeskP_SecretKeyBytes, '\0');
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&made[0]),
                           static_cast<int>(made.size())) != 1) {
                result = refused("no random bytes for a key", __FILE__, __LINE__);
                break;
            }
            // Tested from left to right: the environment can rule the service out, and the store
            // is tried only when the service answers. A refused store falls back to the file.
            bool inService =
                !forcedToFile() && VeskP_SecretServiceAnswers() && storeInService(made);
            std::string content =
                inService ? std::string(kServiceLine) + "\n" : kKeyLine + encodeKey(made) + "\n";
            // The key is handed out only once the file is in place. Otherwise the next start would
            // find no file and make a different key.
            if (!writeFile(path, content)) {
                result = refused("cannot write " + path + ": " + std::strerror(errno), __FILE__,
                                 __LINE__);
            } else {
                key = made;
                if (where) {
                    *where = inService ? "secret-service" : "file";
                }
                QZ_LOG("Platform", QZUtil::kLogLevel_Info, "made the key of the secure values (%s)",
                       inService ? "in the Secret Service" : path.c_str());
            }
            OPENSSL_cleanse(&made[0], made.size());
            OPENSSL_cleanse(&content[0], content.size());
            break;
        }
    }
    ::close(lock);  // also releases the lock
    return result;
}
