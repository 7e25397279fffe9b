// A channel transport for the fuzz targets that checks every reply sent on it.
#pragma once
#include "ITransmission.h"
#include "ZarelBlock.h"
#include "fuzz_support.h"

namespace zvfuzz {

// A transport that writes at once (connection type 5: the sender releases the block when Send
// returns). Every block sent must be a whole block: signature, and a total size that is the
// length handed over.
class CheckingChannel : public zvlib::ZVVirtualChannel {
public:
    CheckingChannel() : zvlib::ZVVirtualChannel(nullptr) {
        m_dwConnectionType = zvlib::ZV_CONNECTION_FREERDP;
        SetConnected(true);
    }
    qlib_bool Send(qlib_byte* block, qlib_dword length) override {
        if (!block || length < sizeof(ZAREL_BLOCK_1)) Fail("a reply shorter than a block header");
        if (ReadLE32(block) != ZVV4_BLOCK_SIGNATURE) Fail("a reply without the block signature");
        if (ReadLE32(block + 12) != length) Fail("a reply whose total size is not its length");
        // Every byte of the reply is readable.
        volatile qlib_byte sum = 0;
        for (qlib_dword i = 0; i < length; ++i) sum = static_cast<qlib_byte>(sum + block[i]);
        ++sent;
        return TRUE;
    }
    qlib_bool CloseChannel() override { return TRUE; }
    qlib_dword GetChannel() override { return 0; }
    size_t sent = 0;
};

}  // namespace zvfuzz
