#include "qmf_logcapture.h"

#include <regex>

LogCapture::LogCapture() {
    m_doc = qlibLOG_startdoc4Ex("zvtest", "qmftest", "", nullptr, "1.0.0.0", "127.0.0.1", m_dir.path().c_str());
}

LogCapture::~LogCapture() {
    if (m_doc) qlibLOG_enddoc(m_doc);
}

std::vector<std::string> LogCapture::Finish() {
    if (m_doc) qlibLOG_enddoc(m_doc);
    m_doc = nullptr;
    static const std::regex kRecord(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \d{6}\t\w+ \[[^\]]*\]\t(.*)$)");
    std::vector<std::string> out;
    for (const std::string& name : zvtest::ListDir(m_dir.path())) {
        std::smatch m;
        for (const std::string& line : zvtest::ReadLines(m_dir.file(name)))
            if (std::regex_match(line, m, kRecord)) out.push_back(m[1]);
    }
    return out;
}
