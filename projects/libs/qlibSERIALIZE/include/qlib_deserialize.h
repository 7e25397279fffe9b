// Readers of DataChunk payload fields: each returns the bytes it consumed, 0 when refused.
// Every read is checked against the payload length in 64-bit arithmetic.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "qlib_datachunk.h"

namespace qlib {

namespace datachunk_detail {

template <typename T>
bool Fits(const std::shared_ptr<DataChunk<T>>& chunk, uint64_t index, uint64_t n) {
    return chunk && chunk->Payload() && index + n <= chunk->Length();
}

}  // namespace datachunk_detail

// A fixed-size value (u32, char16_t, an enum of 4 bytes) at index.
template <typename V, typename T>
qlib_dword BaseDeSerialize(V& value, std::shared_ptr<DataChunk<T>>& chunk, qlib_dword index, QLOGDoc doc) {
    static_assert(std::is_trivially_copyable<V>::value, "wire values are copied bytewise");
    QLOG(doc, 4, "DeSerializing %s", typeid(V).name());
    if (!datachunk_detail::Fits(chunk, index, sizeof(V))) {
        QLOG(doc, 0, "ASSERT FAILED");
        return 0;
    }
    std::memcpy(&value, chunk->Payload() + index, sizeof(V));
    QLOG(doc, 4, "DeSerialized %u bytes", static_cast<qlib_dword>(sizeof(V)));
    return sizeof(V);
}

// A u32 unit count, then that many UTF-16 units. Refused: the string is left empty.
template <typename T>
qlib_dword DeSerializeStlContainer(std::u16string& str, std::shared_ptr<DataChunk<T>>& chunk, qlib_dword index,
                                   QLOGDoc doc) {
    QLOG(doc, 4, "DeSerializing %s", typeid(std::u16string).name());
    qlib_dword count = 0;
    const qlib_dword got = BaseDeSerialize(count, chunk, index, doc);
    str.clear();
    if (got == 0 || !datachunk_detail::Fits(chunk, static_cast<uint64_t>(index) + 4, 2ull * count)) {
        QLOG(doc, 0, "ASSERT FAILED");
        return 0;
    }
    str.reserve(count);
    uint64_t at = static_cast<uint64_t>(index) + 4;
    for (qlib_dword i = 0; i < count; ++i, at += 2) {
        char16_t unit;
        if (BaseDeSerialize(unit, chunk, static_cast<qlib_dword>(at), doc) == 0) {
            str.clear();
            return 0;
        }
        str.push_back(unit);
    }
    const qlib_dword consumed = 4 + 2 * count;
    QLOG(doc, 4, "DeSerialized %u bytes", consumed);
    return consumed;
}

// A byte block, with or without a u32 length prefix. When *buffer is null a buffer of the
// size is allocated with malloc (released by the caller with free); otherwise *buffer holds
// *size bytes of room.
template <typename T>
qlib_dword MemDeSerialize(qlib_byte** buffer, qlib_dword* size, std::shared_ptr<DataChunk<T>>& chunk, qlib_dword index,
                          QLOGDoc doc, bool lengthPrefix) {
    QLOG(doc, 4, "DeSerializing %s", typeid(qlib_byte*).name());
    if (!buffer || !size || !chunk || !chunk->Payload()) {
        QLOG(doc, 0, "ASSERT FAILED");
        return 0;
    }
    const uint64_t length = chunk->Length();
    uint64_t start = index;
    qlib_dword n;
    if (!lengthPrefix) {
        n = *size;
        if (n == 0 || start + n > length) {
            QLOG(doc, 0, "ASSERT FAILED");
            return 0;
        }
    } else {
        if (start + 4 > length) {
            QLOG(doc, 0, "ASSERT FAILED");
            return 0;
        }
        const qlib_dword room = *size;
        n = datachunk_detail::ReadLE32(chunk->Payload() + index);
        *size = n;
        start += 4;
        if (n == 0) {
            QLOG(doc, 1, "WARN: Size of 0");
            QLOG(doc, 4, "DeSerialized %u bytes", 4u);
            return 4;
        }
        if (start + n > length || (*buffer && n > room)) {
            QLOG(doc, 0, "ASSERT FAILED");
            return 0;
        }
    }
    if (*buffer) {
        QLOG(doc, 4, "Assuming buffer is pre-allocated");
    } else {
        QLOG(doc, 4, "Allocating Buffer of size: %u", n);
        qlib_byte* p = static_cast<qlib_byte*>(std::malloc(n));
        if (!p) {
            QLOG(doc, 0, "ASSERT FAILED");
            return 0;
        }
        *buffer = p;
    }
    std::memcpy(*buffer, chunk->Payload() + start, n);
    QLOG(doc, 4, "DeSerialized %u bytes", n + 4);
    return lengthPrefix ? n + 4 : n;
}

}  // namespace qlib
