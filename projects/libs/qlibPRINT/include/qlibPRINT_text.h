// UTF-16 and UTF-8 texts of fixed record fields. Nothing here throws: invalid text is reported
// by the result and the converter's message.
#pragma once
#include <cstddef>
#include <string>

#include "qlib_types.h"

namespace qlibprint {

// The text of a field: up to its first zero unit, never past the field.
qlib_wstring WideField(const char16_t* field, size_t units);
std::string NarrowField(const char* field, size_t bytes);

// utfcpp conversions; false (with the converter's message in *error) on invalid input.
bool Utf16ToUtf8(const qlib_wstring& in, std::string& out, std::string* error = nullptr);
bool Utf8ToUtf16(const std::string& in, qlib_wstring& out, std::string* error = nullptr);

// Longest prefix length of s, at most max bytes, that does not cut a UTF-8 sequence.
size_t Utf8CutLength(const std::string& s, size_t max);
// Longest prefix length of s, at most max units, that does not split a surrogate pair.
size_t Utf16CutLength(const qlib_wstring& s, size_t max);

// Field to field conversions. The destination is always zero-filled first and receives at most
// its width - 1 units, cut on a character boundary. On invalid text the destination stays all
// zero and false is returned.
bool WideFieldToNarrow(const char16_t* src, size_t srcUnits, char* dst, size_t dstBytes,
                       std::string* error = nullptr);
bool NarrowFieldToWide(const char* src, size_t srcBytes, char16_t* dst, size_t dstUnits,
                       std::string* error = nullptr);

}  // namespace qlibprint
