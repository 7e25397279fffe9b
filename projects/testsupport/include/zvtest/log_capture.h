// A real log document in a private folder, for tests of log lines: Messages() ends it and
// returns its records' message texts in order. Header-only: the test links the logging library.
#pragma once
#include <string>
#include <vector>

#include "qlibLOG.h"
#include "zvtest/zvtest.h"

namespace zvtest {

class LogCapture {
public:
    LogCapture() {
        m_doc = qlibLOG_startdoc4Ex("test", "zvtest", "1", nullptr, "7.10.1.21429", "", m_dir.path().c_str());
    }
    ~LogCapture() { End(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    QLOGDoc doc() const { return m_doc; }
    std::vector<std::string> Messages() {
        End();
        std::vector<std::string> out;
        for (const LogRecord& r : ReadLogFolder(m_dir.path())) out.push_back(r.message);
        return out;
    }

private:
    void End() {
        if (m_doc) qlibLOG_enddoc(m_doc);
        m_doc = nullptr;
    }
    TempHome m_home;
    TempDir m_dir;
    QLOGDoc m_doc = nullptr;
};

}  // namespace zvtest
