// A print job as the spooler sees it: one document from the server, fed with port data on
// the receive thread, started on the spooler thread and rendered on a thread of its own.
#pragma once
#include <atomic>
#include <string>

#include "qlibLOG.h"
#include "qlibPRINT_devmode.h"
#include "qlib_events.h"
#include "qlib_types.h"
#include "qlib_version.h"

#ifndef QLIB_DATETIME_DEFINED
#define QLIB_DATETIME_DEFINED
// A date-time carried by value; nothing reads its fields.
struct qlib_datetime {
    qlib_word wYear;
    qlib_word wMonth;
    qlib_word wDayOfWeek;
    qlib_word wDay;
    qlib_word wHour;
    qlib_word wMinute;
    qlib_word wSecond;
    qlib_word wMilliseconds;
};
#endif

// The server version every job starts with (7.10.1.21429).
extern QLIB_EXPORT qlib::qlib_ProductVersion g_ServerVersion;

class CPrintJob {
public:
    // An empty job: no names, no device mode, the receive-finished event.
    CPrintJob();
    CPrintJob(ZARELDEVMODE408A devmode, qlib_tstr printer, qlib_tstr document, qlib_tstr user, qlib_tstr server,
              qlib_datetime submitted, qlib_dword jobId, qlib_dword extra);
    virtual ~CPrintJob();
    CPrintJob(const CPrintJob&) = delete;
    CPrintJob& operator=(const CPrintJob&) = delete;

    // Spooler thread, once, when the job leaves the print queue.
    virtual void Start() = 0;
    // The job's render thread, once; returns when the job may be removed.
    virtual void Render() = 0;
    // The job's data is complete (under the spooler lock).
    virtual void End() = 0;
    // Appends port data (under the spooler lock).
    virtual void Spool(qlib_byte* pData, qlib_dword dwLength) = 0;

    // The job can no longer be completed (its session went, or a new document took its place,
    // before its end of document came): marks it given up, then ends its data. Its reader stops
    // at the next rune instead of working through the data that is already there, and cancels
    // the printer's job (under the spooler lock).
    void GiveUp();
    // True once the job was given up; read by the job's render thread.
    bool IsGivenUp() const { return m_bGivenUp.load(); }

    // Returns the previous priority.
    qlib_dword SetPriority(qlib_dword dwPriority);
    void SetVersion(qlib::qlib_ProductVersion& version);

    qlib_dword GetJobId() const { return m_dwJobId; }
    qlib_dword GetExtra() const { return m_dwExtra; }
    const ZARELDEVMODE408A& GetDevMode() const { return m_devmode; }
    const qlib_tstring& GetPrinterName() const { return m_printerName; }
    const qlib_tstring& GetDocumentName() const { return m_documentName; }
    const qlib_tstring& GetUserName() const { return m_userName; }
    const qlib_tstring& GetServerName() const { return m_serverName; }
    const qlib_datetime& GetSubmitted() const { return m_submitted; }
    const qlib::qlib_ProductVersion& GetVersion() const { return m_version; }
    // Manual-reset; set by End when the job's data is complete.
    qlib::qlib_event_t GetReceiveFinishedEvent() const { return m_hReceiveFinished; }

protected:
    qlib_dword m_dwJobId = 0;
    qlib_dword m_dwExtra = 0;
    qlib_dword m_dwPriority = 5;
    ZARELDEVMODE408A m_devmode;
    qlib_tstring m_printerName;
    qlib_tstring m_documentName;
    qlib_tstring m_userName;
    qlib_tstring m_serverName;
    qlib_datetime m_submitted;
    qlib::qlib_ProductVersion m_version;
    qlib::qlib_event_t m_hReceiveFinished = nullptr;
    std::atomic<bool> m_bGivenUp{false};
};

// Replaces every occurrence of search, scanning on after each inserted replacement; returns
// the number of replacements (0 for an empty search text).
size_t replace_all(std::string& text, const std::string& search, const std::string& replacement);
// The current UTC time as YYYY-mm-dd-HH-MM-SS.mmm.
std::string getTimestamp();
// Expands %s (path), %f (its file name), %p (its folder), %u (local user), %t (time stamp),
// %x and %y in that order. Null arguments count as empty texts.
std::string InterpretArgs(const char* pszTemplate, const char* pszPath, const char* pszX, const char* pszY);
