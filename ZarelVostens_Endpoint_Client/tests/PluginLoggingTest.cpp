// Across deliverables: the switch decides whether a client plug-in object made afterwards logs.
#include "zvsettings/SettingsApp.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SettleQueues.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "zvclient_testsupport.h"
#include "zvtest/zvtest.h"

namespace zvsettings {
namespace {

using CreateClientFn = int (*)(zvlib::IClient*, zvlib::IClient**);
using FreeClientFn = void (*)(zvlib::IClient*);

// The parameter is the final switch position. The settings app writes the config file and is
// destroyed, then the plug-in is loaded into this same process, and the log folder under the
// temporary home shows whether it logged.
class PluginLogging : public ::testing::TestWithParam<bool> {
protected:
    void settle() { SettleQueues(*mainQueue, *fileQueue); }

    // Loads the built plug-in as the channel client does, makes one object and lets it go.
    void RunPluginObject() {
        // RTLD_NOW makes an unresolved symbol fail here, with a dlerror text, and not at some
        // later call. RTLD_LOCAL keeps the plug-in's symbols from resolving those of other
        // libraries.
        void* lib = dlopen(ZV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto create = reinterpret_cast<CreateClientFn>(dlsym(lib, "CreateClient"));
        auto release = reinterpret_cast<FreeClientFn>(dlsym(lib, "FreeClient"));
        ASSERT_TRUE(create && release);
        zvclienttest::RecordingHost host;
        zvlib::IClient* client = nullptr;
        ASSERT_EQ(create(&host, &client), 0);
        // The object goes back to the library that made it, and before dlclose, since its code is
        // unmapped with the library. The host is declared earlier and outlives it.
        release(client);
        dlclose(lib);
    }

    std::vector<std::string> PluginLogFiles() {
        std::vector<std::string> found;
        // For process 4321 this matches "zvclient.4321.", eight digits, a hyphen, six digits and
        // ".log". regex_match needs the whole name to fit, so longer names and other processes'
        // logs are left out.
        const std::regex name("zvclient\\." + std::to_string(getpid()) + "\\.\\d{8}-\\d{6}\\.log");
        for (const auto& n : zvtest::ListDir(home.path() + "/Library/Logs/Quorvane"))
            if (std::regex_match(n, name)) found.push_back(home.path() + "/Library/Logs/Quorvane/" + n);
        return found;
    }

    zvtest::TempHome home;
    std::shared_ptr<ManualQueue> mainQueue = std::make_shared<ManualQueue>();
    std::shared_ptr<SerialQueue> fileQueue = std::make_shared<SerialQueue>();
};

TEST_P(PluginLogging, SwitchDecidesWhetherThePluginWritesItsLog) {
    const bool on = GetParam();
    {
        SettingsApp app(mainQueue, fileQueue, [](const std::string&) {});
        app.contentActions().appeared();
        settle();
        // The default file says false; flip on and, for the off case, back off again.
        FlipSwitch(app, true);
        settle();
        // Going on first means the off case tests a false that the switch wrote, not merely the
        // default.
        if (!on) {
            FlipSwitch(app, false);
            settle();
        }
    }
    RunPluginObject();
    auto files = PluginLogFiles();
    if (!on) {
        EXPECT_TRUE(files.empty());
        return;
    }
    ASSERT_EQ(files.size(), 1u);
    std::string text = zvtest::ReadFile(files[0]);
    EXPECT_NE(text.find(std::string(80, '*')), std::string::npos) << "header block";
    EXPECT_NE(text.find("\nPID:     " + std::to_string(getpid()) + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Switch, PluginLogging, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "on" : "off"; });

}  // namespace
}  // namespace zvsettings
