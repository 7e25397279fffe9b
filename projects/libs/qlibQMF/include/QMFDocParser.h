// Reads one QMF document from a job stream while it still arrives, rune by rune, and hands
// every rune to a renderer that prints it.
#pragma once
#include <memory>
#include <string>

#include "CPrintJob.h"
#include "QMFRender.h"
#include "QMFResourceManager.h"
#include "qlibLOG.h"
#include "qlibQMF_runes.h"
#include "qlibSTREAM.h"
#include "qlibStreamFilter.h"
#include "qlib_types.h"
#include "qlib_version.h"

class CQMFDocParser {
public:
    CQMFDocParser(CPrintJob* job, QLOGDoc doc, std::shared_ptr<CQMFResourceManager> resources,
                  qlib::qlib_ProductVersion* version, void* context);
    virtual ~CQMFDocParser();
    CQMFDocParser(const CQMFDocParser&) = delete;
    CQMFDocParser& operator=(const CQMFDocParser&) = delete;

    qlib_bool Open(std::shared_ptr<CStream> stream);
    qlib_bool Open(qlib_tstr path);
    qlib_bool Open(qlibSTREAM_WriteProc writeProc, void* writeUser, qlibSTREAM_ReadProc readProc, void* readUser);
    // True when the document's end rune was reached and the document printed.
    qlib_bool Print(int unused);
    qlib_bool Close();
    void SetOwner(qlib_tstring owner);
    qlib_bool SetWaitParams(qlib_bool block, qlib_dword interval, qlib_dword attempts);
    qlib_bool InputHeader();
    // A new rune (C heap block, released with free by the caller), or null: at the end of the
    // data, for a rune that cannot be read whole, and once the job is given up.
    PRUNE InputNextRune();

    // Renderers made by Print write their document to sink instead of a CUPS job.
    void SetDocumentSink(std::shared_ptr<IQMFDocumentSink> sink) { m_sink = std::move(sink); }

    bool IsOpen() const { return m_bOpen != 0; }
    const qlib_word* GetHeaderInfo() const { return m_headerInfo; }
    const std::shared_ptr<CStreamFilter>& GetReadFilter() const { return m_readFilter; }
    const std::shared_ptr<CQMFResourceManager>& GetResourceManager() const { return m_resources; }
    const qlib::qlib_ProductVersion& GetVersion() const { return m_version; }

private:
    qlib_bool OpenCommon();
    qlib_dword ReadBytes(qlib_byte* buffer, qlib_dword length);

    CPrintJob* m_pJob = nullptr;
    QLOGDoc m_pLog = nullptr;
    qlib_bool m_bOpen = 0;
    qlib::qlib_ProductVersion m_version = {7, 10, 1, 21429};
    std::shared_ptr<CQMFResourceManager> m_resources;
    qlib_bool m_bOwnsResources = 0;
    std::shared_ptr<CStream> m_stream;
    qlib_bool m_bOwnsStream = 0;
    std::shared_ptr<CStreamFilter> m_readFilter;
    qlib_bool m_bWait = 0;
    qlib_dword m_dwWaitInterval = 250;
    qlib_dword m_dwWaitAttempts = 1200;
    std::string m_owner;
    qlib_word m_headerInfo[4] = {1, 0, 0, 0};
    void* m_pContext = nullptr;
    std::shared_ptr<IQMFDocumentSink> m_sink;
};
