// Small helpers shared by the tests: temporary folders, environment overrides, file reads.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zvtest {

// A fresh folder under the system temporary folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
private:
    std::string m_path;
};

// Sets (or unsets, with a null value) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
private:
    std::string m_name, m_old;
    bool m_had;
};

// HOME pointed at a fresh temporary folder for the scope.
class TempHome {
public:
    TempHome() : m_env("HOME", m_dir.path().c_str()) {}
    const std::string& path() const { return m_dir.path(); }
private:
    TempDir m_dir;
    ScopedEnv m_env;
};

std::string ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::vector<std::string> ListDir(const std::string& path);  // names, sorted
// A file that a process holds open through its descriptors: its path, whether that name still
// leads to it (false once the name was removed), its size. Each file once.
struct HeldFile {
    std::string path;
    bool named;
    long long size;
    unsigned mode;  // permission bits
};
// The files the process (0: this one) holds open in the folder whose names start with prefix,
// read from /proc/PID/fd; empty where that cannot be read.
std::vector<HeldFile> HeldFiles(int pid, const std::string& folder, const std::string& prefix);
// Runs a shell command, returns its standard output; the exit status goes to *status.
std::string RunCommand(const std::string& cmd, int* status = nullptr);

// One record of a log document, written as
// "YYYY/MM/DD hh:mm:ss microseconds<TAB>LEVEL [file->function:line]<TAB>message".
struct LogRecord {
    std::string level;     // INFO or DEBUG
    std::string function;  // the function text
    std::string message;   // a message holding line feeds spans lines
};
// The records of a log file, in order.
std::vector<LogRecord> ReadLogRecords(const std::string& file);
// The records of every file in a log folder, the files in name order.
std::vector<LogRecord> ReadLogFolder(const std::string& folder);

// The vtable slot of a virtual member function (Itanium ABI), -1 for a non-virtual one.
template <typename M>
long VirtualSlotOf(M member) {
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    static_assert(sizeof(M) == sizeof(Rep), "Itanium member pointer");
    std::memcpy(&rep, &member, sizeof rep);
    if ((rep.ptr & 1) == 0) return -1;
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

// Exit status of a test program in which no test failed and ZV_SKIP skipped some: CTest counts
// the program as skipped, not passed (SKIP_RETURN_CODE, set by zv_test).
constexpr int kSkippedExitCode = 77;
// Makes the program end with kSkippedExitCode when no test failed; ZV_SKIP calls it.
void NoteSkip();

}  // namespace zvtest

// Skips the running test with the reason, for a reason the test run must show: see NoteSkip.
#define ZV_SKIP(reason)            \
    do {                           \
        ::zvtest::NoteSkip();      \
        GTEST_SKIP() << (reason);  \
    } while (0)
