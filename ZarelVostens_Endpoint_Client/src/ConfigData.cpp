/*
 * Carries one switch between a TOML file below HOME and an observable Config. A load passes from
 * the main thread to the file queue, which creates, reads and parses the file, then posts the
 * table back to the main queue to be applied. Applying a value that differs notifies the
 * observers, so a load can itself lead to a save. A save takes the switch value at once and merges
 * it into a fresh read of the file on the file queue. Queued steps hold the store weakly, so
 * pending work does not keep it alive.
 */
#include "zvsettings/ConfigData.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <utility>

#include <utf8.h>

#include "FileIO.h"

namespace zvsettings {

const char kDefaultConfigText[] = "[log]\nenable = false";
const char kConfigRelativePath[] = "Quorvane/ZarelVostens/Endpoint Client/zvclient.conf";

namespace {

const char kNoFolder[] = "Can't find documents directory.";
const char kCannotDecode[] = "Can't decode saved config data.";

// Format flags of the writer: literal, multi-line and Unicode strings, binary, octal and
// hexadecimal integers, indented sub-tables and array elements (0x7EC).
constexpr toml::format_flags kWriteFlags =
    toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings |
    toml::format_flags::allow_unicode_strings | toml::format_flags::allow_binary_integers |
    toml::format_flags::allow_octal_integers | toml::format_flags::allow_hexadecimal_integers |
    toml::format_flags::indent_sub_tables | toml::format_flags::indent_array_elements;
// Stops the build if the library's flag values ever add up differently.
static_assert(static_cast<unsigned>(kWriteFlags) == 0x7EC, "writer format flags");

// Reads the file as UTF-8 text; false when it cannot be read.
bool ReadText(const std::string& path, std::string& text) {
    // On invalid UTF-8 the result is false although text has already been filled.
    return fileio::ReadWholeFile(path, text) && utf8::is_valid(text.begin(), text.end());
}

std::optional<toml::table> Parse(const std::string& text, const std::string& path) {
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

// visit calls the lambda with the node's concrete type, so a boolean prints as false and a missing
// node as "none".
std::string Describe(const toml::node* node) {
    if (!node)
        return "none";
    std::ostringstream os;
    node->visit([&os](const auto& n) { os << n; });
    return os.str();
}

// Each lookup on a missing key or a non-table gives an empty view, so "log = 1" ends in null
// instead of an error.
const toml::node* EnableNode(const toml::table& table) {
    return table[Config::kLogKey][Config::Log::kEnableKey].node();
}

}  // namespace

LineSink StdoutSink() {
    // One mutex serves every sink returned here, so lines from different threads do not mix.
    static std::mutex mutex;
    return [](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        std::cout << line << std::endl;
    };
}

std::shared_ptr<ConfigData> ConfigData::create(std::shared_ptr<TaskQueue> mainQueue,
                                               std::shared_ptr<TaskQueue> fileQueue, LineSink out) {
    // The constructor is private, which rules out make_shared. The shared_ptr must exist before
    // load or save, since both call weak_from_this.
    return std::shared_ptr<ConfigData>(
        new ConfigData(Context{std::move(mainQueue), std::move(fileQueue), std::move(out)}));
}

std::optional<std::string> ConfigData::supportDirectory() {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::nullopt;
    std::string dir = home;
    // Avoids a double slash: "/home/u/" and "/home/u" give the same folder.
    if (dir.back() != '/')
        dir += '/';
    return dir + "Library/Application Support";
}

std::string ConfigData::configFilePath(const std::string& supportDir) {
    return supportDir + "/" + kConfigRelativePath;
}

void ConfigData::load() {
    m_ctx.out("hello world");
    const auto dir = supportDirectory();
    if (!dir) {
        m_ctx.out(kNoFolder);
        return;
    }
    m_ctx.out(fileio::FileUrl(configFilePath(*dir)));
    // The task gets its own copy of the context, so it can still print and post after the store is
    // gone.
    Context ctx = m_ctx;
    std::weak_ptr<ConfigData> weak = weak_from_this();
    m_ctx.fileQueue->post([ctx, weak] { readConfigFile(ctx, weak); });
}

void ConfigData::readConfigFile(const Context& ctx, std::weak_ptr<ConfigData> store) {
    const auto dir = supportDirectory();
    if (!dir) {
        ctx.out(kNoFolder);
        return;
    }
    const std::string path = configFilePath(*dir);
    if (fileio::Probe(path) == fileio::Presence::Missing) {
        ctx.out("Creating default conf file");
        ctx.out(path);
        fileio::CreateFolders(path.substr(0, path.find_last_of('/')));
        fileio::CreateFileExclusively(path, kDefaultConfigText);  // a failure shows in the read
    }
    std::string text;
    // A failed read or invalid UTF-8 ends the load without a message; only a TOML error prints
    // one.
    if (!ReadText(path, text))
        return;
    ctx.out(text);
    auto table = Parse(text, path);
    if (!table) {
        ctx.out(kCannotDecode);
        return;
    }
    // Copies of the task share this one table. Moving out of it is fine because the task runs
    // once.
    auto shared = std::make_shared<toml::table>(std::move(*table));
    ctx.mainQueue->post([ctx, store, shared] { applyConfigTable(ctx, store, std::move(*shared)); });
}

void ConfigData::applyConfigTable(const Context& ctx, std::weak_ptr<ConfigData> store, toml::table table) {
    ctx.out("init");
    const toml::node* enable = EnableNode(table);
    ctx.out(std::string("enable: ") + Describe(enable));
    // as_boolean does not convert: 1 and "true" both give null and leave the switch as it is.
    const toml::value<bool>* flag = enable ? enable->as_boolean() : nullptr;
    ctx.out(std::string("enable as boolean: ") + (flag ? (flag->get() ? "true" : "false") : "none"));
    // Holding a strong reference keeps the store alive while set runs the observers.
    auto self = store.lock();
    if (flag) {
        const bool value = flag->get();
        ctx.out(value ? "true" : "false");
        if (self) {
            Config next = self->config.get();
            next.log.enable = value;
            self->config.set(next);
        }
    }
    // Assigned after config.set, so observers of that change still see the previous table.
    if (self)
        self->toml = std::move(table);
}

void ConfigData::save() {
    // Captured now, not when the write runs: a quick on and off queues true, then false.
    const bool enable = config.get().log.enable;
    Context ctx = m_ctx;
    std::weak_ptr<ConfigData> weak = weak_from_this();
    m_ctx.fileQueue->post([ctx, weak, enable] { writeConfigFile(ctx, weak, enable); });
}

void ConfigData::writeConfigFile(const Context& ctx, std::weak_ptr<ConfigData> store, bool enable) {
    if (store.expired()) {
        ctx.out("Self out of scope");
        return;
    }
    const auto dir = supportDirectory();
    if (!dir) {
        ctx.out(kNoFolder);
        return;
    }
    const std::string path = configFilePath(*dir);
    // Read again right before writing: keeps whatever other writers put in since the load.
    std::string text;
    if (fileio::Probe(path) == fileio::Presence::Missing) {
        text = kDefaultConfigText;
    } else if (!ReadText(path, text)) {
        ctx.out(kCannotDecode);
        return;
    }
    auto table = Parse(text, path);
    if (!table) {
        ctx.out(kCannotDecode);
        return;
    }
    std::string keys = "keys:";
    for (const auto& entry : *table) {
        keys += ' ';
        keys += std::string(entry.first.str());
    }
    ctx.out(keys);
    ctx.out(std::string("enable: ") + Describe(EnableNode(*table)));

    // Without a "log" table nothing is inserted, but the file is still rewritten from the parsed
    // values.
    if (toml::table* log = (*table)[Config::kLogKey].as_table())
        log->insert_or_assign(Config::Log::kEnableKey, enable);

    std::ostringstream os;
    // Output comes from the parsed table, so keys are sorted and comments of the old file are not
    // carried over.
    os << toml::toml_formatter(*table, kWriteFlags);
    if (!fileio::ReplaceFileAtomically(path, os.str()))
        ctx.out("Can't write to file");
}

}  // namespace zvsettings
