// Wire and narrow records of a print job's blocks: start document, end document and the
// sub-header of compressed port data. Copy wire bytes into these records with memcpy.
#pragma once
#include <cstddef>

#include "CPrintJob.h"
#include "ZarelBlock.h"
#include "qlibPRINT_devmode.h"
#include "qlib_types.h"

constexpr size_t ZAREL_DOC_NAME_UNITS = 256;

#pragma pack(push, 1)

// The whole ZVV4_BLOCK_TYPE_STARTDOCPORT_5 block.
struct ZARELDOC_START_5 {
    ZAREL_BLOCK_1 hdr;
    qlib_dword dwJobId;
    qlib_dword dwUnknown;
    char16_t szDocumentName[ZAREL_DOC_NAME_UNITS];
    char16_t szUserName[ZAREL_DOC_NAME_UNITS];
    char16_t szServerName[ZAREL_DOC_NAME_UNITS];
    char16_t szTargetPrinter[ZAREL_DOC_NAME_UNITS];
    ZARELDEVMODE408W devmode;
    qlib_dword dwSpoolType;
    qlib_dword dwSpoolFlags;
    qlib_byte submitted[16];
};

// Payload head of a ZVV4_BLOCK_TYPE_PORTDATA_COMPRESSED block.
struct ZARELPORTDATA_COMPRESSED_HEADER {
    qlib_dword dwHeaderSize;        // offset of the data from the start of the payload
    qlib_dword dwCompressedSize;
    qlib_dword dwUncompressedSize;
    qlib_dword dwCompressionType;   // 1 LZ4; 0 and anything else: not compressed
};

#pragma pack(pop)

static_assert(sizeof(ZARELDOC_START_5) == 6008, "wire size");
static_assert(offsetof(ZARELDOC_START_5, dwJobId) == 16, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, dwUnknown) == 20, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, szDocumentName) == 24, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, szUserName) == 536, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, szServerName) == 1048, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, szTargetPrinter) == 1560, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, devmode) == 2072, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, dwSpoolType) == 5984, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, dwSpoolFlags) == 5988, "wire layout");
static_assert(offsetof(ZARELDOC_START_5, submitted) == 5992, "wire layout");
static_assert(sizeof(ZARELPORTDATA_COMPRESSED_HEADER) == 16, "wire size");
static_assert(offsetof(ZARELPORTDATA_COMPRESSED_HEADER, dwCompressedSize) == 4, "wire layout");
static_assert(offsetof(ZARELPORTDATA_COMPRESSED_HEADER, dwUncompressedSize) == 8, "wire layout");
static_assert(offsetof(ZARELPORTDATA_COMPRESSED_HEADER, dwCompressionType) == 12, "wire layout");
static_assert(sizeof(qlib_datetime) == 16, "date-time size");

constexpr qlib_dword ZARELPORTDATA_LZ4 = 1;

// The start-document record as the intake works with it.
struct ZARELDOC_START_5A {
    qlib_dword dwJobId;
    qlib_dword dwUnknown;
    char szDocumentName[ZAREL_DOC_NAME_UNITS];
    char szUserName[ZAREL_DOC_NAME_UNITS];
    char szServerName[ZAREL_DOC_NAME_UNITS];
    char szTargetPrinter[ZAREL_DOC_NAME_UNITS];
    ZARELDEVMODE408A devmode;
    qlib_dword dwSpoolType;
    qlib_dword dwSpoolFlags;
    qlib_datetime submitted;
};

// The end-document record: the document's name, read by nothing.
struct ZARELDOC_END_2A {
    char szDocumentName[ZAREL_DOC_NAME_UNITS];
    qlib_byte reserved[8];
};
