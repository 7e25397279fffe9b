// A private X display for one test program, and a way to start programs with extra environment.
#pragma once
#include <string>
#include <vector>

#include <sys/types.h>

namespace zvsettings_test {

// Starts a program with extra NAME=VALUE entries; its standard output goes to outPath unless
// that is empty. File descriptors above 2 are closed in the child, except keepFd.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const std::string& outPath, int keepFd = -1);

// Waits for the process to end, at most the given seconds; its wait status, or -1.
int WaitExit(pid_t pid, int seconds);

// Xvfb on a free display number, stopped on destruction.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    bool running() const { return !m_display.empty(); }
    const std::string& display() const { return m_display; }  // ":N"

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace zvsettings_test
