// The FreeRDP dynamic-virtual-channel add-in: the records handed to FreeRDP and the
// transport of one dynamic channel.
#pragma once
#include <cstddef>
#include <string>
#include <type_traits>

#include <freerdp/dvc.h>

#include "ITransmission.h"
#include "VCClient.h"
#include "ZVClientConfig.h"
#include "qlibLOG.h"
#include "qlib_types.h"

#define ZV_FREERDP_TAG "com.freerdp.channels.zv.client"

class ZVVirtualChannelFreeRDP;

// Marks the add-in's own records.
constexpr UINT32 ZV_RECORD_TAG = 0xBEEF;

// The add-in name under which the plug-in is registered, and the two channel names.
constexpr const char* ZV_ADDIN_NAME = "zvclient";
constexpr const char* ZV_CONTROL_CHANNEL_NAME = "ZV4";
constexpr const char* ZV_DATA_CHANNEL_NAME = "ZV4D";

// The registered plug-in. FreeRDP uses only iface.
struct DvcPluginRecord {
    IWTSPlugin iface;
    zvlib::VCClient* pClient;               // owned
    ZVVirtualChannelFreeRDP* pControl;      // owned
    ZVVirtualChannelFreeRDP* pData;         // owned
    _ZV_CLIENT_CONFIG* pConfig;             // owned (new/delete: it holds a std::string)
};

// The listener callback of one channel.
struct ChannelListenerRecord {
    IWTSListenerCallback iface;
    IWTSPlugin* pPlugin;
    IWTSVirtualChannelManager* pChannelMgr;
    ZVVirtualChannelFreeRDP* pOwner;
    UINT32 tag;
};

// The callback of one open channel.
struct ChannelCallbackRecord {
    IWTSVirtualChannelCallback iface;
    IWTSPlugin* pPlugin;
    IWTSVirtualChannelManager* pChannelMgr;
    IWTSVirtualChannel* pChannel;
    ZVVirtualChannelFreeRDP* pOwner;
    UINT32 tag;
};

// FreeRDP calls through the interface at the start of each record.
static_assert(std::is_standard_layout<DvcPluginRecord>::value, "plain record");
static_assert(std::is_standard_layout<ChannelListenerRecord>::value, "plain record");
static_assert(std::is_standard_layout<ChannelCallbackRecord>::value, "plain record");
static_assert(offsetof(DvcPluginRecord, iface) == 0, "interface first");
static_assert(offsetof(ChannelListenerRecord, iface) == 0, "interface first");
static_assert(offsetof(ChannelCallbackRecord, iface) == 0, "interface first");
static_assert(sizeof(IWTSPlugin) == 7 * sizeof(void*), "seven pointers");

// The transport of one dynamic channel ("ZV4" or "ZV4D").
class ZVVirtualChannelFreeRDP : public zvlib::ZVVirtualChannel {
public:
    ZVVirtualChannelFreeRDP(QLOGDoc doc, std::string name);
    ~ZVVirtualChannelFreeRDP() override;
    ZVVirtualChannelFreeRDP(const ZVVirtualChannelFreeRDP&) = delete;
    ZVVirtualChannelFreeRDP& operator=(const ZVVirtualChannelFreeRDP&) = delete;

    // The server opens the channel: makes its callback record. A channel that holds a
    // record already refuses a second one.
    UINT OnNewConnection(IWTSListenerCallback* listener, IWTSVirtualChannel* channel, BYTE* data, BOOL* accept,
                         IWTSVirtualChannelCallback** out);
    UINT OnOpen();
    // Frees the callback record; FreeRDP frees the channel after this call.
    UINT OnClose();

    // Writes the block; the write is complete when it returns.
    qlib_bool Send(qlib_byte* block, qlib_dword length) override;
    qlib_bool CloseChannel() override;
    qlib_dword GetChannel() override;

    const std::string& Name() const { return m_strName; }
    ChannelListenerRecord* ListenerRecord() const { return m_pListener; }
    // The record of the open channel; null when none.
    ChannelCallbackRecord* CallbackRecord();

private:
    std::string m_strName;
    qlib_dword m_dwChannelId = 0;
    IWTSVirtualChannel* m_pChannel = nullptr;      // guarded by m_csConnected
    ChannelListenerRecord* m_pListener = nullptr;  // owned
    ChannelCallbackRecord* m_pCallback = nullptr;  // owned while open, guarded by m_csConnected
};

// Callbacks given to FreeRDP.
UINT zv_plugin_initialize(IWTSPlugin* plugin, IWTSVirtualChannelManager* manager);
UINT zv_plugin_terminated(IWTSPlugin* plugin);
UINT zv_on_new_channel_connection(IWTSListenerCallback* listener, IWTSVirtualChannel* channel, BYTE* data,
                                  BOOL* accept, IWTSVirtualChannelCallback** out);

extern "C" QLIB_EXPORT UINT DVCPluginEntry(IDRDYNVC_ENTRY_POINTS* entryPoints);
