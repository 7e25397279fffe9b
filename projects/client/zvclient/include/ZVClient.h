// The client plug-in's one object: answers version, ping, font and language requests, starts
// the printer query, takes print jobs into the spooler and sends its replies through the host.
#pragma once
#include <atomic>
#include <shared_mutex>
#include <string>
#include <thread>

#include "ZVClientRecords.h"
#include "ZarelBlock.h"
#include "qlibLOG.h"
#include "qlib_types.h"
#include "qlib_version.h"
#include "zarelvostens/IClientZV.h"

class CPrintSpooler;
struct ZARELQUERY40;

// Size of one font record of the font reply.
constexpr qlib_dword ZV_FONT_RECORD_SIZE = 136;
// The font the client names in its font reply.
constexpr const char* ZV_FONT_NAME = "Liberation Mono";
// The largest decompressed size one compressed port-data block may declare.
constexpr qlib_dword ZV_PORTDATA_MAX_UNCOMPRESSED = 128u * 1024u * 1024u;

class ZVClient : public zvlib::IClient {
public:
    ZVClient(zvlib::IClient& host, QLOGDoc log);
    ~ZVClient() override;
    ZVClient(const ZVClient&) = delete;
    ZVClient& operator=(const ZVClient&) = delete;

    // zvlib::IClient, in its slot order.
    operator zvlib::IClient*() override { return this; }
    bool Send(qlib_byte* block, qlib_dword length) override;
    bool SendData(qlib_byte* block, qlib_dword length) override;
    bool ProcessBlock(ZAREL_BLOCK_1* block) override;
    bool SetVersion(qlib::qlib_ProductVersion& version) override;
    bool SendCancelled(void* buffer) override;
    bool SendComplete(void* buffer) override;
    qlib_dword GetConnectionType() override;

    // Added by the client object.
    virtual qlib_bool Pong();
    virtual bool VersionCheck(_ZARELVERSION* version);
    virtual qlib_bool QueryPrinters(ZARELQUERY40* query);
    virtual qlib_bool QueryFonts();
    virtual qlib_bool QueryLangID();
    virtual qlib_bool Echo();

    void Initialize();
    void ReadConfig();
    void StartLogging();
    void GetClientCompatibilityFlags();
    void GetClientNotifyFlags();
    // Ends every log document the plug-in started (done by itself when the module goes) and
    // clears g_pPrintLog. No client object may exist.
    static void EndLogDocuments();

    // Print-job intake.
    void StartDoc(ZARELDOC_START_5A* record);
    void EndDoc(ZARELDOC_END_2A* record);
    void Spool(qlib_byte* data, qlib_dword length, bool compressed);

    // State, for the plug-in's own use and its tests.
    bool IsLogEnabled() const { return m_bLogEnable; }
    const std::string& GetLogLevel() const { return m_strLogLevel; }
    QLOGDoc GetLog() const { return m_pLog; }
    qlib_dword GetCurrentJobId() const { return m_dwCurrentJobId; }
    const qlib::qlib_ProductVersion& GetServerVersion() const { return m_ServerVersion; }
    const qlib_tstring& GetLocalUserName() const { return m_strUserName; }
    qlib_dword CompatibilityFlags() const { return m_dwCompatibilityFlags; }
    qlib_dword NotifyFlags() const { return m_dwNotifyFlags; }
    CPrintSpooler* GetSpooler() const { return m_pSpooler; }
    zvlib::IClient* GetHost() const { return m_pHost; }

private:
    // Handlers of the block rows; false ends the block's handling as not taken.
    bool ProcessBlockRows(ZAREL_BLOCK_1* block, const qlib_byte* bytes, qlib_dword size);
    void ProcessStartDoc(const qlib_byte* block);
    void ProcessEndDoc(const qlib_byte* block, qlib_dword size);
    // The current job never got its end-document record and cannot be completed: gives it up,
    // so that it stops at its next rune and its printer job is cancelled, instead of rendering
    // what has arrived and then waiting for data that cannot come.
    void EndUnfinishedJob(const char* caller);
    // A zero-filled reply block with its header.
    qlib_byte* NewReply(qlib_dword type, qlib_dword size);

    zvlib::IClient* m_pHost;
    bool m_bLogEnable = false;
    std::string m_strLogLevel = "CRUCIAL";
    HMODULE m_hCaller = nullptr;
    qlib_dword m_dwCompatibilityFlags = 0;
    qlib_dword m_dwNotifyFlags = 0;
    CPrintSpooler* m_pSpooler = nullptr;
    qlib_dword m_dwCurrentJobId = 0xFFFFFFFFu;
    qlib::qlib_ProductVersion m_ServerVersion = {7, 10, 1, 21429};

protected:
    // Printer query (held exclusively by the query thread while it works).
    std::shared_mutex m_csQuery;
    ZARELQUERY40* m_pSavedQuery = nullptr;  // C heap copy of the latest request
    std::thread m_queryThread;

private:
    qlib_tstring m_strUserName;
};

// The rate the printer query announces: the requested rate, unchanged.
qlib_dword ZVGetEffectiveClientBandwidthRate(qlib_dword connectionType, qlib_dword requestedRate,
                                             qlib_dword bandwidthFlags);

// The client object most recently made (read by nothing).
extern ZVClient* g_pZVClient;
// The same document as g_pPrintLog (read by nothing).
extern std::atomic<QLOGDoc> g_pZarelLibLog;
