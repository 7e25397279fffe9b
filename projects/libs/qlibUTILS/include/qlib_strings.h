// Text helpers, secure zero-fill and a millisecond stopwatch.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qlib {

// Trim the white space of the "C" locale (blank, \t, \n, \v, \f, \r); bytes >= 128 stay.
std::string& LeftTrimA(std::string& s);
std::string& RightTrimA(std::string& s);
std::string& TrimA(std::string& s);

// Zero all n bytes of dest, then copy at most n - 1 bytes of src to its start.
void CopyAndZeroDestA(const std::string& src, char* dest, size_t n);

// Zero n bytes through a volatile pointer so that the stores are never dropped.
void memzero(void* p, size_t n);

// Narrow and wide texts are both UTF-8 strings here.
inline std::string widen(std::string s) { return s; }
inline std::string narrow(std::string s) { return s; }

// "Elapsed time: ..." text of a duration in milliseconds.
std::string beautify_duration(std::chrono::milliseconds d);
inline std::string beautify_duration(int64_t ms) { return beautify_duration(std::chrono::milliseconds(ms)); }

// Sums whole milliseconds of its runs on the steady clock.
class Stopwatch {
public:
    using clock = std::chrono::steady_clock;

    explicit Stopwatch(bool start = false);
    void Start();
    void Stop();
    void Reset();
    std::chrono::milliseconds Elapsed() const;
    std::string ElapsedToString() const;

private:
    bool m_running;
    clock::time_point m_start;
    clock::time_point m_last;
    int64_t m_total;
};

}  // namespace qlib
