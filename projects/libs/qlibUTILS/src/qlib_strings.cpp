/*
 * Small string helpers, a zeroing routine, and a stopwatch whose total is printed through
 * beautify_duration. The trim functions change their argument and return it. Stopwatch adds up the
 * spans between Start and Stop until Reset.
 */
#include "qlib_strings.h"

#include <algorithm>

namespace qlib {

namespace {

bool IsCSpace(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        return true;
    default:
        return false;
    }
}

// Appends "<n> <unit>[s]", after ", " and with two digits when it follows an earlier part.
void AppendPart(std::string& out, int64_t n, const char* unit, bool& any, bool twoDigits) {
    if (any)
        out += ", ";
    any = true;
    std::string num = std::to_string(n);
    if (twoDigits && num.size() < 2)
        num.insert(0, 1, '0');
    out += num;
    out += unit;
    if (n != 1)
        out += 's';
}

}  // namespace

std::string& LeftTrimA(std::string& s) {
    auto it = std::find_if(s.begin(), s.end(), [](char c) { return !IsCSpace(c); });
    s.erase(s.begin(), it);
    return s;
}

std::string& RightTrimA(std::string& s) {
    auto it = std::find_if(s.rbegin(), s.rend(), [](char c) { return !IsCSpace(c); });
    // base() points just past the last character to keep. For a string of nothing but spaces it
    // equals begin(), so everything is erased.
    s.erase(it.base(), s.end());
    return s;
}

std::string& TrimA(std::string& s) {
    RightTrimA(s);
    return LeftTrimA(s);
}

void memzero(void* p, size_t n) {
    // volatile keeps the compiler from dropping writes to memory that is not read afterwards.
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--)
        *b++ = 0;
}

void CopyAndZeroDestA(const std::string& src, char* dest, size_t n) {
    if (!dest || n == 0)
        return;
    memzero(dest, n);
    // One byte is held back for the terminating zero: 10 characters into a buffer of 8 leave 7 and
    // a zero.
    size_t len = std::min(src.size(), n - 1);
    if (len)
        src.copy(dest, len);
}

// 3605007 ms gives "Elapsed time: 1 hour, 00 minutes, 05 seconds, 7 milliseconds". Leading units
// that are zero are left out, later ones are kept, and 0 ms gives "0 milliseconds".
std::string beautify_duration(std::chrono::milliseconds d) {
    int64_t ms = d.count();
    const int64_t days = ms / 86400000;
    ms %= 86400000;
    const int64_t hours = ms / 3600000;
    ms %= 3600000;
    const int64_t minutes = ms / 60000;
    ms %= 60000;
    const int64_t seconds = ms / 1000;
    ms %= 1000;

    std::string out = "Elapsed time: ";
    bool any = false;
    if (days)
        AppendPart(out, days, " day", any, false);
    if (any || hours)
        AppendPart(out, hours, " hour", any, any);
    if (any || minutes)
        AppendPart(out, minutes, " minute", any, any);
    if (any || seconds)
        AppendPart(out, seconds, " second", any, any);
    AppendPart(out, ms, " millisecond", any, false);
    return out;
}

Stopwatch::Stopwatch(bool start) : m_running(false), m_start(), m_last(), m_total(0) {
    if (start)
        Start();
}

void Stopwatch::Start() {
    if (m_running)
        return;
    // m_total is left alone, so a stopped watch resumes from its earlier total.
    m_start = m_last = clock::now();
    m_running = true;
}

void Stopwatch::Stop() {
    if (!m_running)
        return;
    const clock::time_point now = clock::now();
    m_last = now;
    m_total += std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start).count();
    m_start = now;
    m_running = false;
}

void Stopwatch::Reset() {
    m_running = false;
    m_total = 0;
}

std::chrono::milliseconds Stopwatch::Elapsed() const {
    int64_t total = m_total;
    // Adds the span still running without changing any member, so it can be called at any time.
    if (m_running)
        total += std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - m_start).count();
    return std::chrono::milliseconds(total);
}

std::string Stopwatch::ElapsedToString() const {
    return beautify_duration(Elapsed());
}

}  // namespace qlib
