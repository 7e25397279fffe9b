// The transport of one virtual channel, as the channel client sees it, and the base that
// keeps a transport's connected state and connection type.
#pragma once
#include <mutex>

#include "qlibLOG.h"
#include "qlib_types.h"

namespace zvlib {

// Connection types of the transports.
constexpr qlib_dword ZV_CONNECTION_NONE = 0;
constexpr qlib_dword ZV_CONNECTION_ICA = 2;      // queues, completes from its poll
constexpr qlib_dword ZV_CONNECTION_FREERDP = 5;  // writes at once

// The virtual operations and their order are shared by separately built modules.
class ITransmission {
public:
    virtual ~ITransmission() {}
    virtual operator ITransmission*() = 0;
    // True when the transport took the block (queued or written).
    virtual qlib_bool Send(qlib_byte* block, qlib_dword length) = 0;
    virtual qlib_dword GetConnectionType() = 0;
    virtual qlib_dword IsConnected() = 0;
    virtual int OpenChannel() = 0;
    virtual qlib_bool CloseChannel() = 0;
    virtual qlib_dword GetChannel() = 0;
};

class ZVVirtualChannel : public ITransmission {
public:
    explicit ZVVirtualChannel(QLOGDoc doc) : m_pLog(doc) {}
    ~ZVVirtualChannel() override {}
    ZVVirtualChannel(const ZVVirtualChannel&) = delete;
    ZVVirtualChannel& operator=(const ZVVirtualChannel&) = delete;

    operator ITransmission*() override { return this; }
    qlib_dword GetConnectionType() override { return m_dwConnectionType; }
    qlib_dword IsConnected() override {
        std::lock_guard<std::mutex> lock(m_csConnected);
        return m_bConnected;
    }
    int OpenChannel() override { return 0; }

protected:
    // Writes the connected flag under the connected-state lock.
    void SetConnected(bool connected) {
        std::lock_guard<std::mutex> lock(m_csConnected);
        m_bConnected = connected ? TRUE : FALSE;
    }

    QLOGDoc m_pLog;
    qlib_dword m_bConnected = FALSE;
    qlib_dword m_dwConnectionType = ZV_CONNECTION_NONE;
    qlib_dword m_dwJobDelay = 0;  // milliseconds per job, read by the ICA transport
    std::mutex m_csConnected;     // guards m_bConnected
};

}  // namespace zvlib
