// Test helper for the print job and spooler tests: device modes, a zero time, the library's
// log document for a scope and counting log lines.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CPrintJob.h"
#include "qlibPRINT_log.h"

namespace printtest {

// A device mode with only its size set.
inline ZARELDEVMODE408A BlankDevMode() {
    ZARELDEVMODE408A dm;
    std::memset(&dm, 0, sizeof(dm));
    dm.dm.dmSize = DEVMODEA_SIZE;
    return dm;
}

// A blank device mode with the version 4 signatures at both ends.
inline ZARELDEVMODE408A SignedDevMode() {
    ZARELDEVMODE408A dm = BlankDevMode();
    dm.dwSignatureStart = ZARELDEVMODE_SIGNATURE_V4;
    dm.dwSignatureEnd = ZARELDEVMODE_SIGNATURE_V4;
    return dm;
}

inline qlib_datetime Zero() {
    qlib_datetime t;
    std::memset(&t, 0, sizeof(t));
    return t;
}

// Points the library's log at doc for the scope.
struct ScopedPrintLog {
    explicit ScopedPrintLog(QLOGDoc doc) : old(g_pPrintLog) { g_pPrintLog = doc; }
    ~ScopedPrintLog() { g_pPrintLog = old; }
    ScopedPrintLog(const ScopedPrintLog&) = delete;
    ScopedPrintLog& operator=(const ScopedPrintLog&) = delete;
    QLOGDoc old;
};

inline size_t CountOf(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

}  // namespace printtest
