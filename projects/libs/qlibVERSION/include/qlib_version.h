// Product versions of four unsigned 32-bit parts, as they travel on the wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qlib {

struct qlib_ProductVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;

    // Takes the first "<d>.<d>.<d>.<d>" found anywhere in text; keeps the fields when
    // there is none or a part does not fit 32 bits.
    void fromString(const std::string& text);
};

static_assert(sizeof(qlib_ProductVersion) == 16, "wire size");
static_assert(offsetof(qlib_ProductVersion, major) == 0, "wire layout");
static_assert(offsetof(qlib_ProductVersion, minor) == 4, "wire layout");
static_assert(offsetof(qlib_ProductVersion, build) == 8, "wire layout");
static_assert(offsetof(qlib_ProductVersion, revision) == 12, "wire layout");

// 1 when a is higher, -1 when lower, 0 when equal.
int ProductVersionCompare(const qlib_ProductVersion& a, const qlib_ProductVersion& b);
// Compares with a packed number major*100000 + minor*10000 + build*100 + revision.
int ProductVersionCompare(const qlib_ProductVersion& a, uint32_t packed);

void ConvertVersionNumberToProductVersion(uint32_t packed, qlib_ProductVersion& v);
// Each part is clamped to its place (9, 9, 99, 99) before packing.
uint32_t ConvertProductVersionToDword(const qlib_ProductVersion& v);

// "major.minor.build.revision".
std::string ProductVersionAsString(const qlib_ProductVersion& v);

// Parses exactly four dot-separated numbers (C base prefixes allowed). On false the
// parts read before the failure stay set and the rest are 0.
bool GetProductVersionFromString(qlib_ProductVersion& v, const std::string& text);

}  // namespace qlib
