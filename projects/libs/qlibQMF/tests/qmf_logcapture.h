// Captures the messages that a real log document writes, for tests of log lines.
#pragma once
#include <string>
#include <vector>

#include "qlibLOG.h"
#include "zvtest/zvtest.h"

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QLOGDoc doc() const { return m_doc; }
    // Ends the document and returns the message text of every record, in order.
    std::vector<std::string> Finish();

private:
    zvtest::TempHome m_home;
    zvtest::TempDir m_dir;
    QLOGDoc m_doc = nullptr;
};
