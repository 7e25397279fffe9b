// The channel client's block reassembly and dispatch, with the bytes of both channels arriving
// in pieces of any size.
//
// Input: one option byte (bit 0: a plug-in object that declines every block is present), then
// pieces: a control byte (bit 0: the data channel; bit 7: a channel that does not exist), a u16 length, that many bytes.
#include <cstdint>
#include <vector>

#include "VCClient.h"
#include "fuzz_channel.h"

namespace {

// Reads every byte of each block it is offered, then declines it.
class DecliningClient : public zvlib::IClient {
public:
    DecliningClient() : zvlib::IClient(nullptr) {}
    operator zvlib::IClient*() override { return this; }
    bool SendData(qlib_byte*, qlib_dword) override { return false; }
    bool ProcessBlock(ZAREL_BLOCK_1* block) override {
        if (!block) zvfuzz::Fail("a null block offered to the plug-in object");
        const auto* bytes = reinterpret_cast<const qlib_byte*>(block);
        const qlib_dword total = zvfuzz::ReadLE32(bytes + 12);
        if (total < sizeof(ZAREL_BLOCK_1)) zvfuzz::Fail("a block shorter than its header offered");
        volatile qlib_byte sum = 0;
        for (qlib_dword i = 0; i < total; ++i) sum = static_cast<qlib_byte>(sum + bytes[i]);
        return false;
    }
    bool SetVersion(qlib::qlib_ProductVersion&) override { return true; }
    qlib_dword GetConnectionType() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Bytes in(data, size);
    const uint8_t options = in.U8();
    {
        zvfuzz::CheckingChannel control, dataChannel;
        zvlib::VCClient client(nullptr);
        client.DownloadMgr().SetSystemPluginFolder(zvfuzz::SystemFolder(), "libZVClientPlugin.dylib");
        client.m_pChannel1 = &control;
        client.m_pChannel2 = &dataChannel;
        if (options & 1) client.SetClient(new DecliningClient);

        qlib_dword total = 0;
        while (in.Left()) {
            const uint8_t control_byte = in.U8();
            const uint16_t length = in.U16();
            std::vector<uint8_t> piece = in.Take(length);  // the host's buffer
            total += static_cast<qlib_dword>(piece.size());
            // Bit 7 names the channel by the whole byte: one that does not exist.
            const qlib_dword channel = (control_byte & 0x80) ? control_byte : (control_byte & 1);
            client.Receive(piece.empty() ? nullptr : piece.data(), static_cast<qlib_dword>(piece.size()), total,
                           channel);
        }
    }
    zvfuzz::ResetHome();
    return 0;
}
