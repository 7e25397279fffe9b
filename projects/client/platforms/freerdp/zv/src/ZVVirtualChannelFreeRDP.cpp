/*
 * Carries the traffic of one dynamic channel between FreeRDP and the client, through plain
 * callbacks that find their C++ object by way of a record. OnNewConnection makes the record,
 * OnOpen marks the channel connected, and OnClose detaches and frees the record. Incoming messages
 * go from the data callback to the plug-in's client, outgoing ones from Send to the channel's
 * Write. One mutex guards the channel pointer, the record and the connected flag, so a close waits
 * for a running Send. Exceptions are turned into error codes before they can reach FreeRDP's C
 * code.
 */
#include "ZVVirtualChannelFreeRDP.h"

#include <winpr/error.h>
#include <winpr/stream.h>
#include <winpr/wtsapi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>

namespace {

// The cast relies on iface being at offset 0. Null, a foreign tag or a missing owner gives null,
// which the callbacks answer with CHANNEL_RC_BAD_CHANNEL_HANDLE.
ChannelCallbackRecord* AsCallbackRecord(IWTSVirtualChannelCallback* callback) {
    auto* record = reinterpret_cast<ChannelCallbackRecord*>(callback);
    if (!record || record->tag != ZV_RECORD_TAG || !record->pOwner) return nullptr;
    return record;
}

UINT zv_on_data_received(IWTSVirtualChannelCallback* callback, wStream* data) {
    try {
        ChannelCallbackRecord* record = AsCallbackRecord(callback);
        if (!record) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
        auto* plugin = reinterpret_cast<DvcPluginRecord*>(record->pPlugin);
        if (!plugin || !plugin->pClient) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
        if (!data) return CHANNEL_RC_NULL_DATA;
        // Counts from the stream's current position, so bytes that FreeRDP has already consumed in
        // front of it are not passed on.
        const size_t remaining = Stream_GetRemainingLength(data);
        // The cast below keeps 32 bits only: a length of 0x100000001 would otherwise become 1.
        if (remaining > UINT32_MAX) return ERROR_INVALID_DATA;
        const qlib_dword size = static_cast<qlib_dword>(remaining);
        // An owner other than the plug-in's data channel is treated as the control channel.
        const qlib_dword channel =
            record->pOwner == plugin->pData ? zvlib::ZV_CHANNEL_DATA : zvlib::ZV_CHANNEL_CONTROL;
        plugin->pClient->Receive(Stream_Pointer(data), size, size, channel);
        return CHANNEL_RC_OK;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

UINT zv_on_open(IWTSVirtualChannelCallback* callback) {
    try {
        ChannelCallbackRecord* record = AsCallbackRecord(callback);
        if (!record) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
        return record->pOwner->OnOpen();
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

UINT zv_on_close(IWTSVirtualChannelCallback* callback) {
    try {
        ChannelCallbackRecord* record = AsCallbackRecord(callback);
        if (!record) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
        // Only the record of the open channel is ever handed out.
        if (record->pOwner->CallbackRecord() != record) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
        return record->pOwner->OnClose();
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

// The manager's answers; nothing they do can stop the callback that asks.
const char* ChannelName(IWTSVirtualChannelManager* manager, IWTSVirtualChannel* channel) {
    try {
        const char* name = (manager && manager->GetChannelName && channel) ? manager->GetChannelName(channel) : nullptr;
        // Never null, because the result goes straight into a %s of the log calls.
        return name ? name : "";
    } catch (...) {
        return "";
    }
}

// Gives 0 when the manager cannot be asked or throws, so 0 does not prove that the channel has
// that id.
UINT32 ChannelId(IWTSVirtualChannelManager* manager, IWTSVirtualChannel* channel) {
    try {
        return (manager && manager->GetChannelId && channel) ? manager->GetChannelId(channel) : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

ZVVirtualChannelFreeRDP::ZVVirtualChannelFreeRDP(QLOGDoc doc, std::string name)
    : zvlib::ZVVirtualChannel(doc), m_strName(std::move(name)) {
    QLOG(m_pLog, QLOG_NORMAL, "Creating virtual channel object (%p)", static_cast<void*>(this));
    m_dwConnectionType = zvlib::ZV_CONNECTION_FREERDP;
    // Zeroed memory, owned by this object until the destructor; it is null when the allocation
    // fails.
    m_pListener = static_cast<ChannelListenerRecord*>(std::calloc(1, sizeof(ChannelListenerRecord)));
}

ZVVirtualChannelFreeRDP::~ZVVirtualChannelFreeRDP() {
    QLOG(m_pLog, QLOG_NORMAL, "Destroying virtual channel object (%p)", static_cast<void*>(this));
    if (IsConnected()) {
        QLOG(m_pLog, QLOG_NORMAL, "still connected, closing channel");
        // Close may run the closed callback, which frees the record through OnClose. That is why
        // m_pCallback is read only after this call.
        CloseChannel();
    }
    std::free(m_pListener);
    m_pListener = nullptr;
    // The closed callback frees the record of a channel FreeRDP closed; only one still held is freed here.
    ChannelCallbackRecord* record;
    {
        std::lock_guard<std::mutex> lock(m_csConnected);
        record = m_pCallback;
        m_pCallback = nullptr;
        m_pChannel = nullptr;
    }
    std::free(record);
}

ChannelCallbackRecord* ZVVirtualChannelFreeRDP::CallbackRecord() {
    std::lock_guard<std::mutex> lock(m_csConnected);
    return m_pCallback;
}

// Builds the record completely before taking the lock, then publishes it only if no other is held.
// On success accept is not written, so the caller's preset value stands.
UINT ZVVirtualChannelFreeRDP::OnNewConnection(IWTSListenerCallback* listener, IWTSVirtualChannel* channel, BYTE*,
                                              BOOL* accept, IWTSVirtualChannelCallback** out) {
    QLOG(m_pLog, QLOG_NORMAL, "OnNewConnection (%p)", static_cast<void*>(this));
    auto* lrec = reinterpret_cast<ChannelListenerRecord*>(listener);
    if (!lrec || !channel || !out) return ERROR_INVALID_PARAMETER;
    auto* record = static_cast<ChannelCallbackRecord*>(std::calloc(1, sizeof(ChannelCallbackRecord)));
    if (!record) return CHANNEL_RC_NO_MEMORY;
    record->iface.OnDataReceived = zv_on_data_received;
    record->iface.OnOpen = zv_on_open;
    record->iface.OnClose = zv_on_close;
    record->pPlugin = lrec->pPlugin;
    record->pChannelMgr = lrec->pChannelMgr;
    record->pChannel = channel;
    record->pOwner = this;
    record->tag = ZV_RECORD_TAG;
    // Asked before the lock is taken, so the manager's code does not run while it is held.
    const UINT32 id = ChannelId(lrec->pChannelMgr, channel);
    ChannelCallbackRecord* const made = record;
    {
        std::lock_guard<std::mutex> lock(m_csConnected);
        if (!m_pCallback) {
            m_dwChannelId = id;
            m_pChannel = channel;
            m_pCallback = record;
            // Null now means that ownership has passed to m_pCallback; a pointer still set after
            // the block marks a refused connection. The variable made keeps the address for the
            // caller.
            record = nullptr;
        }
    }
    if (record) {
        // The first record stays with the open channel; this one is not handed out.
        std::free(record);
        QLOG(m_pLog, QLOG_NORMAL, "FAIL: OnNewConnection: channel %s is open already, refusing another",
             m_strName.c_str());
        if (accept) *accept = FALSE;
        return CHANNEL_RC_ALREADY_OPEN;
    }
    *out = &made->iface;
    return CHANNEL_RC_OK;
}

UINT ZVVirtualChannelFreeRDP::OnOpen() {
    ChannelCallbackRecord* record = CallbackRecord();
    if (!record) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    const UINT32 id = ChannelId(record->pChannelMgr, record->pChannel);
    // A repeated open is only logged and still succeeds.
    if (IsConnected()) QLOG(m_pLog, QLOG_NORMAL, "OnOpen: channel already open?");
    QLOG(m_pLog, QLOG_NORMAL, "OnOpen: %u [%s]", id, ChannelName(record->pChannelMgr, record->pChannel));
    // From here on Send accepts data.
    SetConnected(true);
    return CHANNEL_RC_OK;
}

// Logs first, while the record and its channel are still valid, then detaches both and frees the
// record. The caller must not use the callback pointer again.
UINT ZVVirtualChannelFreeRDP::OnClose() {
    ChannelCallbackRecord* record = CallbackRecord();
    if (!record) return CHANNEL_RC_BAD_CHANNEL_HANDLE;
    const UINT32 id = ChannelId(record->pChannelMgr, record->pChannel);
    if (!IsConnected()) QLOG(m_pLog, QLOG_NORMAL, "OnClose: channel already closed?");
    QLOG(m_pLog, QLOG_NORMAL, "OnClose: %u [%s]", id, ChannelName(record->pChannelMgr, record->pChannel));
    {
        // A Send in progress holds this lock across its write: the channel stays valid until it ends.
        std::lock_guard<std::mutex> lock(m_csConnected);
        // Flag, channel and record change in one locked step, so Send finds either an open channel
        // or none.
        m_bConnected = FALSE;
        m_pChannel = nullptr;
        m_pCallback = nullptr;
    }
    record->tag = 0;
    std::free(record);
    return CHANNEL_RC_OK;
}

qlib_bool ZVVirtualChannelFreeRDP::Send(qlib_byte* block, qlib_dword length) {
    QLOG(m_pLog, QLOG_NORMAL, "Send %u", length);
    if (!block) return FALSE;
    // Held until Write returns, which also keeps two senders from writing at once. Write must not
    // lead back into OnClose on the same thread, as a std::mutex cannot be locked twice.
    std::lock_guard<std::mutex> lock(m_csConnected);
    if (!m_bConnected || !m_pChannel || !m_pChannel->Write) {
        QLOG(m_pLog, QLOG_NORMAL, "FAIL: Send: channel %s is not open", m_strName.c_str());
        return FALSE;
    }
    UINT result;
    try {
        result = m_pChannel->Write(m_pChannel, length, block, nullptr);
    } catch (...) {
        // An exception becomes an error code so that it takes the same logged failure path as a
        // refused write.
        result = ERROR_INTERNAL_ERROR;
    }
    if (result != CHANNEL_RC_OK) {
        QLOG(m_pLog, QLOG_NORMAL, "send failed, error code %u", result);
        return FALSE;
    }
    return TRUE;
}

// Only asks FreeRDP to close. The connected flag and the record stay as they are until OnClose
// runs, so TRUE means that the request was accepted, not that the channel is gone.
qlib_bool ZVVirtualChannelFreeRDP::CloseChannel() {
    QLOG(m_pLog, QLOG_NORMAL, "Close");
    IWTSVirtualChannel* channel;
    {
        std::lock_guard<std::mutex> lock(m_csConnected);
        channel = m_pChannel;
    }
    if (!channel || !channel->Close) return FALSE;
    // Not under the lock: FreeRDP may call the closed callback from inside Close.
    try {
        return channel->Close(channel) == CHANNEL_RC_OK ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

// The id is 0 before the first connection and is kept after OnClose, so it does not tell whether
// the channel is open.
qlib_dword ZVVirtualChannelFreeRDP::GetChannel() {
    std::lock_guard<std::mutex> lock(m_csConnected);
    return m_dwChannelId;
}
