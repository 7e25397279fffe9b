/*
 * Reads lists out of a versioned capability block in place, without copying the block. Open checks
 * the buffer and keeps the caller's pointer, so that buffer must outlive the view. Locate then
 * turns a list id into offset, count and element size through a table for the block's version, and
 * the element getters build on it. Values leave through memcpy, because neither the buffer nor the
 * offsets stored in it need be aligned.
 */
#include "qlibPRINT_devcaps.h"

#include <cstring>

namespace qlibprint {

namespace {

constexpr int kNoList = -1;
constexpr int kCountIsBytes = -2;  // no count word: the size gives the elements

// One row per list, found by position, so rows must follow the order of CapsList. {4, 8, 12, 48}
// means offset, size and count words at bytes 4, 8 and 12, with elements of 48 bytes.
struct ListLayout {
    int offsetField;  // byte offset of the triple's words in the fixed part, kNoList when absent
    int sizeField;
    int countField;   // or kCountIsBytes
    uint32_t elemSize;
};

// Every table must spell out this many rows: a missing one would be zero-filled, and its
// offsetField of 0 would not read as kNoList.
constexpr size_t kLists = static_cast<size_t>(CapsList::Count);

// Versions 402, 401 and 4 share the layout up to the form triple.
#define QLIBPRINT_COMMON_LISTS(FORM_SIZE)                                                              \
    {4, 8, 12, 48}, {16, 20, 24, 2}, {60, 64, 68, 8}, {72, 76, 80, 8}, {92, 96, 100, 128},            \
        {112, 116, 120, 128}, {124, 128, 132, 128}, {136, 140, 144, 4}, {160, 164, 168, 4},           \
        {172, 176, 180, 128}, {184, 188, 192, 2}, {196, 200, 204, 8}, {208, 212, 216, 64},            \
        {392, 396, 400, FORM_SIZE}

constexpr ListLayout kLayout402[kLists] = {QLIBPRINT_COMMON_LISTS(84), {404, 408, kCountIsBytes, 8},
                                           {412, 416, kCountIsBytes, 1}};
constexpr ListLayout kLayout401[kLists] = {QLIBPRINT_COMMON_LISTS(84), {404, 408, kCountIsBytes, 8},
                                           {kNoList, 0, 0, 0}};
constexpr ListLayout kLayout4[kLists] = {QLIBPRINT_COMMON_LISTS(84), {kNoList, 0, 0, 0}, {kNoList, 0, 0, 0}};
// This layout has its own offsets and 72-byte forms instead of 84. Absent lists still take a row,
// so that the later ones keep their index.
constexpr ListLayout kLayout2[kLists] = {
    {4, 8, 12, 48},      {16, 20, 24, 2},     {52, 56, 60, 8},      {kNoList, 0, 0, 0},
    {kNoList, 0, 0, 0},  {kNoList, 0, 0, 0},  {kNoList, 0, 0, 0},   {kNoList, 0, 0, 0},
    {kNoList, 0, 0, 0},  {84, 88, 92, 128},   {96, 100, 104, 2},    {108, 112, 116, 8},
    {kNoList, 0, 0, 0},  {224, 228, 232, 72}, {kNoList, 0, 0, 0},   {kNoList, 0, 0, 0},
};

// Does not check the index, so list must be below CapsList::Count; Locate tests that first. A
// version matching no other case gets the 402 table.
const ListLayout& LayoutOf(CapsVersion v, CapsList list) {
    const size_t i = static_cast<size_t>(list);
    switch (v) {
        case CapsVersion::V401: return kLayout401[i];
        case CapsVersion::V4: return kLayout4[i];
        case CapsVersion::V2: return kLayout2[i];
        case CapsVersion::V402: break;
    }
    return kLayout402[i];
}

size_t FixedSizeOf(CapsVersion v) {
    switch (v) {
        case CapsVersion::V401: return sizeof(ZarelDevCaps401);
        case CapsVersion::V4: return sizeof(ZarelDevCaps4);
        case CapsVersion::V2: return sizeof(ZarelDevCaps2);
        case CapsVersion::V402: break;
    }
    return sizeof(ZarelDevCaps402);
}

}  // namespace

// State is cleared first, so a failed Open leaves the view empty even if an earlier one succeeded.
// The version is kept either way.
bool DevCapsView::Open(const void* data, size_t len, CapsVersion version) {
    m_data = nullptr;
    m_size = 0;
    m_version = version;
    const size_t fixed = FixedSizeOf(version);
    if (!data || len < fixed) return false;
    qlib_dword size;
    std::memcpy(&size, data, sizeof(size));
    // The block's first word is its own size. It must cover the fixed part and fit in the buffer;
    // bytes past it are out of reach of the lists even when len is larger.
    if (size < fixed || size > len) return false;
    m_data = static_cast<const unsigned char*>(data);
    m_size = size;
    return true;
}

size_t DevCapsView::FixedSize() const { return FixedSizeOf(m_version); }

qlib_dword DevCapsView::Word(size_t offset) const {
    // Subtracting from the fixed size, rather than adding 4 to offset, keeps a huge offset from
    // wrapping past the test. The result 0 can also be a stored value.
    if (!m_data || offset > FixedSize() - 4) return 0;
    qlib_dword v;
    std::memcpy(&v, m_data + offset, sizeof(v));
    return v;
}

DevCapsView::Span DevCapsView::Locate(CapsList list) const {
    Span s;
    if (!m_data || list >= CapsList::Count) return s;
    const ListLayout& l = LayoutOf(m_version, list);
    if (l.offsetField == kNoList) return s;
    s.elemSize = l.elemSize;
    s.offset = Word(static_cast<size_t>(l.offsetField));
    // Without a count word the division rounds down: a size of 20 with 8-byte elements gives 2,
    // and the last 4 bytes are ignored.
    s.count = l.countField == kCountIsBytes ? Word(static_cast<size_t>(l.sizeField)) / l.elemSize
                                            : Word(static_cast<size_t>(l.countField));
    // An empty list counts as valid whatever its offset word holds, since nothing will be read
    // through it.
    if (s.count == 0) {
        s.valid = true;
        return s;
    }
    // The sum needs 64 bits: 0x10000000 elements of 128 bytes would wrap to 0 in 32 bits and pass
    // the test.
    const uint64_t end = s.offset + uint64_t(s.count) * s.elemSize;
    s.valid = end <= m_size;  // m_size never exceeds the buffer
    // Count then gives 0 for a list that runs past the block, and only ListValid tells it from an
    // empty one.
    if (!s.valid) s.count = 0;
    return s;
}

bool DevCapsView::ListValid(CapsList list) const { return Locate(list).valid; }

uint32_t DevCapsView::Count(CapsList list) const { return Locate(list).count; }

size_t DevCapsView::ElementSize(CapsList list) const { return Locate(list).elemSize; }

// Returns a pointer into the caller's buffer. Since Locate has checked the end of the whole list,
// an index below count means the full element lies inside the block.
const unsigned char* DevCapsView::Element(CapsList list, uint32_t i) const {
    const Span s = Locate(list);
    if (!s.valid || i >= s.count) return nullptr;
    return m_data + s.offset + uint64_t(i) * s.elemSize;
}

// The width test stops a list with other elements from being read as 16-bit values. On false,
// value is left untouched.
bool DevCapsView::GetU16(CapsList list, uint32_t i, uint16_t* value) const {
    const unsigned char* p = Element(list, i);
    if (!p || ElementSize(list) != 2) return false;
    std::memcpy(value, p, 2);
    return true;
}

bool DevCapsView::GetU32(CapsList list, uint32_t i, uint32_t* value) const {
    const unsigned char* p = Element(list, i);
    if (!p || ElementSize(list) != 4) return false;
    std::memcpy(value, p, 4);
    return true;
}

bool DevCapsView::GetPair(CapsList list, uint32_t i, int32_t* first, int32_t* second) const {
    const unsigned char* p = Element(list, i);
    if (!p || ElementSize(list) != 8) return false;
    std::memcpy(first, p, 4);
    std::memcpy(second, p + 4, 4);
    return true;
}

// Only 402 blocks hold wide text. The accepted sizes of 48, 64 and 128 bytes are 24, 32 and 64
// characters, and a field filled to the end needs no terminator.
bool DevCapsView::GetTextW(CapsList list, uint32_t i, qlib_wstring* text) const {
    const unsigned char* p = Element(list, i);
    const size_t size = ElementSize(list);
    if (!p || m_version != CapsVersion::V402 || (size != 48 && size != 64 && size != 128)) return false;
    text->clear();
    for (size_t k = 0; k + 1 < size; k += 2) {
        char16_t c;
        std::memcpy(&c, p + k, 2);
        if (c == 0) break;
        text->push_back(c);
    }
    return true;
}

bool DevCapsView::GetTextA(CapsList list, uint32_t i, std::string* text) const {
    const unsigned char* p = Element(list, i);
    const size_t size = ElementSize(list);
    if (!p || m_version == CapsVersion::V402 || (size != 48 && size != 64 && size != 128)) return false;
    const char* c = reinterpret_cast<const char*>(p);
    // strnlen stops at the field size, so an unterminated text does not run into the next element.
    text->assign(c, strnlen(c, size));
    return true;
}

// Version 2 forms have a different element size and go through GetForm2. The copy takes
// sizeof(*form) bytes, so the struct must agree with the form size in the tables.
bool DevCapsView::GetForm(uint32_t i, ZAREL_DEVCAPS_FORM* form) const {
    const unsigned char* p = Element(CapsList::Forms, i);
    if (!p || m_version == CapsVersion::V2) return false;
    std::memcpy(form, p, sizeof(*form));
    return true;
}

bool DevCapsView::GetForm2(uint32_t i, ZAREL_DEVCAPS2_FORM* form) const {
    const unsigned char* p = Element(CapsList::Forms, i);
    if (!p || m_version != CapsVersion::V2) return false;
    std::memcpy(form, p, sizeof(*form));
    return true;
}

// Has no width test of its own, so each table that holds this list must give it elements of 8
// bytes.
bool DevCapsView::GetIrregularPair(uint32_t i, qlib_dword* tag, qlib_dword* value) const {
    const unsigned char* p = Element(CapsList::IrregularForms, i);
    if (!p) return false;
    std::memcpy(tag, p, 4);
    std::memcpy(value, p + 4, 4);
    return true;
}

// An empty list succeeds with a null pointer and size 0. The count serves as a byte size, which
// holds only while the list's elements are 1 byte.
bool DevCapsView::GetMfctrDevMode(const unsigned char** bytes, size_t* size) const {
    const Span s = Locate(CapsList::MfctrDevMode);
    if (!s.valid) return false;
    *bytes = s.count ? m_data + s.offset : nullptr;
    *size = s.count;
    return true;
}

}  // namespace qlibprint
