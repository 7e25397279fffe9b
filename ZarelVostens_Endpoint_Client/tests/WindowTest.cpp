// The real program in a virtual X display: screenshot, a click on the switch, the file and
// the program's standard output.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "XvfbServer.h"
#include "zvtest/zvtest.h"

namespace {

using zvsettings_test::Spawn;
using zvsettings_test::WaitExit;

// Below the temporary HOME. It holds spaces, so the shell commands quote every path built from it,
// and the expected file URL has each space as %20.
const char kFolder[] = "Library/Application Support/Quorvane/ZarelVostens/Endpoint Client";
const char kTitle[] = "ZarelVostens Endpoint Client";

// Waits up to the deadline for the condition; true when it held.
bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check, for a condition that came true during the final sleep; with seconds at 0 it
    // is the only check.
    return condition();
}

// Plain ints, so that Find can subtract channels and get a negative difference.
struct Rgb {
    int r, g, b;
};

// A screenshot read from a binary PPM.
struct Image {
    int width = 0, height = 0;
    std::string pixels;
    bool load(const std::string& ppm) {
        std::istringstream in(ppm);
        std::string magic;
        int maxval = 0;
        // The size is read into locals and stored only once everything fits. A failed load leaves
        // an empty image, in which Find loops over nothing.
        int w = 0, h = 0;
        in >> magic >> w >> h >> maxval;
        *this = Image();
        if (!in || magic != "P6" || maxval != 255 || w <= 0 || h <= 0 || w > 10000 || h > 10000)
            return false;
        // Exactly one whitespace byte parts the header from the pixels. Skipping whitespace in
        // general could swallow pixel bytes such as 0x20.
        in.get();
        const size_t offset = static_cast<size_t>(in.tellg());
        const size_t size = static_cast<size_t>(w) * h * 3;
        if (ppm.size() < offset + size)
            return false;
        width = w;
        height = h;
        pixels = ppm.substr(offset, size);
        return true;
    }
    // No bounds check: the caller keeps x and y inside the image. Rows follow each other without
    // padding, so with width 100 the pixel (5, 2) starts at byte (2 * 100 + 5) * 3 = 615.
    Rgb at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        // Where char is signed, 0xE4 would come out as -28 instead of 228.
        return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
                static_cast<unsigned char>(pixels[i + 2])};
    }
};

// Where the pixels of one colour are: count, bounds and centre.
struct Region {
    // The bounds start reversed, so the first matching pixel replaces all four. An empty region
    // would therefore pass a "lies above" comparison, which is why the tests check the counts as
    // well.
    int count = 0, minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
    long sumX = 0, sumY = 0;
    int centreX() const { return count ? static_cast<int>(sumX / count) : -1; }
    int centreY() const { return count ? static_cast<int>(sumY / count) : -1; }
};

// Each channel may differ by the tolerance, limits included: red 0x35 is 53, so 43 to 63 match by
// default.
Region Find(const Image& img, Rgb colour, int tolerance = 10) {
    Region r;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const Rgb p = img.at(x, y);
            if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
                std::abs(p.b - colour.b) <= tolerance) {
                ++r.count;
                r.sumX += x;
                r.sumY += y;
                r.minX = std::min(r.minX, x);
                r.minY = std::min(r.minY, y);
                r.maxX = std::max(r.maxX, x);
                r.maxY = std::max(r.maxY, y);
            }
        }
    return r;
}

const Rgb kSwitchOn{0x35, 0x84, 0xE4};  // the theme's accent on a checked switch
const Rgb kLogoTeal{0x0E, 0x7C, 0x86};
const Rgb kLogoOrange{0xF2, 0x8C, 0x28};
const Rgb kText{0x2E, 0x34, 0x36};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs; m_app is then -1.
        ASSERT_TRUE(m_xvfb.running()) << "Xvfb did not start";
        m_display = m_xvfb.display();
    }
    void TearDown() override {
        // Screenshots stay in the build folder as artifacts of the run, passed or failed.
        for (const char* name : {"settings-window.png", "settings-window-off.png"}) {
            const std::string shot = home.path() + "/" + name;
            if (access(shot.c_str(), R_OK) == 0)
                zvtest::RunCommand(std::string("mkdir -p '") + ZV_ARTIFACT_DIR + "' && cp '" + shot + "' '" +
                                   ZV_ARTIFACT_DIR + "/'");
        }
        // The guard matters: kill with -1 would signal every process the user may signal.
        if (m_app > 0) {
            kill(m_app, SIGKILL);
            waitpid(m_app, nullptr, 0);
        }
    }
    std::string file() const { return home.path() + "/" + kFolder + "/zvclient.conf"; }
    std::string x(const std::string& cmd) {
        return zvtest::RunCommand("DISPLAY=" + m_display + " " + cmd + " 2>/dev/null");
    }
    Image screenshot(const std::string& png) {
        // The png stays for TearDown to copy; the ppm is only a form that Image can parse and is
        // removed at once.
        x("/usr/bin/import -window root '" + png + "'");
        const std::string ppm = png + ".ppm";
        zvtest::RunCommand("/usr/bin/convert '" + png + "' '" + ppm + "'");
        Image img;
        img.load(zvtest::ReadFile(ppm));
        unlink(ppm.c_str());
        return img;
    }
    void startApp() {
        // The toolkit keeps its caches to the end; the runtime's __tls_get_addr interceptor can
        // misread a TLS block and crash the leak check.
        std::string asan = "ASAN_OPTIONS=intercept_tls_get_addr=0:detect_leaks=0";
        // The sanitizer lets a later option win, so detect_leaks=0 is repeated after the inherited
        // options: an inherited detect_leaks=1 lands between the two and loses.
        if (const char* old = std::getenv("ASAN_OPTIONS"))
            asan += std::string(":") + old + ":detect_leaks=0";
        m_out = home.path() + "/stdout.txt";
        // HOME leads the store to the temporary folder. The X11 backend puts the window where
        // xdotool and import can reach it, and cairo draws it without a GPU.
        m_app = Spawn({ZV_SETTINGS_APP},
                      {"HOME=" + home.path(), "DISPLAY=" + m_display, "GDK_BACKEND=x11", "GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable",
                       "GTK_A11Y=none", "NO_AT_BRIDGE=1", asan},
                      m_out);
        ASSERT_GT(m_app, 0);
    }

    zvtest::TempHome home;
    std::string m_display, m_out;
    zvsettings_test::XvfbServer m_xvfb;
    pid_t m_app = -1;
};

TEST_F(WindowTest, ShowsTheStoredValueAndAClickWritesFalse) {
    zvtest::RunCommand("mkdir -p '" + home.path() + "/" + kFolder + "'");
    // The final newline is the marker: the writer leaves it out, so the comparison below holds
    // only after the save.
    zvtest::WriteFile(file(), "[log]\nenable = true\n");
    startApp();

    // The load turns the switch on, and the one save rewrites the file in the writer's layout.
    ASSERT_TRUE(WaitFor([&] { return zvtest::ReadFile(file()) == "[log]\nenable = true"; }))
        << zvtest::ReadFile(m_out);
    ASSERT_TRUE(WaitFor([&] { return !x("xdotool search --onlyvisible --name '" + std::string(kTitle) + "'").empty(); }));

    const std::string shot = home.path() + "/settings-window.png";
    Image img;
    Region on;
    // img and on are captured by reference and keep the last shot, so logo, title and switch are
    // all measured in the same picture.
    ASSERT_TRUE(WaitFor([&] {
        img = screenshot(shot);
        on = Find(img, kSwitchOn);
        return on.count > 200;
    })) << "the switch is not shown on";
    const Region teal = Find(img, kLogoTeal), orange = Find(img, kLogoOrange);
    EXPECT_GT(teal.count, 1000) << "logo";
    EXPECT_GT(orange.count, 50) << "logo";
    // The title lies between the logo and the switch.
    Region title;
    {
        // Rows outside the gap are painted white, far from the text colour, so dark pixels
        // elsewhere don't count as title.
        Image band = img;
        for (int y = 0; y < img.height; ++y)
            for (int xx = 0; xx < img.width; ++xx)
                if (y <= teal.maxY || y >= on.minY)
                    band.pixels.replace((static_cast<size_t>(y) * img.width + xx) * 3, 3, 3, '\xff');
        title = Find(band, kText, 24);
    }
    EXPECT_GT(title.count, 300) << "title text";
    EXPECT_LT(teal.maxY, title.minY);
    EXPECT_LT(title.maxY, on.minY);

    // A click on the switch writes false.
    x("xdotool mousemove " + std::to_string(on.centreX()) + " " + std::to_string(on.centreY()) + " click 1");
    ASSERT_TRUE(WaitFor([&] { return zvtest::ReadFile(file()) == "[log]\nenable = false"; }))
        << zvtest::ReadFile(m_out);
    const std::string shotOff = home.path() + "/settings-window-off.png";
    EXPECT_TRUE(WaitFor([&] { return Find(screenshot(shotOff), kSwitchOn).count < 20; }))
        << "the switch is not shown off";

    kill(m_app, SIGTERM);
    const int status = WaitExit(m_app, 30);
    // A process that ended has been reaped and its number may be reused, so TearDown must not
    // signal it. After a timeout m_app stays set and TearDown kills it.
    if (status != -1)
        m_app = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Two saves: the load changes the initial false to true, then the click changes true to false.
    // The second block still says true, the value before that write.
    const std::vector<std::string> expected = {
        "hello world",
        "file://" + home.path() +
            "/Library/Application%20Support/Quorvane/ZarelVostens/Endpoint%20Client/zvclient.conf",
        "[log]",
        "enable = true",
        "",
        "init",
        "enable: true",
        "enable as boolean: true",
        "true",
        "saving2",
        "keys: log",
        "enable: true",
        "saving2",
        "keys: log",
        "enable: true",
    };
    // Read after the program has ended, so output it buffered has been flushed.
    EXPECT_EQ(zvtest::ReadLines(m_out), expected);
}

TEST_F(WindowTest, FirstStartCreatesTheDefaultFileAndShowsOff) {
    startApp();
    ASSERT_TRUE(WaitFor([&] { return zvtest::ReadFile(file()) == "[log]\nenable = false"; }))
        << zvtest::ReadFile(m_out);
    ASSERT_TRUE(WaitFor([&] { return !x("xdotool search --onlyvisible --name '" + std::string(kTitle) + "'").empty(); }));
    // The file appears before the load is through, so the picture waits for more of its messages.
    ASSERT_TRUE(WaitFor([&] { return zvtest::ReadLines(m_out).size() >= 9; }));
    EXPECT_EQ(Find(screenshot(home.path() + "/shot.png"), kSwitchOn).count, 0) << "the switch shows off";

    kill(m_app, SIGTERM);
    const int status = WaitExit(m_app, 30);
    if (status != -1)
        m_app = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto lines = zvtest::ReadLines(m_out);
    // Fatal, because lines[2] and lines[3] would otherwise read past the end.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Creating default conf file");
    EXPECT_EQ(lines[3], file());
    // The loaded false equals the initial value, so Observable::set tells no observer. A save
    // would write the same text, so only the output can reveal one.
    for (const auto& line : lines)
        EXPECT_NE(line, "saving2") << "no save follows the creation";
    EXPECT_EQ(zvtest::ReadFile(file()), "[log]\nenable = false");
}

}  // namespace
