// The printer request and the blocks of its answer.
#pragma once
#include <cstddef>

#include "qlib_types.h"

#pragma pack(push, 1)
// Payload of a ZVV4_BLOCK_TYPE_PRINTER_REQUEST block.
struct ZARELQUERY40 {
    qlib_dword dwSize;
    qlib_dword QueryTypes;
    qlib_dword QueryFlags;  // ZARELQUERY_ONE_PRINTER: describe one printer only
    qlib_dword QueryNum;    // printers to describe; 0: all
    qlib_dword DenialLevel;
    qlib_dword DenialFlags;
    qlib_dword NumDenials;
    qlib_dword OffsetToDenials;
    qlib_dword BandwidthFlags;
    qlib_dword BandwidthRate;
};
#pragma pack(pop)

static_assert(sizeof(ZARELQUERY40) == 40, "wire size");
static_assert(offsetof(ZARELQUERY40, QueryFlags) == 8, "wire layout");
static_assert(offsetof(ZARELQUERY40, QueryNum) == 12, "wire layout");
static_assert(offsetof(ZARELQUERY40, DenialLevel) == 16, "wire layout");
static_assert(offsetof(ZARELQUERY40, OffsetToDenials) == 28, "wire layout");
static_assert(offsetof(ZARELQUERY40, BandwidthFlags) == 32, "wire layout");
static_assert(offsetof(ZARELQUERY40, BandwidthRate) == 36, "wire layout");

constexpr qlib_dword ZARELQUERY_ONE_PRINTER = 0x2;

// Answer block sizes.
constexpr qlib_dword ZVQUERY_LISTENID_SIZE = 16;
constexpr qlib_dword ZVQUERY_BANDWIDTH_SIZE = 32;
constexpr qlib_dword ZVQUERY_INFOSIZE_SIZE = 36;
constexpr qlib_dword ZVQUERY_INFO_HEADER = 20;  // the description follows
constexpr qlib_dword ZVQUERY_DEFAULT_UNITS = 260;
constexpr qlib_dword ZVQUERY_DEFAULT_SIZE = 16 + 2 * ZVQUERY_DEFAULT_UNITS;

// The default-printer field of the answer (ZVQUERY_DEFAULT_UNITS units): the name as UTF-16,
// zero-filled, cut to the field (no NUL when it fills it); text that is not UTF-8 goes byte to unit.
void ZVFillDefaultPrinterName(char16_t* field, const char* name);
