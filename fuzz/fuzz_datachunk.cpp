// DataChunk construction from the wire, the payload readers, and the writer side on what was
// read: a chain joined again, and a payload finalized and read back must give the same bytes.
//
// Input: a mode byte, eight reader operations, then the wire bytes of one chunk.
//   mode bits 0-1: how the chunk is read (0: with the bytes available, 1: trusting the chunk's
//   own size where the input holds it, 2: into a caller's buffer whose room is the next u16,
//   3: the constructor with the bytes available); bits 2-3: compression of the write-back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZarelBlock.h"
#include "fuzz_support.h"
#include "qlib_datachunk.h"
#include "qlib_deserialize.h"

namespace {

typedef qlib::DataChunk<ZAREL_BLOCK_1> Chunk;

// Payloads larger than this are not written back (compression time, not correctness).
constexpr qlib_dword kWriteBackLimit = 1u << 20;

void RunReaders(std::shared_ptr<Chunk>& chunk, const uint8_t ops[8]) {
    uint64_t index = 0;
    for (int k = 0; k < 8; ++k) {
        const uint8_t op = ops[k];
        const qlib_dword at = static_cast<qlib_dword>(index);
        qlib_dword got = 0;
        switch (op & 3) {
            case 0: {
                qlib_dword v = 0;
                got = qlib::BaseDeSerialize(v, chunk, at, nullptr);
                break;
            }
            case 1: {
                char16_t v = 0;
                got = qlib::BaseDeSerialize(v, chunk, at, nullptr);
                break;
            }
            case 2: {
                std::u16string s;
                got = qlib::DeSerializeStlContainer(s, chunk, at, nullptr);
                if (got && got != 4 + 2 * s.size()) zvfuzz::Fail("string reader count does not match its text");
                break;
            }
            case 3: {
                const bool prefix = (op & 4) != 0;
                const bool preallocated = (op & 8) != 0;
                qlib_dword room = op >> 4;  // 0 to 15 bytes
                std::vector<qlib_byte> buffer(room ? room : 1);
                qlib_byte* p = preallocated ? buffer.data() : nullptr;
                qlib_dword n = room;
                got = qlib::MemDeSerialize(&p, &n, chunk, at, nullptr, prefix);
                if (got && !preallocated) std::free(p);
                if (got && preallocated && n > room) zvfuzz::Fail("byte reader wrote beyond the given room");
                break;
            }
        }
        if (got) {
            if (index + got > chunk->Length()) zvfuzz::Fail("a reader consumed beyond the payload");
            index += got;
        } else {
            index += op >> 5;
        }
    }
}

// The chain of up to four pieces of the payload, joined, is the payload.
void CheckChain(const std::vector<qlib_byte>& payload, uint8_t cuts) {
    auto head = std::make_shared<Chunk>();
    const size_t n = payload.size();
    size_t at = 0;
    for (int k = 0; k < 4 && at < n; ++k) {
        size_t piece = k == 3 ? n - at : (n * ((cuts >> (2 * k)) & 3) + 3) / 4;
        if (piece == 0) piece = 1;
        if (piece > n - at) piece = n - at;
        auto c = std::make_shared<Chunk>(static_cast<qlib_dword>(piece));
        if (!c->Payload()) return;
        std::memcpy(c->Payload(), payload.data() + at, piece);
        head->Add(c);
        at += piece;
    }
    if (at < n) {
        auto c = std::make_shared<Chunk>(static_cast<qlib_dword>(n - at));
        if (!c->Payload()) return;
        std::memcpy(c->Payload(), payload.data() + at, n - at);
        head->Add(c);
    }
    if (!head->CombineAll(true)) return;
    if (head->Length() != n || std::memcmp(head->Payload(), payload.data(), n) != 0)
        zvfuzz::Fail("joined chain differs from its pieces");
    Chunk copy(*head);
    if (copy.Length() != n || std::memcmp(copy.Payload(), payload.data(), n) != 0)
        zvfuzz::Fail("copied chunk differs from its source");
}

// The payload finalized into a block and read back is the payload.
void CheckWriteBack(const std::vector<qlib_byte>& payload, qlib_dword type) {
    Chunk out(static_cast<qlib_dword>(payload.size()));
    if (!out.Payload()) return;
    std::memcpy(out.Payload(), payload.data(), payload.size());
    ZAREL_BLOCK_1 hdr{ZVV4_BLOCK_SIGNATURE, ZVV4_BLOCK_TYPE_PLUGIN_FILE_DOWNLOAD, 0, 0};
    if (!out.Finalize(&hdr, type)) return;
    const qlib_byte* wire = out.Payload();
    const qlib_dword length = out.Length();
    if (length < 28 || zvfuzz::ReadLE32(wire + 12) != length) zvfuzz::Fail("finalized block size is wrong");
    Chunk back;
    int consumed = 0;
    if (!back.ConstructFrom(wire + 16, length - 16, &consumed, nullptr)) zvfuzz::Fail("finalized chunk is refused");
    if (static_cast<qlib_dword>(consumed) != length - 16) zvfuzz::Fail("finalized chunk is not read whole");
    if (back.Length() != payload.size() ||
        (back.Length() && std::memcmp(back.Payload(), payload.data(), payload.size()) != 0))
        zvfuzz::Fail("finalized chunk reads back different bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Bytes in(data, size);
    const uint8_t mode = in.U8();
    uint8_t ops[8];
    for (uint8_t& op : ops) op = in.U8();
    const uint16_t room = (mode & 3) == 2 ? in.U16() : 0;
    // Exactly the wire bytes, in a buffer of their own so that a read beyond them is seen.
    const std::vector<uint8_t> rest = in.Rest();
    std::unique_ptr<uint8_t[]> wire(new uint8_t[rest.size() ? rest.size() : 1]);
    if (!rest.empty()) std::memcpy(wire.get(), rest.data(), rest.size());
    const qlib_dword available = static_cast<qlib_dword>(rest.size());

    auto chunk = std::make_shared<Chunk>();
    std::vector<qlib_byte> callerBuffer;
    int consumed = -1;
    bool ok = false;
    switch (mode & 3) {
        case 0:
            ok = chunk->ConstructFrom(wire.get(), available, &consumed, nullptr);
            break;
        case 1:
            // The form without a count: only when the chunk's own size is really there.
            if (available >= 12 && 12ull + zvfuzz::ReadLE32(wire.get()) <= available)
                ok = chunk->ConstructFrom(wire.get(), &consumed, nullptr);
            break;
        case 2: {
            callerBuffer.assign(room ? room : 1, 0);
            chunk = std::make_shared<Chunk>(callerBuffer.data(), room, wire.get(), available, &consumed, nullptr);
            ok = chunk->Length() > 0;
            if (chunk->Length() > room) zvfuzz::Fail("chunk filled more than the caller's room");
            break;
        }
        case 3:
            chunk = std::make_shared<Chunk>(wire.get(), available, &consumed, nullptr);
            ok = chunk->Length() > 0;
            break;
    }
    if (consumed > 0 && static_cast<qlib_dword>(consumed) > available) zvfuzz::Fail("consumed beyond the input");
    if (!ok && consumed == -1) return 0;

    RunReaders(chunk, ops);

    if (chunk->Payload() && chunk->Length() > 0 && chunk->Length() <= kWriteBackLimit) {
        std::vector<qlib_byte> payload(chunk->Payload(), chunk->Payload() + chunk->Length());
        CheckChain(payload, ops[0]);
        CheckWriteBack(payload, (mode >> 2) & 3);
    }
    return 0;
}
