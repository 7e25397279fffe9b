// The settings store against real files under a temporary HOME, with the main queue pumped here
// and the real background queue.
#include "zvsettings/ConfigData.h"
#include "zvsettings/SettingsApp.h"

#include <gtest/gtest.h>

#include "SettleQueues.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "zvtest/zvtest.h"

namespace zvsettings {
namespace {

// Spelled out here and not taken from the store, so a changed path in the store makes the tests
// fail.
const char kFolder[] = "Library/Application Support/Quorvane/ZarelVostens/Endpoint Client";

// Lines written by the store, from either thread.
class Lines {
public:
    // The sink keeps a pointer to this object, which must therefore outlive every queue that can
    // still print.
    LineSink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    // Returns a copy taken under the lock, so a caller can walk it while the background thread
    // adds lines.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    size_t count(const std::string& line) {
        auto lines = all();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // Position of the first line equal to text at or after from, or npos.
    size_t find(const std::string& text, size_t from = 0) {
        auto lines = all();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i] == text)
                return i;
        return std::string::npos;
    }
private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The application object as the window wires it, without a window.
class StoreTest : public ::testing::Test {
protected:
    std::string folder() const { return home.path() + "/" + kFolder; }
    std::string file() const { return folder() + "/zvclient.conf"; }
    void writeConf(const std::string& text) {
        // The quotes are needed because the folder names contain spaces.
        zvtest::RunCommand("mkdir -p '" + folder() + "'");
        zvtest::WriteFile(file(), text);
    }
    std::optional<std::string> readConf() {
        // Tells a missing file (nullopt) from an empty one (an empty string).
        struct stat st;
        if (::stat(file().c_str(), &st) != 0)
            return std::nullopt;
        return zvtest::ReadFile(file());
    }
    void start() { app = std::make_unique<SettingsApp>(mainQueue, fileQueue, lines.sink()); }
    void settle() { SettleQueues(*mainQueue, *fileQueue); }
    // Triggers the load action and then settles the queues, so the loaded value is in place when
    // this returns.
    void appear() {
        app->contentActions().appeared();
        settle();
    }
    // A flip of the switch: through the binding, as the window does.
    void flip(bool on) { FlipSwitch(*app, on); }
    bool switchOn() { return app->data().config.get().log.enable; }
    // Counts changes reported by the config's observer, not successful writes: a save whose write
    // fails still counts.
    size_t saves() { return lines.count("saving2"); }

    // Members are destroyed in reverse order: the application first, then the fixture's queue
    // handles, and the lines and the temporary HOME after them.
    zvtest::TempHome home;
    Lines lines;
    std::shared_ptr<ManualQueue> mainQueue = std::make_shared<ManualQueue>();
    std::shared_ptr<SerialQueue> fileQueue = std::make_shared<SerialQueue>();
    std::unique_ptr<SettingsApp> app;
};

// The file size limit makes the write fail for real, even for root.
class FileSizeLimit {
public:
    // Applies to the whole process, so the object should live only around the write that has to
    // fail.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // By default SIGXFSZ ends the process. Ignored, it lets write return an error instead.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = m_old;
        // Only the soft limit is lowered, because an unprivileged process could not raise the hard
        // limit again.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        // The limit goes back up before the old handler returns, so no write in between can raise
        // the signal with its default effect.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
private:
    struct rlimit m_old;
    void (*m_oldHandler)(int);
};

// What is done to the switch after the load.
enum class Flip {
    On,
    Off,
    OnThenOff,           // quickly: both changes queued before either write runs
    OnAfterStoreGone,    // the store is gone before the queued save runs
    OnWithWriteFailure,  // the write of the new file fails
};

// One starting file: what the switch shows after the load, how many saves the load causes,
// and the file after the switch is flipped (a file written "meanwhile" replaces the starting
// one between load and flip, as another writer would).
struct LoadCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // nullopt means that no file exists at the start.
    std::optional<std::string> start;
    bool onAfterLoad;
    // 1 when the file turns the switch on, since the config starts off and the load then counts as
    // a change; otherwise 0.
    size_t savesAfterLoad;
    std::optional<std::string> fileAfterLoad;  // nullopt: unchanged
    std::optional<std::string> writtenMeanwhile;
    Flip flip;
    size_t savesByFlip;
    std::optional<std::string> fileAfterFlip;  // nullopt: unchanged
    const char* message;                       // a line that must appear, or null
};

// Expected texts show the writer's form: no final newline, tables and keys sorted, comments gone,
// and plain strings in single quotes. In CommentsAndOtherKeys, "extra" therefore moves ahead of
// "log" and "ALL" becomes 'ALL', while the string with a tab keeps its double quotes. Files that
// cannot be decoded stay as they were, byte for byte.
const LoadCase kLoadCases[] = {
    // name, start, on after load, saves by load, file after load, written meanwhile,
    // flip, saves by flip, file after flip, message
    {"NoFile", std::nullopt, false, 0, std::string("[log]\nenable = false"), std::nullopt,
     Flip::On, 1, std::string("[log]\nenable = true"), "Creating default conf file"},
    {"EnableTrue", std::string("[log]\nenable = true\n"), true, 1, std::string("[log]\nenable = true"), std::nullopt,
     Flip::Off, 1, std::string("[log]\nenable = false"), nullptr},
    {"EnableFalse", std::string("[log]\nenable = false\n"), false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::string("[log]\nenable = true"), nullptr},
    {"EnableInteger", std::string("[log]\nenable = 1\n"), false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::string("[log]\nenable = true"), "enable as boolean: none"},
    {"EnableString", std::string("[log]\nenable = \"true\"\n"), false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::string("[log]\nenable = true"), "enable as boolean: none"},
    {"NotToml", std::string("[log\nenable = true\n"), false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::nullopt, "Can't decode saved config data."},
    {"NotUtf8", std::string("[log]\nenable = true\n# \xff\xfe\n"), false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::nullopt, "Can't decode saved config data."},
    {"NoLogTable", std::string("[other]\nx = 1\n"), false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::string("[other]\nx = 1"), nullptr},
    {"LogNotATable", std::string("log = 1\n"), false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::string("log = 1"), nullptr},
    {"PluginsWrittenAfterLoad", std::string("[log]\nenable = false\n"), false, 0, std::nullopt,
     std::string("[log]\nenable = false\n\n[plugins]\n\"7.10.2.100\" = \"zvclient-7.10.2.100.dylib\"\n"
                 "mostRecentlyUsed = \"7.10.2.100\"\n"),
     Flip::On, 1,
     std::string("[log]\nenable = true\n\n[plugins]\n'7.10.2.100' = 'zvclient-7.10.2.100.dylib'\n"
                 "mostRecentlyUsed = '7.10.2.100'"),
     nullptr},
    {"CommentsAndOtherKeys",
     std::string("# written by hand\n[log]\nlevel = \"ALL\" # kept\nenable = false\n[extra]\ntab = \"a\\tb\"\n"),
     false, 0, std::nullopt, std::nullopt,
     Flip::On, 1, std::string("[extra]\ntab = \"a\\tb\"\n\n[log]\nenable = true\nlevel = 'ALL'"), nullptr},
    {"QuickOnOff", std::string("[log]\nenable = false\n"), false, 0, std::nullopt, std::nullopt,
     Flip::OnThenOff, 2, std::string("[log]\nenable = false"), nullptr},
    {"StoreGoneBeforeSave", std::string("[log]\nenable = false\n"), false, 0, std::nullopt, std::nullopt,
     Flip::OnAfterStoreGone, 1, std::nullopt, "Self out of scope"},
    {"WriteFails", std::string("# keep me\n[log]\nenable = false\n"), false, 0, std::nullopt, std::nullopt,
     Flip::OnWithWriteFailure, 1, std::nullopt, "Can't write to file"},
};

// Makes the test framework print the case by name instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTable : public StoreTest, public ::testing::WithParamInterface<LoadCase> {};

// Runs each case through the same steps: prepare the file, load, compare, optionally replace the
// file, flip, and compare again.
TEST_P(LoadTable, LoadThenFlip) {
    const LoadCase& c = GetParam();
    if (c.start)
        writeConf(*c.start);
    start();
    EXPECT_FALSE(switchOn()) << "the switch starts off";
    appear();
    EXPECT_EQ(switchOn(), c.onAfterLoad);
    EXPECT_EQ(saves(), c.savesAfterLoad);
    // NoFile and EnableTrue change the file during the load: one creates it, the other saves the
    // loaded value back.
    EXPECT_EQ(readConf(), c.fileAfterLoad ? c.fileAfterLoad : c.start);

    if (c.writtenMeanwhile)
        writeConf(*c.writtenMeanwhile);
    // Taken after the meanwhile write, so that "unchanged" refers to what the other writer left.
    const std::optional<std::string> beforeFlip = readConf();
    switch (c.flip) {
    case Flip::On:
    case Flip::Off:
        flip(c.flip == Flip::On);
        break;
    case Flip::OnThenOff:
        // No settling between the two calls, so the second change does not wait for the first
        // write.
        flip(true);
        flip(false);
        break;
    case Flip::OnAfterStoreGone: {
        // Hold the background queue so the save is still queued when the store goes.
        std::promise<void> release;
        // A task is a std::function and must be copyable. A shared_future is, a plain future is
        // not.
        std::shared_future<void> released = release.get_future().share();
        // The worker blocks here, so the save queued by the flip stays behind it until release is
        // set.
        fileQueue->post([released] { released.wait(); });
        flip(true);
        // Destroys the only owner of the store, so the save finds its weak reference expired.
        app.reset();
        release.set_value();
        break;
    }
    case Flip::OnWithWriteFailure: {
        // The new text is longer than 4 bytes, so the temporary file cannot be completed and the
        // old file stays in place.
        FileSizeLimit limit(4);
        flip(true);
        // Settles inside the block, because the limit is lifted at its end and a later write would
        // succeed.
        settle();
        break;
    }
    }
    settle();
    // The application is gone after OnAfterStoreGone, so there is no switch left to check.
    if (app) {
        // A failed write does not turn the switch back: it stays on although the file still says
        // false.
        EXPECT_EQ(switchOn(), c.flip == Flip::On || c.flip == Flip::OnWithWriteFailure)
            << "the switch keeps what it shows";
    }
    EXPECT_EQ(saves(), c.savesAfterLoad + c.savesByFlip);
    EXPECT_EQ(readConf(), c.fileAfterFlip ? c.fileAfterFlip : beforeFlip);
    if (c.message) {
        EXPECT_NE(lines.find(c.message), std::string::npos) << c.message;
    }
    // Also covers the failed write, whose temporary file must have been removed.
    EXPECT_EQ(zvtest::ListDir(folder()), std::vector<std::string>{"zvclient.conf"}) << "no temporary file left";
}

// The generator names tests after their case, so a failure shows "NoFile" instead of an index.
INSTANTIATE_TEST_SUITE_P(Files, LoadTable, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(StoreTest, MissingFileIsCreatedWithTheDefaultBytesAndItsFolders) {
    start();
    appear();
    ASSERT_EQ(readConf(), std::string("[log]\nenable = false"));
    // "[log]" and its newline take 6 bytes and "enable = false" 14, with no newline at the end.
    EXPECT_EQ(readConf()->size(), 20u);
    // The whole output in order: the first two lines come from load, the next three from the file
    // queue, the rest from applying the table. No "saving2" follows, because the loaded false
    // equals the starting value.
    const std::vector<std::string> expected = {
        "hello world",
        "file://" + home.path() +
            "/Library/Application%20Support/Quorvane/ZarelVostens/Endpoint%20Client/zvclient.conf",
        "Creating default conf file",
        file(),
        "[log]\nenable = false",
        "init",
        "enable: false",
        "enable as boolean: false",
        "false",
    };
    EXPECT_EQ(lines.all(), expected);
    EXPECT_EQ(saves(), 0u);
}

TEST_F(StoreTest, ExistingFileIsNotRecreated) {
    writeConf("[log]\nenable = true\n");
    start();
    appear();
    EXPECT_EQ(lines.count("Creating default conf file"), 0u);
}

TEST_F(StoreTest, NotTomlKeepsTheSwitchAndTheFile) {
    writeConf("[log\nenable = true\n");
    start();
    appear();
    // "init" is the first line printed when a table is applied, so its absence shows that parsing
    // stopped the load.
    EXPECT_EQ(lines.count("init"), 0u) << "nothing reaches the main queue";
    flip(true);
    settle();
    EXPECT_TRUE(switchOn()) << "the switch keeps what it shows";
    EXPECT_EQ(lines.count("Can't decode saved config data."), 2u) << "once at the load, once at the save";
    // The save parses the file again, fails in the same way and returns before writing.
    EXPECT_EQ(readConf(), std::string("[log\nenable = true\n"));
}

TEST_F(StoreTest, QuickOnOffWritesTwiceInOrderAndEndsFalse) {
    writeConf("[log]\nenable = false\n");
    start();
    appear();
    flip(true);
    flip(false);
    settle();
    EXPECT_EQ(saves(), 2u);
    EXPECT_EQ(readConf(), std::string("[log]\nenable = false"));
    // Each write reports the value it found: false before the first, true before the second.
    const auto all = lines.all();
    std::vector<std::string> found;
    for (const auto& line : all)
        if (line.rfind("enable: ", 0) == 0)
            found.push_back(line);
    // The first entry comes from the load and the other two from the writes, which print the old
    // value before changing it.
    EXPECT_EQ(found, (std::vector<std::string>{"enable: false", "enable: false", "enable: true"}));
}

TEST_F(StoreTest, SettingTheSameValueIsNoChange) {
    writeConf("[log]\nenable = false\n");
    start();
    appear();
    // The switch is already off, so the observable sees an equal value and calls no observer.
    flip(false);
    settle();
    EXPECT_EQ(saves(), 0u);
}

TEST_F(StoreTest, FileDeletedAfterLoadIsWrittenFromTheDefault) {
    start();
    appear();
    // Only the file goes; its folder stays, so the save can put its temporary file there.
    ASSERT_EQ(::unlink(file().c_str()), 0);
    flip(true);
    settle();
    // The save starts from the default text when the file is missing, then sets enable to true.
    EXPECT_EQ(readConf(), std::string("[log]\nenable = true"));
}

TEST_F(StoreTest, StoreGoneBeforeTheLoadArrivesChangesNothing) {
    writeConf("[log]\nenable = true\n");
    start();
    app->contentActions().appeared();
    // Only the file queue is drained. Settling both would apply the table while the store still
    // exists.
    fileQueue->drain();  // the table is queued on the main queue now
    app.reset();
    settle();
    // Applying the table prints its lines before and apart from using the store, so they appear
    // even when the weak reference is expired.
    EXPECT_EQ(lines.count("init"), 1u) << "the lines are still written";
    EXPECT_EQ(lines.count("saving2"), 0u);
    EXPECT_EQ(readConf(), std::string("[log]\nenable = true\n"));
}

TEST_F(StoreTest, CreationFailureShowsNothingFurther) {
    // A file where the folder chain should go: nothing can be created, the read fails quietly.
    zvtest::WriteFile(home.path() + "/Library", "not a folder");
    start();
    appear();
    // The lookup fails with ENOTDIR, which counts as missing, so creation is tried. It stops at
    // the first folder below "Library", because that name is a plain file.
    EXPECT_EQ(lines.count("Creating default conf file"), 1u);
    EXPECT_EQ(lines.count("init"), 0u);
    EXPECT_EQ(lines.count("Can't decode saved config data."), 0u);
    EXPECT_FALSE(switchOn());
}

TEST_F(StoreTest, SaveReplacesTheFileInOneStep) {
    writeConf("[log]\nenable = false\n");
    start();
    appear();
    // A second name for the old file: an in-place write would change it too.
    const std::string other = home.path() + "/old-link";
    // The link also keeps the old inode in use, so its number cannot be given to the new file and
    // the inode comparison below is reliable.
    ASSERT_EQ(::link(file().c_str(), other.c_str()), 0);
    struct stat before;
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    flip(true);
    settle();
    struct stat after;
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    // The old content, final newline included, is still reachable through the second name.
    EXPECT_EQ(zvtest::ReadFile(other), "[log]\nenable = false\n");
    EXPECT_EQ(readConf(), std::string("[log]\nenable = true"));
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777) << "mode kept";
}

TEST_F(StoreTest, ReaderNeverSeesAHalfWrittenFile) {
    writeConf("[log]\nenable = false\n");
    start();
    appear();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Captures locals by reference, so the thread must be joined before the test returns.
    std::thread reader([&] {
        const std::string on = "[log]\nenable = true", off = "[log]\nenable = false";
        while (!done.load()) {
            const std::string text = zvtest::ReadFile(file());
            // Three texts are valid: the two forms the store writes, and the starting file with
            // its final newline, seen until the first save.
            if (text != on && text != off && text != "[log]\nenable = false\n")
                bad.fetch_add(1);
        }
    });
    for (int i = 0; i < 100; ++i) {
        // Even rounds turn the switch on and odd ones off. Starting from off, each of the 100
        // rounds is a real change, which gives the 100 saves expected below.
        flip(i % 2 == 0);
        settle();
    }
    // Set only after the last write has settled, so the reader runs alongside all of them.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(saves(), 100u);
}

struct HomeCase {
    const char* name;
    std::optional<std::string> home;  // nullopt: unset
    // The expected folder, or nullopt when HOME gives none.
    std::optional<std::string> support;
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

// Needs no files or queues, since supportDirectory only reads the environment.
class SupportDirectory : public ::testing::TestWithParam<HomeCase> {};

TEST_P(SupportDirectory, FromHome) {
    // A null pointer stands for an unset variable, which is a different case from an empty one.
    zvtest::ScopedEnv env("HOME", GetParam().home ? GetParam().home->c_str() : nullptr);
    EXPECT_EQ(ConfigData::supportDirectory(), GetParam().support);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, SupportDirectory,
    ::testing::Values(HomeCase{"Plain", std::string("/home/u"), std::string("/home/u/Library/Application Support")},
                      HomeCase{"TrailingSlash", std::string("/home/u/"),
                               std::string("/home/u/Library/Application Support")},
                      HomeCase{"Empty", std::string(""), std::nullopt},
                      HomeCase{"Unset", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<HomeCase>& info) { return std::string(info.param.name); });

TEST_F(StoreTest, HomeUnsetFindsNoFolderAndTouchesNothing) {
    // Written while HOME is still set. The fixture builds its paths from home.path(), so it can
    // read the file back later.
    writeConf("[log]\nenable = false\n");
    zvtest::ScopedEnv unset("HOME", nullptr);
    start();
    appear();
    // load finds no folder on the main thread and returns before queuing any file work.
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"hello world", "Can't find documents directory."}));
    // Called directly because no change has taken place. Here the missing folder is noticed on the
    // file queue, which adds the second message.
    app->data().save();  // as the change action would
    settle();
    EXPECT_EQ(lines.count("Can't find documents directory."), 2u);
    EXPECT_EQ(readConf(), std::string("[log]\nenable = false\n"));
}

}  // namespace
}  // namespace zvsettings
