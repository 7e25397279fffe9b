// The QMF print job (spool type 7): its bytes go into a job stream while its render thread runs
// the QMF parser over the same stream, so the document prints while it is still arriving.
#pragma once
#include <memory>

#include "CPrintJob.h"
#include "qlib_version.h"

class CQMFDocParser;
class IQMFDocumentSink;
class CQMFResourceManager;
class CStream;

class CPrintJobQMF : public CPrintJob {
public:
    CPrintJobQMF();
    CPrintJobQMF(ZARELDEVMODE408A devmode, qlib_tstr printer, qlib_tstr document, qlib_tstr user, qlib_tstr server,
                 qlib_datetime submitted, std::shared_ptr<CQMFResourceManager> resources,
                 qlib::qlib_ProductVersion serverVersion, qlib_dword jobId, qlib_dword extra, HANDLE context);
    ~CPrintJobQMF() override;

    void Start() override;
    void Render() override;
    void End() override;
    void Spool(qlib_byte* pData, qlib_dword dwLength) override;

    const std::shared_ptr<CStream>& GetStream() const { return m_pStream; }
    bool IsLegacy() const { return m_bLegacy; }
    // The parser's read wait: block flag, pause between reads in ms, number of reads
    // (1, 250, 1200 by default). Set before Start.
    void SetReadWait(qlib_bool bBlock, qlib_dword dwWaitMs, qlib_dword dwAttempts);
    // The document goes to sink instead of a CUPS job (tests). Set before Start.
    void SetDocumentSink(std::shared_ptr<IQMFDocumentSink> sink) { m_pSink = std::move(sink); }

private:
    void MakeStream();

    CQMFDocParser* m_pParser = nullptr;
    std::shared_ptr<CQMFResourceManager> m_pResources;
    std::shared_ptr<CStream> m_pStream;
    std::shared_ptr<IQMFDocumentSink> m_pSink;
    HANDLE m_hContext = nullptr;
    bool m_bLegacy = false;
    bool m_bSpoolFailed = false;  // a write lost bytes: later data is dropped
    qlib_bool m_bReadBlock = 1;
    qlib_dword m_dwReadWait = 250;
    qlib_dword m_dwReadAttempts = 1200;
};
