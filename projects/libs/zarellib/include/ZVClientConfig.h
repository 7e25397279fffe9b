// The shared configuration file: its place under HOME, the reader of the host plug-ins
// and the one writer every configuration change goes through.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qlibLOG.h"
#include "qlib_types.h"

// Configuration record of the host plug-ins.
struct _ZV_CLIENT_CONFIG {
    qlib_dword bLogEnable = FALSE;
    std::string strLogLevel = "CRUCIAL";
    QLOGDoc pLog = nullptr;
};

namespace zvlib {

// Folder of the configuration file under the home folder, and the file's name.
extern const char* const kClientConfigFolder;  // "Library/Application Support/.../Endpoint Client/"
extern const char* const kClientConfigName;    // "zvclient.conf"
extern const char* const kUserPluginFolder;    // kClientConfigFolder + "Plugins/"

// HOME, a "/" unless it ends with one, then the relative path. Empty when HOME is unset
// or empty; then a "FAIL: " line goes to doc.
std::string HomeRelativePath(const char* relative, QLOGDoc doc = nullptr);

// Full path of the configuration file; empty when HOME is not set.
std::string ClientConfigFile(QLOGDoc doc = nullptr);

// What ReadConfig found, for hosts that report it in their own log.
enum class ConfigReadState { Read, NoHome, Missing, Invalid };
struct ConfigReadReport {
    ConfigReadState state = ConfigReadState::Missing;
    std::string path;
    std::string error;  // the parser's description for Invalid
};

// The log settings; defaults when the file is missing, unparsable or HOME is unset.
std::shared_ptr<_ZV_CLIENT_CONFIG> ReadConfig(ConfigReadReport* report = nullptr);

// Parses the file and returns every string value of one table. False (with the line
// "WARN: Configuration file invalid or empty: %s") when the file is missing or does not
// parse; true with no values when the table is absent.
bool ReadConfigStrings(QLOGDoc doc, const std::string& path, const std::string& table,
                       std::map<std::string, std::string>& values);

enum class ConfigWrite {
    Insert,   // an existing key keeps its value
    Replace,  // the key takes the new value
};

// Re-reads and parses the file, sets one string key in one table (creating the table),
// keeps every other table and key, formats with the TOML formatter (flags 0x7FC, four-space
// indent) and replaces the file through a temporary file in the same folder. A missing or
// unparsable file is left as it is and the result is false.
bool ConfigSetString(QLOGDoc doc, const std::string& path, const std::string& table, const std::string& key,
                     const std::string& value, ConfigWrite mode);

// Re-reads and parses the file and removes from one table each key of entries whose value is
// still the string given with it; the file is written as ConfigSetString writes it, and only
// when a key went. removed: the keys removed. False when the file is missing, does not parse
// or cannot be written.
bool ConfigRemoveStrings(QLOGDoc doc, const std::string& path, const std::string& table,
                         const std::map<std::string, std::string>& entries, std::vector<std::string>* removed);

}  // namespace zvlib
