// One ICA virtual channel: opened through the host's driver call, received through the
// data hook, sent asynchronously one packet per poll.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>

#include "ITransmission.h"
#include "icahost.h"
#include "qlibLOG.h"
#include "qlib_types.h"

// One queued block.
struct _ICAJOB {
    qlib_dword dwType;      // 1
    qlib_dword dwSize;      // bytes of the block
    qlib_byte* pBuffer;     // the block, owned by the channel client
    qlib_dword dwSent;      // bytes sent so far
    qlib_dword dwMaxChunk;  // the channel's maximum chunk when the job was made
    qlib_dword dwDelay;     // milliseconds to wait after an unfinished packet
    qlib_dword dwReserved;
};

class ZVVirtualChannelICA6 : public zvlib::ZVVirtualChannel {
public:
    static constexpr qlib_word kInitialChunk = 2044;

    explicit ZVVirtualChannelICA6(QLOGDoc doc);
    ~ZVVirtualChannelICA6() override;

    using zvlib::ZVVirtualChannel::OpenChannel;
    // 0 or the host's error code.
    int OpenChannel(PVD vd, const char* name);
    // 0 or the host's error code; a maximum write size that cannot hold the packet header
    // and one byte is refused.
    int RegisterHooks(PVD vd, PICA_DATA_HOOK hook);
    qlib_bool Send(qlib_byte* block, qlib_dword length) override;
    // 0 a packet went out, 30 no output buffer, 21 nothing to send, else the host's code.
    qlib_long Poll();
    // 0 when it was connected, 1 when not.
    qlib_bool CloseChannel() override;
    qlib_dword GetChannel() override { return m_wChannel; }

    // False when the data buffer could not be allocated.
    bool HasDataBuffer() const { return m_pDataBuffer != nullptr; }
    qlib_word MaxChunk() const { return m_wMaxChunk; }

private:
    // Reports the buffer complete, frees the record and drops it from the queue front.
    void CompleteFront();

    qlib_word m_wChannel = 0;
    void* m_pWdContext = nullptr;
    PICA_OUTBUF_RESERVE m_pfnOutBufReserve = nullptr;
    PICA_OUTBUF_APPEND m_pfnOutBufAppend = nullptr;
    PICA_OUTBUF_WRITE m_pfnOutBufWrite = nullptr;
    PICA_APPEND_VC_HEADER m_pfnAppendVcHeader = nullptr;
    qlib_byte* m_pDataBuffer = nullptr;
    std::mutex m_csQueue;  // guards the queue, the jobs and the data buffer
    std::deque<_ICAJOB*> m_queue;
    qlib_word m_wMaxChunk = kInitialChunk;
};
