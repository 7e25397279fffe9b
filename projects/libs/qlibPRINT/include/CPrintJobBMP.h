// The page-image export job (spool type 8): reads the job's stream as QMF runes and writes the
// payload of every page-image rune into a numbered file named from the export destination.
#pragma once
#include <memory>

#include "CPrintJob.h"
#include "qlibQMF_runes.h"

class CStream;

class CPrintJobBMP : public CPrintJob {
public:
    CPrintJobBMP();
    CPrintJobBMP(ZARELDEVMODE408A devmode, qlib_tstr printer, qlib_tstr document, qlib_tstr user, qlib_tstr server,
                 qlib_datetime submitted, qlib_dword jobId, qlib_dword extra);
    ~CPrintJobBMP() override;

    void Start() override;
    void Render() override;
    void End() override;
    void Spool(qlib_byte* pData, qlib_dword dwLength) override;

    void ExportSetup() {}

    // The folder and name stem of the page files; empty (the default) writes no files. Set it
    // before Start. Longer texts are cut at 259 bytes.
    void SetExportDestination(qlib_tstr destination);
    const char* GetExportDestination() const { return m_szExportDestination; }
    // Pauses between reads that find too little data, and their number (20000 ms, 45).
    void SetReadWait(qlib_dword dwWaitMs, qlib_dword dwAttempts);

    const std::shared_ptr<CStream>& GetStream() const { return m_pStream; }

private:
    // Reads the next rune header; false when fewer than 8 bytes came.
    bool GetRune(const std::shared_ptr<CStream>& stream, _RUNE& rune);
    void MakeStream();
    // Reads one page-image payload, writing it to the page file when one is open.
    void ExportPage(qlib_dword dwPayload, int nPage);

    std::shared_ptr<CStream> m_pStream;
    char m_szExportDestination[260] = {0};
    qlib_dword m_dwReadWait = 20000;
    qlib_dword m_dwReadAttempts = 45;
    bool m_bSpoolFailed = false;  // a write lost bytes: later data is dropped
};
