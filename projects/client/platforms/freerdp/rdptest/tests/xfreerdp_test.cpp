// Debian's own xfreerdp with the installed add-in: the build is installed with DESTDIR into a
// temporary folder, and in a private mount namespace that tree's FreeRDP add-in folder and
// system plug-in folder are bound over the real ones; xfreerdp runs under Xvfb with
// /dvc:zvfreerdp against zvrdpserver, which plays a session and says whether every reply came.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"
#include "zvtest/zvtest.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Starts argv (searched in PATH) with the extra NAME=VALUE entries. Its standard output and
// error go to out; with input, its standard input is a pipe whose write end *input gets. fd3,
// when given, is its descriptor 3; every other descriptor is closed.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, const std::string& out,
            int* input = nullptr, int fd3 = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra) {
            const size_t name = x.find('=') + 1;
            replaced = replaced || entry.compare(0, name, x, 0, name) == 0;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (input && pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int i = input ? fds[0] : open("/dev/null", O_RDONLY);
        if (o < 0 || i < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(o, 2) < 0) _exit(126);
        if (fd3 == 3) fcntl(3, F_SETFD, 0);
        else if (fd3 >= 0 && dup2(fd3, 3) < 0) _exit(126);
        for (int fd = fd3 >= 0 ? 4 : 3; fd < 1024; ++fd) close(fd);
        environ = envp.data();
        execvp(args[0], args.data());
        _exit(127);
    }
    if (input) {
        close(fds[0]);
        *input = fds[1];
    }
    return pid;
}

// A started process: whether it has ended, and how.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    ~Child() { Stop(10s); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Started() const { return m_pid > 0; }
    bool Ended() {
        if (m_pid > 0 && !m_ended && waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_ended = true;
        return m_ended || m_pid <= 0;
    }
    // Asks it to end (SIGTERM), then waits as Wait does.
    int Stop(std::chrono::milliseconds limit) {
        if (!Ended()) kill(m_pid, SIGTERM);
        return Wait(limit);
    }
    // The wait status once it has ended, or -1 after the limit (it is then killed).
    int Wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!Ended()) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return m_ended ? m_status : -1;
    }

private:
    pid_t m_pid;
    bool m_ended = false;
    int m_status = 0;
};

// Polls until ready() or the limit; false at the limit.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void Append(std::vector<std::string>& to, std::initializer_list<std::string> more) {
    to.insert(to.end(), more.begin(), more.end());
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The lines of text that match the pattern, joined.
std::string Lines(const std::string& text, const std::regex& pattern) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (std::regex_search(line, pattern)) out += line + "\n";
    return out;
}

// Xvfb on a free display number, stopped on destruction.
class Xvfb {
public:
    explicit Xvfb(const std::string& log) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        m_child = std::make_unique<Child>(Spawn(
            {ZV_XVFB, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, log, nullptr, fds[1]));
        close(fds[1]);
        char c;
        std::string number;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) m_display = ":" + number;
    }
    const std::string& display() const { return m_display; }

private:
    std::unique_ptr<Child> m_child;  // stopped on destruction
    std::string m_display;
};

TEST(RealFreeRdpClient, InstalledAddinAnswersEveryRequestAndPrints) {
    ASSERT_STRNE(ZV_XFREERDP, "") << "no xfreerdp: install freerdp2-x11 (bash scripts/install-deps.sh)";
    ASSERT_STRNE(ZV_XVFB, "") << "no Xvfb: install xvfb (bash scripts/install-deps.sh)";
    zvcups::Facts facts;
    std::string error;
    ASSERT_TRUE(zvcups::LoadFacts(&facts, &error)) << error;
    zvcups::ScopedServer cups(facts);
    const std::string queue = zvcups::ChoosePrintQueue(facts);

    zvtest::TempDir work;
    zvtest::TempHome home;
    zvclienttest::WriteConfig(home.path(), "[log]\nenable = true\n");

    // A private mount namespace: as root a plain one, as anyone else inside a user namespace
    // of its own. Looked up in PATH, so a run without user namespaces finds what it finds.
    std::vector<std::string> unshare = {"unshare", "--mount"};
    if (getuid() != 0) unshare = {"unshare", "--user", "--map-root-user", "--mount"};
    {
        std::vector<std::string> probe = unshare;
        probe.push_back("true");
        if (Child(Spawn(probe, {}, work.file("unshare.out"))).Wait(30s) != 0)
            ZV_SKIP("no private mount namespace for this user, so the install tree cannot be shown to xfreerdp: " +
                    Trimmed(zvtest::ReadFile(work.file("unshare.out"))));
    }

    // The install tree, as a package would be built: every piece where its finder looks.
    const std::string root = work.file("root");
    int status = 0;
    const std::string installed = zvtest::RunCommand(
        "DESTDIR='" + root + "' '" ZV_CMAKE_COMMAND "' --install '" ZV_BUILD_DIR "' --prefix /usr 2>&1", &status);
    ASSERT_EQ(status, 0) << installed;
    const std::string addinDir = WithoutTrailingSlash(ZV_FREERDP_ADDIN_DIR);
    const std::string pluginDir = WithoutTrailingSlash(ZV_SYSTEM_PLUGIN_DIR);
    ASSERT_EQ(access((root + addinDir + "/libzvfreerdp-client.so").c_str(), R_OK), 0) << installed;
    ASSERT_EQ(access((root + pluginDir + "/libZVClientPlugin.dylib").c_str(), R_OK), 0) << installed;
    // A system plug-in folder in the build tree is made there; one elsewhere (the default)
    // appears in the namespace only.
    if (pluginDir.rfind(ZV_BUILD_DIR "/", 0) == 0) zvtest::RunCommand("mkdir -p '" + pluginDir + "'");

    Xvfb x(work.file("xvfb.out"));
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start: " << zvtest::ReadFile(work.file("xvfb.out"));

    const std::string title = "zvrdp xfreerdp " + std::to_string(getpid());
    const int pages = 3;
    int serverInput = -1;
    Child server(Spawn({ZV_RDP_SERVER, "--queue", queue, "--title", title, "--pages", std::to_string(pages),
                        "--hold-stdin", "--timeout", "60"},
                       {"WLOG_LEVEL=WARN"}, work.file("server.out"), &serverInput));
    ASSERT_TRUE(server.Started());
    auto serverOut = [&] { return zvtest::ReadFile(work.file("server.out")); };
    std::smatch port;
    const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    std::string text;
    WaitFor([&] { return std::regex_search(text = serverOut(), port, listening) || server.Ended(); }, 20s);
    if (port.empty()) {
        close(serverInput);
        server.Wait(10s);
        FAIL() << "zvrdpserver did not listen:\n" << serverOut();
    }

    // xfreerdp as a user runs it, with the add-in FreeRDP finds in its own add-in folder. The
    // add-in and plug-in built with a sanitizer need its runtime first in the process: xfreerdp
    // is not instrumented, so the runtime is preloaded into xfreerdp alone.
    std::vector<std::string> client = unshare;
    Append(client, {"sh", ZV_TESTS_DIR "/private_mounts.sh", work.path(), root + addinDir, addinDir,
                    root + pluginDir, pluginDir, "--", "env"});
    if (*ZV_SANITIZER_RUNTIME) {
        client.push_back("LD_PRELOAD=" ZV_SANITIZER_RUNTIME);
        // The runtime's __tls_get_addr interceptor can misread a TLS block and crash the leak check.
        const char* asan = std::getenv("ASAN_OPTIONS");
        client.push_back(std::string("ASAN_OPTIONS=intercept_tls_get_addr=0") + (asan && *asan ? ":" : "") +
                         (asan ? asan : ""));
    }
    // FreeRDP's log lines written at once, so that a sanitizer's abort keeps those before it.
    Append(client, {"stdbuf", "-oL", ZV_XFREERDP, "/v:127.0.0.1:" + port[1].str(), "/dvc:zvfreerdp", "/cert:ignore",
                    "/sec:tls", "/u:zvtest", "/p:zvtest", "/size:800x600", "-clipboard", "/log-level:INFO"});
    Child xfreerdp(Spawn(client, {"DISPLAY=" + x.display()}, work.file("xfreerdp.out")));
    ASSERT_TRUE(xfreerdp.Started());
    auto clientOut = [&] { return zvtest::ReadFile(work.file("xfreerdp.out")); };

    // The script answered (within the server's time limit); then the job prints while the
    // session is still up.
    auto answered = [&] { return serverOut().find("steps answered") != std::string::npos; };
    WaitFor([&] { return answered() || server.Ended() || xfreerdp.Ended(); }, 70s);
    int job = 0;
    int state = 0;
    if (answered()) {
        WaitFor(
            [&] {
                for (int id : zvcups::JobIds(queue))
                    if (zvcups::JobAttributes(id)["job-name"] == title) job = id;
                return job > 0;
            },
            30s);
        if (job > 0) state = zvcups::WaitForJob(job, 60000);
    }
    // The server closes both channels and the connection; xfreerdp then ends.
    close(serverInput);
    const int serverStatus = server.Wait(30s);
    const int clientStatus = xfreerdp.Wait(30s);

    const std::string out = clientOut();
    // FreeRDP's loader says when it cannot load an add-in, or the add-in's entry fails.
    const std::string loadFailure = Lines(
        out, std::regex("Failed to load channel|LoadLibraryA failed|drdynvc_virtual_channel_event_connected failed"));
    ASSERT_TRUE(loadFailure.empty()) << "xfreerdp did not load the add-in:\n" << loadFailure;
    const std::string crashes =
        Lines(out, std::regex("ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|Caught signal"));
    EXPECT_TRUE(crashes.empty()) << crashes << "xfreerdp's output:\n" << out;
    EXPECT_NE(out.find("Loading Dynamic Virtual Channel zvfreerdp"), std::string::npos) << out;

    // The server's verdict: the version reply, the pong, the printers and default, one echo.
    const bool passed = serverStatus >= 0 && WIFEXITED(serverStatus) && WEXITSTATUS(serverStatus) == 0;
    EXPECT_TRUE(passed) << "zvrdpserver (wait status " << serverStatus << "):\n"
                        << serverOut() << "\nxfreerdp's errors and warnings (wait status " << clientStatus << "):\n"
                        << Lines(out, std::regex("\\[(ERROR|WARN)\\]"));
    if (passed) std::cout << Lines(serverOut(), std::regex("^zvrdpserver: PASS"));
    EXPECT_NE(clientStatus, -1) << "xfreerdp did not end once the server closed the connection";

    // The job completed on the private scheduler with every page.
    ASSERT_GT(job, 0) << "no CUPS job named " << title << " on " << queue;
    EXPECT_EQ(state, zvcups::kCompleted);
    EXPECT_EQ(zvcups::JobAttributes(job)["job-impressions-completed"], std::to_string(pages));
    const zvcups::PdfFacts pdf = zvcups::PdfInfo(facts.SpooledDocument(job));
    EXPECT_EQ(pdf.pages, pages) << pdf.error;

    // The add-in's log: both channels opened, closed by the server, then the channel client and
    // both channel objects destroyed, in that order and once each.
    std::string log;
    const std::string folder = zvclienttest::LogFolder(home.path());
    for (const std::string& name : zvtest::ListDir(folder))
        if (name.rfind("zvfreerdp", 0) == 0) log += zvtest::ReadFile(folder + "/" + name);
    std::vector<std::string> events;
    const std::regex event(
        R"((OnOpen|OnClose): \d+ \[(ZV4D?)\]|Destroying zvclient|Destroying virtual channel object)");
    for (std::sregex_iterator it(log.begin(), log.end(), event), end; it != end; ++it)
        events.push_back((*it)[1].matched ? (*it)[1].str() + " " + (*it)[2].str() : (*it)[0].str());
    const std::vector<std::string> expected = {"OnOpen ZV4",
                                               "OnOpen ZV4D",
                                               "OnClose ZV4",
                                               "OnClose ZV4D",
                                               "Destroying zvclient",
                                               "Destroying virtual channel object",
                                               "Destroying virtual channel object"};
    EXPECT_EQ(events, expected) << "add-in log in " << folder;
    EXPECT_EQ(log.find("still connected, closing channel"), std::string::npos);
}

}  // namespace
