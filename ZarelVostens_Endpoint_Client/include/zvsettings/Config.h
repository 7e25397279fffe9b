// The values the settings window edits.
#pragma once

namespace zvsettings {

struct Config {
    struct Log {
        static constexpr const char* kEnableKey = "enable";  // key in the file's table "log"
        bool enable = false;
        bool operator==(const Log& other) const { return enable == other.enable; }
        bool operator!=(const Log& other) const { return !(*this == other); }
    };
    static constexpr const char* kLogKey = "log";  // table of the file
    Log log;
    bool operator==(const Config& other) const { return log == other.log; }
    bool operator!=(const Config& other) const { return !(*this == other); }
};

}  // namespace zvsettings
