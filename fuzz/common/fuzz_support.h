// Shared pieces of the fuzz targets: a private home and temporary folder, no reachable CUPS
// scheduler, and a reader of the fuzzer's bytes.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>


namespace zvfuzz {

// Stops the run: the fuzzer reports it as a crash with the input that caused it.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "zvfuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// A fresh folder that HOME and TMPDIR point at for the whole run, removed at exit. CUPS_SERVER
// names a socket that does not exist, so that nothing reaches a real scheduler.
inline const std::string& PrivateRoot() {
    static const std::string root = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zvfuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) Fail("cannot make the private folder");
        std::string path(buf.data());
        std::filesystem::create_directories(path + "/home");
        std::filesystem::create_directories(path + "/tmp");
        std::filesystem::create_directories(path + "/system");
        setenv("HOME", (path + "/home").c_str(), 1);
        setenv("TMPDIR", (path + "/tmp").c_str(), 1);
        setenv("CUPS_SERVER", (path + "/no-cups.sock").c_str(), 1);
        unsetenv("CUPS_USER");
        static const std::string atExit = path;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(atExit, ec);
        });
        return path;
    }();
    return root;
}
inline std::string HomeFolder() { return PrivateRoot() + "/home"; }
// Stand-in for the system plug-in folder.
inline std::string SystemFolder() { return PrivateRoot() + "/system/"; }

// Removes what a run left in the home folder, so that every input starts from the same state.
inline void ResetHome() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(HomeFolder(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

// Consumes the fuzzer's bytes front to back; reads past the end give zeros.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    size_t Left() const { return m_size - m_at; }
    uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
    // The next n bytes (fewer at the end).
    std::vector<uint8_t> Take(size_t n) {
        n = n < Left() ? n : Left();
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Take(Left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

inline uint32_t ReadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace zvfuzz
