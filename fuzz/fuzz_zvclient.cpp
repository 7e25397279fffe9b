// The client object's block handling: start-document, port-data (raw and LZ4) and
// end-document blocks and the fixed replies, with the spooler's jobs running behind them.
// No CUPS scheduler is reachable: a job's printer is never found.
//
// Input: whole blocks one after the other, each as long as its header's total size says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CPrintSpooler.h"
#include "VCClient.h"
#include "ZVClient.h"
#include "fuzz_channel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        zvfuzz::CheckingChannel control, dataChannel;
        zvlib::VCClient host(nullptr);
        host.m_pChannel1 = &control;
        host.m_pChannel2 = &dataChannel;
        std::unique_ptr<ZVClient> client(new ZVClient(host, nullptr));
        // Jobs still running when the object goes get the end of their data at once.
        if (client->GetSpooler()) client->GetSpooler()->SetStopWait(0, 0);

        size_t at = 0;
        while (size - at >= sizeof(ZAREL_BLOCK_1)) {
            const qlib_dword total = zvfuzz::ReadLE32(data + at + 12);
            const size_t length = total < sizeof(ZAREL_BLOCK_1) ? sizeof(ZAREL_BLOCK_1) : total;
            if (length > size - at) break;
            const qlib_dword type = zvfuzz::ReadLE32(data + at + 4);
            // The printer query asks CUPS on a thread of its own: left out.
            if (type != ZVV4_BLOCK_TYPE_PRINTER_REQUEST) {
                // The block in a buffer of exactly its size, as the channel client hands it over.
                std::unique_ptr<qlib_byte, decltype(&std::free)> block(static_cast<qlib_byte*>(std::malloc(length)),
                                                                       &std::free);
                if (!block) break;
                std::memcpy(block.get(), data + at, length);
                client->ProcessBlock(reinterpret_cast<ZAREL_BLOCK_1*>(block.get()));
            }
            at += length;
        }
        client.reset();
    }
    zvfuzz::ResetHome();
    return 0;
}
