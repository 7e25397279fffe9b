// The QMF stream: a sequence of runes, each an 8-byte header (id, size of the whole rune)
// followed by its payload. All integers little-endian, texts UTF-16LE in fixed fields. Offsets
// count from the first byte of the rune. Copy wire bytes into these records with memcpy.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qlibPRINT_devmode.h"
#include "qlib_types.h"

enum : qlib_dword {
    RUNEID_UNDEFINED = 0,
    RUNEID_HEADER = 1,
    RUNEID_EOF = 2,
    RUNEID_DOCSTART = 4,
    RUNEID_DOCEND = 5,
    RUNEID_PAGESTART = 6,
    RUNEID_PAGEEND = 7,
    RUNEID_PASSTHROUGH = 8,
    RUNEID_ESCAPE = 9,
    RUNEID_PUSH = 100,
    RUNEID_POP = 101,
    RUNEID_ROP2 = 102,
    RUNEID_ROP3 = 103,
    RUNEID_ROP4 = 104,
    RUNEID_PEN = 105,
    RUNEID_BRUSH = 106,
    RUNEID_BRUSH_NULL = 107,
    RUNEID_BRUSH_PATTERN = 108,
    RUNEID_MOVE = 110,
    RUNEID_MOVETO = 111,
    RUNEID_LINE = 112,
    RUNEID_LINETO = 113,
    RUNEID_CURVETO = 114,
    RUNEID_RECT = 115,
    RUNEID_ARCSHORT = 116,
    RUNEID_ARC = 117,
    RUNEID_ARCN = 118,
    RUNEID_CIRCLE = 119,
    RUNEID_PATRECT = 120,
    RUNEID_CURVESTO = 121,
    RUNEID_PATHTO = 122,
    RUNEID_PATHTO16 = 123,
    RUNEID_MOVEPATHTO = 124,
    RUNEID_MOVEPATHTO16 = 125,
    RUNEID_PATHBEGIN = 130,
    RUNEID_PATHEND = 131,
    RUNEID_PATHCLOSE = 132,
    RUNEID_PATHFILL = 133,
    RUNEID_PATHSTROKE = 134,
    RUNEID_PATHSTROKEFILL = 135,
    RUNEID_CLIP = 140,
    RUNEID_CLIPRECT = 141,
    RUNEID_FONTSELECT = 200,
    RUNEID_FONT = 201,
    RUNEID_TEXTBEGIN = 210,
    RUNEID_TEXTEND = 211,
    RUNEID_TEXTOUTFINE = 213,
    RUNEID_TEXTOUTFINECONDENSED = 214,
    RUNEID_IMAGE_1BPP = 250,
    RUNEID_IMAGE_4BPP = 251,
    RUNEID_IMAGE_8BPP = 252,
    RUNEID_IMAGE_16BPP = 253,
    RUNEID_IMAGE_24BPP = 254,
    RUNEID_IMAGE_32BPP = 255,
    RUNEID_IMAGE_4RLE = 256,
    RUNEID_IMAGE_8RLE = 257,
    RUNEID_IMAGE_JPEG = 258,
    RUNEID_IMAGE_PNG = 259,
    RUNEID_IMAGE_SCANLINE = 261,
    RUNEID_IMAGE_SRC_1BPP = 262,
    RUNEID_IMAGE_SRC_4BPP = 263,
    RUNEID_IMAGE_SRC_8BPP = 264,
    RUNEID_IMAGE_SRC_16BPP = 265,
    RUNEID_IMAGE_SRC_24BPP = 266,
    RUNEID_IMAGE_SRC_32BPP = 267,
    RUNEID_IMAGE_SRC_JPEG = 268,
    RUNEID_IMAGE_SRC_PNG = 269,
    RUNEID_EXPORT_BMP = 300,
    RUNEID_EXPORT_PDF = 301,
    RUNEID_EXTRADATA = 400,
};

// The name of a rune id ("RUNEID_HEADER" for 1), "unknown rune id" for ids without one.
qlib_tstr rune_to_name(qlib_dword id);

// Header-rune constants.
constexpr qlib_dword QMF_HEADER_SIGNATURE = 0x454E5552;  // "RUNE" in file order
constexpr char16_t QMF_HEADER_NAME[] = u"quoRvaneQMF";
enum : qlib_word { QMF_COMPRESSION_NONE = 0, QMF_COMPRESSION_ZLIB = 1, QMF_COMPRESSION_BZIP2 = 2 };
// Extra-data kinds.
enum : qlib_dword { QMF_EXTRADATA_DEVMODE = 1 };

// Smallest sizes accepted (the document start is accepted at exactly its size only).
constexpr qlib_dword QMF_RUNE_MIN_SIZE = 8;
constexpr qlib_dword QMF_HEADER_MIN_SIZE = 44;
constexpr qlib_dword QMF_DOCSTART_SIZE = 4324;
constexpr qlib_dword QMF_PAGESTART_MIN_SIZE = 248;
constexpr qlib_dword QMF_EXTRADATA_MIN_SIZE = 12;
constexpr qlib_dword QMF_IMAGE_SRC_MIN_SIZE = 84;
// A rune larger than this is refused before anything is allocated for it.
constexpr qlib_dword QMF_RUNE_MAX_SIZE = 1u << 30;

#pragma pack(push, 2)

struct _RUNE {
    qlib_dword id;
    qlib_dword size;  // whole rune, these 8 bytes included
};
typedef _RUNE* PRUNE;

struct _RUNE_HEADER {
    _RUNE rune;
    char16_t name[12];
    qlib_dword signature;
    qlib_word info[4];  // info[2] is the compression id
};
typedef _RUNE_HEADER* PRUNE_HEADER;

struct _RUNE_DOCSTART408 {
    _RUNE rune;
    qlib_dword dwReserved;
    char16_t szName1[64];
    char16_t szName2[64];
    char16_t szDocName[64];
    qlib_byte reserved[16];
    ZARELDEVMODE408W devmode;
};
typedef _RUNE_DOCSTART408* PRUNE_DOCSTART;

struct _RUNE_DOCEND {
    _RUNE rune;
};

struct _RUNE_PAGESTART {
    _RUNE rune;
    qlib_dword dwReserved;
    qlib_dword xResolution;  // dots per inch
    qlib_dword yResolution;
    qlib_dword width;  // pixels
    qlib_dword height;
    DEVMODEW devmode;
};

struct _RUNE_PAGEEND {
    _RUNE rune;
};

struct _RUNE_ESCAPE {
    _RUNE rune;
};

struct _RUNE_EXTRADATA {
    _RUNE rune;
    qlib_dword kind;
    // payload follows: size - 12 bytes
};

struct _RUNE_IMAGE_SRC {
    _RUNE rune;
    qlib_dword dwReserved1;
    qlib_dword flags;
    qlib_byte reserved2[8];
    int32_t dest[4];  // two coordinate pairs
    int32_t src[4];
    qlib_byte reserved3[8];
    int32_t width;
    int32_t height;
    int32_t scanline;  // bytes from one stored row to the next
    qlib_dword imageSize;
    qlib_dword offset;  // first stored row, from the start of the rune
};

#pragma pack(pop)

static_assert(sizeof(_RUNE) == 8, "rune header");
static_assert(sizeof(_RUNE_HEADER) == 44 && offsetof(_RUNE_HEADER, name) == 8 &&
                  offsetof(_RUNE_HEADER, signature) == 32 && offsetof(_RUNE_HEADER, info) == 36,
              "header rune layout");
static_assert(sizeof(ZARELDEVMODE408W) == 3912, "device mode in the document start");
static_assert(sizeof(DEVMODEW) == 220, "device mode in the page start");
static_assert(sizeof(_RUNE_DOCSTART408) == QMF_DOCSTART_SIZE && offsetof(_RUNE_DOCSTART408, dwReserved) == 8 &&
                  offsetof(_RUNE_DOCSTART408, szName1) == 12 && offsetof(_RUNE_DOCSTART408, szName2) == 140 &&
                  offsetof(_RUNE_DOCSTART408, szDocName) == 268 && offsetof(_RUNE_DOCSTART408, reserved) == 396 &&
                  offsetof(_RUNE_DOCSTART408, devmode) == 412,
              "document-start rune layout");
static_assert(sizeof(_RUNE_PAGESTART) == QMF_PAGESTART_MIN_SIZE && offsetof(_RUNE_PAGESTART, xResolution) == 12 &&
                  offsetof(_RUNE_PAGESTART, yResolution) == 16 && offsetof(_RUNE_PAGESTART, width) == 20 &&
                  offsetof(_RUNE_PAGESTART, height) == 24 && offsetof(_RUNE_PAGESTART, devmode) == 28,
              "page-start rune layout");
static_assert(sizeof(_RUNE_EXTRADATA) == QMF_EXTRADATA_MIN_SIZE && offsetof(_RUNE_EXTRADATA, kind) == 8,
              "extra-data rune layout");
static_assert(sizeof(_RUNE_IMAGE_SRC) == QMF_IMAGE_SRC_MIN_SIZE && offsetof(_RUNE_IMAGE_SRC, flags) == 12 &&
                  offsetof(_RUNE_IMAGE_SRC, dest) == 24 && offsetof(_RUNE_IMAGE_SRC, src) == 40 &&
                  offsetof(_RUNE_IMAGE_SRC, width) == 64 && offsetof(_RUNE_IMAGE_SRC, height) == 68 &&
                  offsetof(_RUNE_IMAGE_SRC, scanline) == 72 && offsetof(_RUNE_IMAGE_SRC, imageSize) == 76 &&
                  offsetof(_RUNE_IMAGE_SRC, offset) == 80,
              "image-source rune layout");

// Bytes per pixel that the client reads from image-source runes 266 and 267.
constexpr qlib_dword QMF_IMAGE_SRC_BYTES_PER_PIXEL = 3;

// Whether an image-source rune of rune_size bytes holds the rows its fields describe: at least
// 84 bytes, and when width and height are both positive a scan-line size of at least 3 x width
// with offset + scan-line x (height - 1) + 3 x width within the rune. Computed in 64 bits.
bool qlibQMF_ImageSrcFits(const _RUNE_IMAGE_SRC& image, qlib_dword rune_size);

// Whether a rune of this id and size meets the smallest size the client accepts: 8 for any
// rune, 44 for the header, exactly 4324 for the document start, 248 for the page start, 12 for
// extra data, 84 for image sources 266 and 267. Content checks (image rows, the device mode of
// an extra-data rune) come on top.
bool qlibQMF_RuneSizeAccepted(qlib_dword id, qlib_dword size);
// Whether the payload of a kind-1 extra-data rune (size bytes after its kind word) holds the
// narrow public device-mode fields that are dumped: 124 bytes, 148 when its dmSize exceeds
// 124, 156 when it exceeds 148.
bool qlibQMF_ExtraDataDevmodeFits(const void* payload, size_t size);
