// The settings store: finds, creates, loads and saves the shared configuration file.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "zvsettings/Config.h"
#include "zvsettings/Reactive.h"
#include "zvsettings/TaskQueue.h"

namespace zvsettings {

// Where the store's messages go, one line a call; safe from any thread.
using LineSink = std::function<void(const std::string&)>;
LineSink StdoutSink();

// "[log]\nenable = false", written when the file is missing.
extern const char kDefaultConfigText[];
// Path of the file below the Application Support folder.
extern const char kConfigRelativePath[];

class ConfigData : public std::enable_shared_from_this<ConfigData> {
public:
    // What queued work needs besides the store, which it holds only weakly.
    struct Context {
        std::shared_ptr<TaskQueue> mainQueue;
        std::shared_ptr<TaskQueue> fileQueue;
        LineSink out;
    };

    static std::shared_ptr<ConfigData> create(std::shared_ptr<TaskQueue> mainQueue,
                                              std::shared_ptr<TaskQueue> fileQueue, LineSink out);
    ConfigData(const ConfigData&) = delete;
    ConfigData& operator=(const ConfigData&) = delete;

    // The table of the last successful load; main thread only.
    toml::table toml;
    // What the window shows and edits; main thread only.
    Observable<Config> config;

    // "$HOME/Library/Application Support", or nothing when HOME is unset or empty.
    static std::optional<std::string> supportDirectory();
    static std::string configFilePath(const std::string& supportDir);

    // Main thread: starts loading the file on the file queue.
    void load();
    // Main thread: queues a write of the current log.enable.
    void save();

    // File queue: creates the file when missing, reads and parses it, hands the table to the main queue.
    static void readConfigFile(const Context& ctx, std::weak_ptr<ConfigData> store);
    // Main thread: takes log.enable from a parsed table.
    static void applyConfigTable(const Context& ctx, std::weak_ptr<ConfigData> store, toml::table table);
    // File queue: writes log.enable into the file, keeping everything else in it.
    static void writeConfigFile(const Context& ctx, std::weak_ptr<ConfigData> store, bool enable);

private:
    explicit ConfigData(Context ctx) : m_ctx(std::move(ctx)) {}
    Context m_ctx;
};

}  // namespace zvsettings
