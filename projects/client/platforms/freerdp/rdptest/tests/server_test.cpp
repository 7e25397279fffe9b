// zvrdpserver as a program, with the headless client and the built add-in at the other end:
// once every step of the session is answered it keeps the session up for --hold seconds
// whatever its standard input is (/dev/null, as a script's "&" gives it, or a pipe that ends),
// and with --hold-stdin until its standard input ends; killed, it leaves no certificate behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"
#include "zvrdp/loopback.h"
#include "zvtest/zvtest.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// zvrdpserver's standard input.
enum class Input {
    DevNull,         // </dev/null
    EndsAtTheHold,   // a pipe closed as the hold begins
    EndsLater,       // a pipe closed kCloseAfter into the hold
};
constexpr auto kCloseAfter = 1500ms;

struct Case {
    const char* name;
    std::vector<std::string> hold;  // the hold's options
    Input input;
    std::chrono::milliseconds least;  // how long the session lasts at least once the hold begins
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Starts argv with standard input /dev/null or, with input, a pipe whose write end *input gets;
// standard output and error go to out.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, int* input) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (input && pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (input) {
        close(fds[0]);
        *input = fds[1];
    }
    return pid;
}

class ServerHold : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
#ifndef ZV_TEST_SYSTEM_PLUGIN_DIR
        ZV_SKIP("the add-in's system plug-in folder lies outside the build tree, where the session's default plug-in "
                "would have to be put");
#else
        std::string error;
        ASSERT_TRUE(zvcups::LoadFacts(&facts, &error)) << error;
        cups = std::make_unique<zvcups::ScopedServer>(facts);
        // The server's session loads the default plug-in from the system plug-in folder.
        plugin = std::string(ZV_TEST_SYSTEM_PLUGIN_DIR) + "libZVClientPlugin.dylib";
        zvtest::RunCommand("mkdir -p \"$(dirname '" + plugin + "')\" && cp '" ZV_PLUGIN_PATH "' '" + plugin + "'");
        zvclienttest::WriteConfig(home.path(), "[log]\nenable = true\n");
#endif
    }
    void TearDown() override {
        if (!plugin.empty()) std::remove(plugin.c_str());
    }

    zvtest::TempHome home;
    zvtest::TempDir tmp;
    zvtest::ScopedEnv tmpEnv{"TMPDIR", tmp.path().c_str()};
    zvtest::ScopedEnv quiet{"WLOG_LEVEL", "WARN"};
    zvcups::Facts facts;
    std::unique_ptr<zvcups::ScopedServer> cups;
    std::string plugin;
};

TEST_P(ServerHold, TheSessionLastsTheHold) {
    const Case& c = GetParam();
    const std::string out = tmp.file("server.out");
    std::vector<std::string> argv = {ZV_RDP_SERVER, "--queue", zvcups::ChoosePrintQueue(facts), "--pages", "1",
                                     "--title", "zvrdp hold " + std::to_string(getpid()), "--timeout", "60"};
    argv.insert(argv.end(), c.hold.begin(), c.hold.end());
    int input = -1;
    const pid_t pid = Spawn(argv, out, c.input == Input::DevNull ? nullptr : &input);
    ASSERT_GT(pid, 0);
    int status = -1;
    auto ended = [&] { return status != -1 || waitpid(pid, &status, WNOHANG) == pid; };
    auto said = [&](const char* text) { return zvtest::ReadFile(out).find(text) != std::string::npos; };
    // However the test ends: the pipe closed, the server gone.
    struct Reap {
        pid_t pid;
        int* status;
        int* input;
        ~Reap() {
            if (*input >= 0) close(*input);
            if (*status == -1 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reap{pid, &status, &input};

    std::string port;
    for (auto end = Clock::now() + 20s; port.empty() && !ended() && Clock::now() < end;) {
        const std::string text = zvtest::ReadFile(out);
        const size_t at = text.find("listening on 127.0.0.1:");
        const size_t eol = at == std::string::npos ? at : text.find('\n', at);
        if (eol != std::string::npos) port = text.substr(at + 23, eol - at - 23);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(port.empty()) << "zvrdpserver did not listen:\n" << zvtest::ReadFile(out);

    zvrdp::Client client(ZV_ADDIN_LIBRARY);
    std::string error;
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(port)), 60s, &error)) << error;
    // The hold begins once every step is answered.
    for (auto end = Clock::now() + 40s; !said("keeping the session") && !ended() && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    const Clock::time_point hold = Clock::now();
    ASSERT_TRUE(said("keeping the session")) << zvtest::ReadFile(out);
    if (c.input == Input::EndsAtTheHold) {
        close(input);
        input = -1;
    }
    // When the server and the client end; each is given 30 s more than the hold at least lasts.
    Clock::time_point serverEnd{}, clientEnd{}, closed{};
    for (auto end = hold + c.least + 30s; Clock::now() < end;) {
        if (c.input == Input::EndsLater && input >= 0 && Clock::now() >= hold + kCloseAfter) {
            close(input);
            input = -1;
            closed = Clock::now();
        }
        if (serverEnd == Clock::time_point{} && ended()) serverEnd = Clock::now();
        if (clientEnd == Clock::time_point{} && client.WaitUntilEnded(0ms)) clientEnd = Clock::now();
        if (serverEnd != Clock::time_point{} && clientEnd != Clock::time_point{}) break;
        std::this_thread::sleep_for(20ms);
    }
    auto ms = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - hold).count();
    };
    ASSERT_NE(serverEnd, Clock::time_point{}) << "zvrdpserver still runs " << ms(Clock::now()) << " ms into the hold";
    ASSERT_NE(clientEnd, Clock::time_point{}) << "the client's session still runs after the server ended";
    std::printf("%s: the server ended %lld ms, the client's session %lld ms into the hold\n", c.name,
                static_cast<long long>(ms(serverEnd)), static_cast<long long>(ms(clientEnd)));
    EXPECT_GE(ms(serverEnd), c.least.count()) << zvtest::ReadFile(out);
    EXPECT_GE(ms(clientEnd), c.least.count());
    if (c.input == Input::EndsLater) {
        ASSERT_NE(closed, Clock::time_point{});
        EXPECT_GE(serverEnd, closed);
    }
    // Every reply came: the hold is no failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zvtest::ReadFile(out);
}

// The hold is timed from when the test sees its line, a little after it begins: the lower bounds
// leave 300 ms for that.
const Case kCases[] = {
    {"hold_4_stdin_dev_null", {"--hold", "4"}, Input::DevNull, 3700ms},
    {"hold_4_stdin_ending_as_the_hold_begins", {"--hold", "4"}, Input::EndsAtTheHold, 3700ms},
    {"hold_stdin_until_it_ends", {"--hold-stdin"}, Input::EndsLater, kCloseAfter},
};
INSTANTIATE_TEST_SUITE_P(Zvrdpserver, ServerHold, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The certificate and key of the default temporary folder are read at the start and the folder
// goes at once: a server killed with SIGKILL while it waits for a client leaves nothing in TMPDIR.
TEST(Zvrdpserver, KilledWhileListeningLeavesNoCertificateBehind) {
    zvtest::TempDir outDir;
    zvtest::TempDir tmp;
    zvtest::ScopedEnv tmpEnv{"TMPDIR", tmp.path().c_str()};
    const std::string out = outDir.file("server.out");
    const pid_t pid = Spawn({ZV_RDP_SERVER, "--queue", "zv_none", "--timeout", "60"}, out, nullptr);
    ASSERT_GT(pid, 0);
    bool listening = false;
    for (auto end = Clock::now() + 20s; !listening && Clock::now() < end; std::this_thread::sleep_for(20ms))
        listening = zvtest::ReadFile(out).find("listening on 127.0.0.1:") != std::string::npos;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(listening) << zvtest::ReadFile(out);
    EXPECT_EQ(zvtest::ListDir(tmp.path()), std::vector<std::string>{}) << "left in TMPDIR after SIGKILL";
}

}  // namespace
