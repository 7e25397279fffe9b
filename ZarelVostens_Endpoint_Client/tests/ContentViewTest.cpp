// The window's content in this process on a private X display: the switch and the store's
// config bound both ways, the load when the content comes on screen, quick flips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtkmm.h>

#include "ContentView.h"
#include "GlibMainQueue.h"
#include "XvfbServer.h"
#include "zvsettings/SettingsApp.h"
#include "zvtest/zvtest.h"

// The toolkit keeps caches and singletons until the process ends.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // Each "leak:" pattern is matched as a substring of the module, function or source names in a
    // leak's stack. One matching frame is enough to drop the report, so a block allocated by our
    // own code inside a toolkit callback is dropped too.
    return "leak:libgtk-4.so\nleak:libgdk_pixbuf\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
           "leak:libfontconfig.so\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:libX11\nleak:libepoxy\n"
           "leak:librsvg\nleak:libxml2\nleak:libgraphene\nleak:libEGL\nleak:libGL\nleak:libgallium\nleak:libLLVM\nleak:swrast_dri\n";
}

namespace zvsettings {
namespace {

const char kFolder[] = "Library/Application Support/Quorvane/ZarelVostens/Endpoint Client";

// One X server and one toolkit start serve the whole suite, while each test gets its own home
// folder, file queue and SettingsApp. No main loop runs by itself here: pumpUntil has to iterate
// the default context before toolkit events and posted work can proceed.
class ContentViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_xvfb = new zvsettings_test::XvfbServer();
        // Returning early leaves s_gtk false and s_app null; SetUp then fails each test with a
        // message, and the teardown deletes a null pointer, which does nothing.
        if (!s_xvfb->running())
            return;
        // The environment has to be complete before gtk_init_check, because the toolkit picks its
        // display and backend while it initialises.
        setenv("DISPLAY", s_xvfb->display().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("GSK_RENDERER", "cairo", 1);
        setenv("GDK_DEBUG", "gl-disable", 1);  // no GL driver loaded at all
        setenv("GTK_A11Y", "none", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // Creating the application object sets up the C++ wrappers; then the toolkit itself.
        s_app = new Glib::RefPtr<Gtk::Application>(
            Gtk::Application::create("com.quorvane.zvclient.test", Gio::Application::Flags::NON_UNIQUE));
        // The _check form returns false when no display opens instead of ending the process, so
        // SetUp can report it.
        s_gtk = gtk_init_check();
    }
    static void TearDownTestSuite() {
        // The application object goes before the X server, so its display is still there while it
        // is destroyed.
        delete s_app;
        s_app = nullptr;
        delete s_xvfb;
        s_xvfb = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_xvfb && s_xvfb->running()) << "Xvfb did not start";
        ASSERT_TRUE(s_gtk) << "no display for the toolkit";
        // The log callback and lines() both take m_mutex, so a line may arrive from another thread
        // while a test is reading.
        app = std::make_unique<SettingsApp>(std::make_shared<GlibMainQueue>(), fileQueue, [this](const std::string& l) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(l);
        });
    }
    void TearDown() override {
        // The order matters. The window goes first because its view holds bindings into the app;
        // then the file queue stops, and one pump runs what it had posted to the main loop while
        // the app still exists. Only then is the app destroyed.
        window.reset();
        fileQueue->shutdown();
        pumpUntil([] { return false; }, 0);
        app.reset();
    }
    std::string file() const { return home.path() + "/" + kFolder + "/zvclient.conf"; }
    void writeConf(const std::string& text) {
        zvtest::RunCommand("mkdir -p '" + home.path() + "/" + kFolder + "'");
        zvtest::WriteFile(file(), text);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    size_t count(const std::string& line) {
        size_t n = 0;
        // lines() returns a copy, which lives as long as the loop, so the lock is not held while
        // comparing. Each whole-line match adds 1.
        for (const auto& l : lines())
            n += l == line;
        return n;
    }
    // Runs the main loop until the condition holds or the seconds pass.
    bool pumpUntil(const std::function<bool()>& condition, int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // FALSE means do not block: this handles everything ready now and then stops. The
            // condition is tested before the deadline, so a call with 0 seconds still drains once
            // and tests once.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Lets queued file work and main-queue work finish.
    void settle() {
        // File work can post to the main loop and main-loop work can post to the file queue, so
        // one pass is not enough. Three rounds follow such a chain through three handovers each
        // way.
        for (int i = 0; i < 3; ++i) {
            fileQueue->drain();
            pumpUntil([] { return false; }, 0);
        }
    }
    ContentView& show() {
        window = std::make_unique<Gtk::Window>();
        // A managed widget belongs to its parent, so the returned reference is valid until
        // TearDown resets the window.
        auto* content = Gtk::make_managed<ContentView>(app->configBinding(), app->contentActions());
        window->set_child(*content);
        window->present();
        return *content;
    }

    static zvsettings_test::XvfbServer* s_xvfb;
    static bool s_gtk;
    static Glib::RefPtr<Gtk::Application>* s_app;
    // Declared before the queue, app and window, so it is destroyed after them and the folder
    // outlasts whatever may still use files in it.
    zvtest::TempHome home;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::shared_ptr<SerialQueue> fileQueue = std::make_shared<SerialQueue>();
    std::unique_ptr<SettingsApp> app;
    std::unique_ptr<Gtk::Window> window;
};

zvsettings_test::XvfbServer* ContentViewTest::s_xvfb = nullptr;
bool ContentViewTest::s_gtk = false;
Glib::RefPtr<Gtk::Application>* ContentViewTest::s_app = nullptr;

TEST_F(ContentViewTest, StoredTrueTurnsTheSwitchOnAndSavesOnce) {
    writeConf("[log]\nenable = true\n");
    ContentView& view = show();
    EXPECT_FALSE(view.enableSwitch().get_active()) << "off until the load";
    ASSERT_TRUE(pumpUntil([&] { return view.enableSwitch().get_active(); }));
    settle();
    EXPECT_EQ(count("hello world"), 1u) << "one load when the content comes on screen";
    EXPECT_EQ(count("saving2"), 1u);
    // The test wrote a trailing newline and the saved text has none, so equality also shows that
    // the file was rewritten.
    EXPECT_EQ(zvtest::ReadFile(file()), "[log]\nenable = true");
}

TEST_F(ContentViewTest, QuickOnOffThroughTheSwitchSavesTwiceInOrder) {
    writeConf("[log]\nenable = false\n");
    ContentView& view = show();
    ASSERT_TRUE(pumpUntil([&] { return count("init") == 1; }));
    settle();
    // The stored false equals the default config, so loading it is no change and triggers no save.
    EXPECT_EQ(count("saving2"), 0u);
    view.enableSwitch().set_active(true);
    EXPECT_TRUE(app->data().config.get().log.enable) << "the switch writes through the binding";
    // The main loop does not turn between the two flips, so both saves are pending together;
    // neither may be merged away or overtake the other.
    view.enableSwitch().set_active(false);
    settle();
    EXPECT_EQ(count("saving2"), 2u);
    EXPECT_EQ(zvtest::ReadFile(file()), "[log]\nenable = false");
    std::vector<std::string> found;
    for (const auto& l : lines())
        if (l.rfind("enable: ", 0) == 0)
            found.push_back(l);
    // The load logs the stored false. Each save then logs the value the file held before it was
    // overwritten: false for the save that writes true, true for the save that writes false.
    EXPECT_EQ(found, (std::vector<std::string>{"enable: false", "enable: false", "enable: true"}));
}

TEST_F(ContentViewTest, StoreChangesMoveTheSwitch) {
    ContentView& view = show();
    // Waiting for the load first keeps it from landing on top of the values set below.
    ASSERT_TRUE(pumpUntil([&] { return count("init") == 1; }));
    Config on;
    on.log.enable = true;
    app->data().config.set(on);
    // No pump comes before this check, so the store must notify the switch inside set().
    EXPECT_TRUE(view.enableSwitch().get_active());
    app->data().config.set(Config{});
    EXPECT_FALSE(view.enableSwitch().get_active());
    settle();
    // Two changes give two saves. The switch writing the same value back through its binding must
    // not count as another change.
    EXPECT_EQ(count("saving2"), 2u);
}

}  // namespace
}  // namespace zvsettings
