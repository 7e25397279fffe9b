// The qlib logging API: log documents over an asynchronous file worker.
#pragma once
#include <cstdarg>
#include <string>

#include "qlib_types.h"

struct _QLOGDocA;
typedef _QLOGDocA* QLOGDoc;

// Message types: 0 normal lines and failures, 1 warnings, 2 entry/exit/information, 4 verbose.
enum : short { QLOG_NORMAL = 0, QLOG_WARN = 1, QLOG_INFO = 2, QLOG_VERBOSE = 4 };

extern "C" {
QLIB_EXPORT extern int32_t g_bSuppressAutoLogHeader;
}

QLIB_EXPORT QLOGDoc qlibLOG_startdoc4(qlib_tstr product, qlib_tstr prefix, qlib_tstr id, HMODULE module,
                                      qlib_tstr version, qlib_tstr ip);
QLIB_EXPORT QLOGDoc qlibLOG_startdoc4Ex(qlib_tstr product, qlib_tstr prefix, qlib_tstr id, HMODULE module,
                                        qlib_tstr version, qlib_tstr ip, qlib_tstr folder);
QLIB_EXPORT QLOGDoc qlibLOG_startdoc2SuffixVerX(...);
QLIB_EXPORT void qlibLOG_traceX(QLOGDoc doc, short type, qlib_tstr file, int line, qlib_tstr function,
                                qlib_tstr format, ...) __attribute__((format(printf, 6, 7)));
QLIB_EXPORT void qlibLOG_enddoc(QLOGDoc doc);
QLIB_EXPORT int qlibLOG_StartUp();
QLIB_EXPORT int qlibLOG_ShutDown();

// Traces at the caller's position.
#define QLOG(doc, type, ...) qlibLOG_traceX((doc), (type), __FILE__, __LINE__, __func__, __VA_ARGS__)

// Scope guard tracing "Entry" and "Exit" at message type 2.
class QLIB_EXPORT CLogEntryExit {
public:
    CLogEntryExit(QLOGDoc doc, qlib_tstr file, qlib_tstr function, int line);
    ~CLogEntryExit();
    CLogEntryExit(const CLogEntryExit&) = delete;
    CLogEntryExit& operator=(const CLogEntryExit&) = delete;
    void SetLineNo(int line);

private:
    QLOGDoc m_doc;
    std::string m_function;
    std::string m_file;
    int m_line;
};

#define QLOG_ENTRY_EXIT(doc) CLogEntryExit qlogEntryExit_((doc), __FILE__, __func__, __LINE__)
