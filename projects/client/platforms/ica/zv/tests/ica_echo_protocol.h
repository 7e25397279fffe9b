// Blocks understood by the echo plug-in of the driver tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace icatest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlockSignature = 0x4F5A554B;
constexpr uint32_t kEchoSendType = 0x7E5A0001;    // u32 channel, then one u32 block size per block
constexpr uint32_t kEchoReplyType = 0x7E5A0002;   // reserved field: the block's index
constexpr uint32_t kEchoStreamType = 0x7E5A0003;  // u32 block size, u32 count: sent from a thread
constexpr uint32_t kEchoControl = 0;
constexpr uint32_t kEchoData = 1;

inline void PutU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t GetU32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

inline Bytes Block(uint32_t type, size_t total, uint32_t reserved = 0) {
    Bytes b(total < 16 ? 16 : total);
    PutU32(b, 0, kBlockSignature);
    PutU32(b, 4, type);
    PutU32(b, 8, reserved);
    PutU32(b, 12, static_cast<uint32_t>(b.size()));
    return b;
}

// A reply of the plug-in: its payload counts from the index.
inline Bytes EchoReply(uint32_t total, uint32_t index) {
    Bytes b = Block(kEchoReplyType, total, index);
    for (size_t i = 16; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + index);
    return b;
}

inline Bytes SendRequest(uint32_t channel, std::initializer_list<uint32_t> sizes) {
    Bytes b = Block(kEchoSendType, 20 + 4 * sizes.size());
    PutU32(b, 16, channel);
    size_t at = 20;
    for (uint32_t s : sizes) {
        PutU32(b, at, s);
        at += 4;
    }
    return b;
}

inline Bytes StreamRequest(uint32_t size, uint32_t count) {
    Bytes b = Block(kEchoStreamType, 24);
    PutU32(b, 16, size);
    PutU32(b, 20, count);
    return b;
}

}  // namespace icatest
