// The settings store and the plug-ins' reader and writer of the same file.
#include "zvsettings/ConfigData.h"
#include "zvsettings/SettingsApp.h"

#include <gtest/gtest.h>

#include "SettleQueues.h"

#include <map>
#include <memory>

#include "ZVClientConfig.h"
#include "zvtest/zvtest.h"

namespace zvsettings {
namespace {

// The settings app works on the file through its queues while the zvlib functions read and write
// the same file directly. Each flip settles before the plug-in side looks, so the save is already
// on disk.
class SharedFile : public ::testing::Test {
protected:
    void SetUp() override { app = std::make_unique<SettingsApp>(mainQueue, fileQueue, [](const std::string&) {}); }
    void settle() { SettleQueues(*mainQueue, *fileQueue); }
    void flip(bool on) {
        FlipSwitch(*app, on);
        settle();
    }
    std::map<std::string, std::string> plugins() {
        std::map<std::string, std::string> values;
        EXPECT_TRUE(zvlib::ReadConfigStrings(nullptr, zvlib::ClientConfigFile(), "plugins", values));
        return values;
    }

    zvtest::TempHome home;
    std::shared_ptr<ManualQueue> mainQueue = std::make_shared<ManualQueue>();
    std::shared_ptr<SerialQueue> fileQueue = std::make_shared<SerialQueue>();
    std::unique_ptr<SettingsApp> app;
};

TEST_F(SharedFile, BothFindTheSameFile) {
    EXPECT_EQ(ConfigData::configFilePath(*ConfigData::supportDirectory()), zvlib::ClientConfigFile());
    // With a trailing slash on HOME the joined path could contain a double slash. The two sides
    // build the path separately, so they are compared with each other and not with a fixed string.
    const std::string slashed = home.path() + "/";
    zvtest::ScopedEnv env("HOME", slashed.c_str());
    EXPECT_EQ(ConfigData::configFilePath(*ConfigData::supportDirectory()), zvlib::ClientConfigFile());
}

TEST_F(SharedFile, TheSwitchTurnsThePluginsLoggingOnAndOff) {
    // The first appearance creates the default file, so the false read below comes from a real
    // file.
    app->contentActions().appeared();
    settle();
    EXPECT_FALSE(zvlib::ReadConfig()->bLogEnable) << "the default file";
    flip(true);
    EXPECT_TRUE(zvlib::ReadConfig()->bLogEnable);
    flip(false);
    EXPECT_FALSE(zvlib::ReadConfig()->bLogEnable);
}

TEST_F(SharedFile, EachWriterKeepsTheOthersKeys) {
    app->contentActions().appeared();
    settle();
    const std::string path = zvlib::ClientConfigFile();
    // A download registered while the window is open, then the switch.
    ASSERT_TRUE(zvlib::ConfigSetString(nullptr, path, "plugins", "7.10.2.100", "zvclient-7.10.2.100.dylib",
                                       zvlib::ConfigWrite::Insert));
    // The app loaded its config before the plugins key was added. Its save must therefore merge
    // into the file's present contents; writing out only what it had loaded would lose the key.
    flip(true);
    EXPECT_EQ(plugins(), (std::map<std::string, std::string>{{"7.10.2.100", "zvclient-7.10.2.100.dylib"}}));
    // The channel client records what it loaded; the switch's value stays.
    ASSERT_TRUE(zvlib::ConfigSetString(nullptr, path, "plugins", "mostRecentlyUsed", "7.10.2.100",
                                       zvlib::ConfigWrite::Replace));
    // ReadConfig is called afresh each time, since a result obtained earlier would not show a
    // later write.
    EXPECT_TRUE(zvlib::ReadConfig()->bLogEnable);
    flip(false);
    EXPECT_FALSE(zvlib::ReadConfig()->bLogEnable);
    // The two keys are the version registered first and mostRecentlyUsed. The second was not there
    // before, so ConfigWrite::Replace also adds a missing key.
    EXPECT_EQ(plugins().size(), 2u);
}

}  // namespace
}  // namespace zvsettings
