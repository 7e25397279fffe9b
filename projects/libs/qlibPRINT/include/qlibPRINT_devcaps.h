// Capability records: a fixed part of 32-bit words followed by packed, unaligned lists, each
// described by an (offset, size, count) triple counted from the record's first byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "qlib_types.h"

// X(name, offset in the block)
#define QLIBPRINT_DEVCAPS_LOWLEVEL_FIELDS(X) \
    X(DriverVersion, 0) X(Technology, 4) X(BitsPixel, 8) X(Planes, 12) X(NumBrushes, 16) X(NumPens, 20) \
    X(NumFonts, 24) X(NumColors, 28) X(PDeviceSize, 32) X(ClipCaps, 36) X(SizePalette, 40)             \
    X(NumReserved, 44) X(ColorRes, 48) X(ScalingFactorX, 52) X(ScalingFactorY, 56) X(BltAlignment, 60)  \
    X(ShadeBlendCaps, 64) X(RasterCaps, 68) X(CurveCaps, 72) X(LineCaps, 76) X(PolygonalCaps, 80)       \
    X(TextCaps, 84) X(ColorMgmtCaps, 88) X(JPEGSupport, 92) X(PNGSupport, 96)                          \
    X(GET_PS_FEATURESETTING, 100) X(PASSTHROUGH, 104) X(POSTSCRIPT_DATA, 108)                           \
    X(POSTSCRIPT_IDENTIFY, 112) X(POSTSCRIPT_INJECTION, 116) X(POSTSCRIPT_PASSTHROUGH, 120)             \
    X(SPCLPASSTHROUGH2, 124) X(POSTSCRIPT_IGNORE, 128) X(ENCAPSULATED_POSTSCRIPT, 132)                  \
    X(QUERYDIBSUPPORT, 136)

// Words 0 to 251 of versions 402, 401 and 4.
#define QLIBPRINT_DEVCAPS_HEAD_FIELDS(X)                                                                \
    X(dwSize, 0) X(dwOffsetToBinNames, 4) X(dwSizeOfBinNames, 8) X(dwNumBinNames, 12)                   \
    X(dwOffsetToBins, 16) X(dwSizeOfBins, 20) X(dwNumBins, 24) X(dwCollate, 28) X(dwColor, 32)          \
    X(dwCopies, 36) X(dwDriver, 40) X(dwDatatype, 44) X(dwDuplex, 48) X(dwEMF, 52)                      \
    X(dwIndexedResolutionsOnly, 56) X(dwOffsetToResolutions, 60) X(dwSizeOfResolutions, 64)             \
    X(dwNumResolutions, 68) X(dwOffsetToResolutionsIndexed, 72) X(dwSizeOfResolutionsIndexed, 76)       \
    X(dwNumResolutionsIndexed, 80) X(dwExtra, 84) X(dwFields, 88) X(dwOffsetToFiles, 92)                \
    X(dwSizeOfFiles, 96) X(dwNumFiles, 100) X(dwManufacturer, 104) X(dwMaxExtent, 108)                  \
    X(dwOffsetToMediaReady, 112) X(dwSizeOfMediaReady, 116) X(dwNumMediaReady, 120)                     \
    X(dwOffsetToMediaTypeNames, 124) X(dwSizeOfMediaTypeNames, 128) X(dwNumMediaTypeNames, 132)         \
    X(dwOffsetToMediaTypes, 136) X(dwSizeOfMediaTypes, 140) X(dwNumMediaTypes, 144) X(dwMinExtent, 148) \
    X(dwModel, 152) X(dwOrientation, 156) X(dwOffsetToNUP, 160) X(dwSizeOfNUP, 164) X(dwNumNUP, 168)    \
    X(dwOffsetToPaperNames, 172) X(dwSizeOfPaperNames, 176) X(dwNumPaperNames, 180)                     \
    X(dwOffsetToPapers, 184) X(dwSizeOfPapers, 188) X(dwNumPapers, 192) X(dwOffsetToPaperSize, 196)     \
    X(dwSizeOfPaperSize, 200) X(dwNumPaperSize, 204) X(dwOffsetToPersonality, 208)                      \
    X(dwSizeOfPersonality, 212) X(dwNumPersonality, 216) X(dwPrinterMem, 220) X(dwPrintRate, 224)       \
    X(dwPrintRatePPM, 228) X(dwPrintRateUnit, 232) X(dwDevModeSize, 236) X(dwStaple, 240)               \
    X(dwTrueType, 244) X(dwVersion, 248)

// After the low-level block at 252.
#define QLIBPRINT_DEVCAPS_FORMS_FIELDS(X) X(dwOffsetToForms, 392) X(dwSizeOfForms, 396) X(dwNumForms, 400)
#define QLIBPRINT_DEVCAPS402_TAIL_FIELDS(X)                                                        \
    X(dwOffsetToIrregularForms, 404) X(dwSizeOfIrregularForms, 408) X(dwOffsetToMfctrDevMode, 412) \
    X(dwSizeOfMfctrDevMode, 416) X(dwAnsiOnly, 420) X(dwEnd, 424)
#define QLIBPRINT_DEVCAPS401_TAIL_FIELDS(X) \
    X(dwOffsetToIrregularForms, 404) X(dwSizeOfIrregularForms, 408) X(dwAnsiOnly, 412) X(dwEnd, 416)
#define QLIBPRINT_DEVCAPS4_TAIL_FIELDS(X) X(dwAnsiOnly, 404) X(dwEnd, 408)

#define QLIBPRINT_DEVCAPS2_FIELDS(X)                                                                \
    X(dwSize, 0) X(dwOffsetToBinNames, 4) X(dwSizeOfBinNames, 8) X(dwNumBinNames, 12)               \
    X(dwOffsetToBins, 16) X(dwSizeOfBins, 20) X(dwNumBins, 24) X(dwCollate, 28) X(dwColor, 32)      \
    X(dwCopies, 36) X(dwDriver, 40) X(dwDuplex, 44) X(dwIndexedResolutionsOnly, 48)                 \
    X(dwOffsetToResolutions, 52) X(dwSizeOfResolutions, 56) X(dwNumResolutions, 60) X(dwExtra, 64) \
    X(dwFields, 68) X(dwMaxExtent, 72) X(dwMinExtent, 76) X(dwOrientation, 80)                      \
    X(dwOffsetToPaperNames, 84) X(dwSizeOfPaperNames, 88) X(dwNumPaperNames, 92)                    \
    X(dwOffsetToPapers, 96) X(dwSizeOfPapers, 100) X(dwNumPapers, 104) X(dwOffsetToPaperSize, 108)  \
    X(dwSizeOfPaperSize, 112) X(dwNumPaperSize, 116) X(dwDevModeSize, 120) X(dwTrueType, 124)       \
    X(dwVersion, 128)
#define QLIBPRINT_DEVCAPS2_TAIL_FIELDS(X) \
    X(dwOffsetToForms, 224) X(dwSizeOfForms, 228) X(dwNumForms, 232) X(dwEnd, 236)

// X(name, word number); the form entry of versions 402, 401 and 4.
#define QLIBPRINT_DEVCAPS_FORM_FIELDS(X)                                                               \
    X(dwFormID, 0) X(dwFormFlag, 1) X(paprI, 2) X(paprW, 3) X(paprL, 4) X(resX, 5) X(resY, 6)           \
    X(resIndex, 7) X(hsize, 8) X(vsize, 9) X(hres, 10) X(vres, 11) X(logX, 12) X(logY, 13) X(aspX, 14)  \
    X(aspY, 15) X(aspXY, 16) X(physW, 17) X(physH, 18) X(offX, 19) X(offY, 20)
// The 18-word form entry of version 2.
#define QLIBPRINT_DEVCAPS2_FORM_FIELDS(X)                                                              \
    X(paprI, 0) X(paprW, 1) X(paprL, 2) X(resX, 3) X(resY, 4) X(hsize, 5) X(vsize, 6) X(hres, 7)        \
    X(vres, 8) X(logX, 9) X(logY, 10) X(aspX, 11) X(aspY, 12) X(aspXY, 13) X(physW, 14) X(physH, 15)    \
    X(offX, 16) X(offY, 17)

#define QLIBPRINT_DECLARE_WORD(name, off) qlib_dword name;

#pragma pack(push, 2)

struct ZAREL_DEVCAPS_LOWLEVEL {
    QLIBPRINT_DEVCAPS_LOWLEVEL_FIELDS(QLIBPRINT_DECLARE_WORD)
};

struct ZarelDevCaps402 {
    QLIBPRINT_DEVCAPS_HEAD_FIELDS(QLIBPRINT_DECLARE_WORD)
    ZAREL_DEVCAPS_LOWLEVEL LowLevel;
    QLIBPRINT_DEVCAPS_FORMS_FIELDS(QLIBPRINT_DECLARE_WORD)
    QLIBPRINT_DEVCAPS402_TAIL_FIELDS(QLIBPRINT_DECLARE_WORD)
};
struct ZarelDevCaps401 {
    QLIBPRINT_DEVCAPS_HEAD_FIELDS(QLIBPRINT_DECLARE_WORD)
    ZAREL_DEVCAPS_LOWLEVEL LowLevel;
    QLIBPRINT_DEVCAPS_FORMS_FIELDS(QLIBPRINT_DECLARE_WORD)
    QLIBPRINT_DEVCAPS401_TAIL_FIELDS(QLIBPRINT_DECLARE_WORD)
};
struct ZarelDevCaps4 {
    QLIBPRINT_DEVCAPS_HEAD_FIELDS(QLIBPRINT_DECLARE_WORD)
    ZAREL_DEVCAPS_LOWLEVEL LowLevel;
    QLIBPRINT_DEVCAPS_FORMS_FIELDS(QLIBPRINT_DECLARE_WORD)
    QLIBPRINT_DEVCAPS4_TAIL_FIELDS(QLIBPRINT_DECLARE_WORD)
};
struct ZarelDevCaps2 {
    QLIBPRINT_DEVCAPS2_FIELDS(QLIBPRINT_DECLARE_WORD)
    qlib_dword dwUnnamed[23];
    QLIBPRINT_DEVCAPS2_TAIL_FIELDS(QLIBPRINT_DECLARE_WORD)
};

struct ZAREL_DEVCAPS_FORM {
    QLIBPRINT_DEVCAPS_FORM_FIELDS(QLIBPRINT_DECLARE_WORD)
};
struct ZAREL_DEVCAPS2_FORM {
    QLIBPRINT_DEVCAPS2_FORM_FIELDS(QLIBPRINT_DECLARE_WORD)
};

#pragma pack(pop)

typedef ZarelDevCaps402* PZAREL_DEV_CAPS_402;
typedef ZarelDevCaps401* PZAREL_DEV_CAPS_401;
typedef ZarelDevCaps4* PZAREL_DEV_CAPS_4;
typedef ZarelDevCaps2* PZAREL_DEV_CAPS_2;

#define QLIBPRINT_CHECK_WORD(R, name, off) static_assert(offsetof(R, name) == (off), #R "::" #name " offset");
#define QLIBPRINT_CHECK_FORM_WORD(R, name, word) \
    static_assert(offsetof(R, name) == (word) * 4u, #R "::" #name " offset");
#define QLIBPRINT_CK_LL(...) QLIBPRINT_CHECK_WORD(ZAREL_DEVCAPS_LOWLEVEL, __VA_ARGS__)
#define QLIBPRINT_CK_C402(...) QLIBPRINT_CHECK_WORD(ZarelDevCaps402, __VA_ARGS__)
#define QLIBPRINT_CK_C401(...) QLIBPRINT_CHECK_WORD(ZarelDevCaps401, __VA_ARGS__)
#define QLIBPRINT_CK_C4(...) QLIBPRINT_CHECK_WORD(ZarelDevCaps4, __VA_ARGS__)
#define QLIBPRINT_CK_C2(...) QLIBPRINT_CHECK_WORD(ZarelDevCaps2, __VA_ARGS__)
#define QLIBPRINT_CK_F(...) QLIBPRINT_CHECK_FORM_WORD(ZAREL_DEVCAPS_FORM, __VA_ARGS__)
#define QLIBPRINT_CK_F2(...) QLIBPRINT_CHECK_FORM_WORD(ZAREL_DEVCAPS2_FORM, __VA_ARGS__)
QLIBPRINT_DEVCAPS_LOWLEVEL_FIELDS(QLIBPRINT_CK_LL)
QLIBPRINT_DEVCAPS_HEAD_FIELDS(QLIBPRINT_CK_C402)
QLIBPRINT_DEVCAPS_FORMS_FIELDS(QLIBPRINT_CK_C402)
QLIBPRINT_DEVCAPS402_TAIL_FIELDS(QLIBPRINT_CK_C402)
QLIBPRINT_DEVCAPS_HEAD_FIELDS(QLIBPRINT_CK_C401)
QLIBPRINT_DEVCAPS_FORMS_FIELDS(QLIBPRINT_CK_C401)
QLIBPRINT_DEVCAPS401_TAIL_FIELDS(QLIBPRINT_CK_C401)
QLIBPRINT_DEVCAPS_HEAD_FIELDS(QLIBPRINT_CK_C4)
QLIBPRINT_DEVCAPS_FORMS_FIELDS(QLIBPRINT_CK_C4)
QLIBPRINT_DEVCAPS4_TAIL_FIELDS(QLIBPRINT_CK_C4)
QLIBPRINT_DEVCAPS2_FIELDS(QLIBPRINT_CK_C2)
QLIBPRINT_DEVCAPS2_TAIL_FIELDS(QLIBPRINT_CK_C2)
QLIBPRINT_DEVCAPS_FORM_FIELDS(QLIBPRINT_CK_F)
QLIBPRINT_DEVCAPS2_FORM_FIELDS(QLIBPRINT_CK_F2)
static_assert(sizeof(ZAREL_DEVCAPS_LOWLEVEL) == 140, "low-level block size");
static_assert(offsetof(ZarelDevCaps402, LowLevel) == 252 && offsetof(ZarelDevCaps401, LowLevel) == 252 &&
                  offsetof(ZarelDevCaps4, LowLevel) == 252, "low-level block offset");
static_assert(offsetof(ZarelDevCaps2, dwUnnamed) == 132, "unnamed words offset");
static_assert(sizeof(ZarelDevCaps402) == 428, "capability record 402 size");
static_assert(sizeof(ZarelDevCaps401) == 420, "capability record 401 size");
static_assert(sizeof(ZarelDevCaps4) == 412, "capability record 4 size");
static_assert(sizeof(ZarelDevCaps2) == 240, "capability record 2 size");
static_assert(sizeof(ZAREL_DEVCAPS_FORM) == 84 && sizeof(ZAREL_DEVCAPS2_FORM) == 72, "form entry size");

namespace qlibprint {

enum class CapsVersion : uint8_t { V402, V401, V4, V2 };

enum class CapsList : uint8_t {
    BinNames, Bins, Resolutions, ResolutionsIndexed, Files, MediaReady, MediaTypeNames, MediaTypes, NUP,
    PaperNames, Papers, PaperSize, Personality, Forms, IrregularForms, MfctrDevMode, Count
};

// Irregular-form tags.
constexpr qlib_dword kIrregularTagSkip = 2;
constexpr qlib_dword kIrregularTagEndForm = 20;

// A bounds-checked view over a capability record in a caller's buffer. Every list access
// checks offset + count x element size against dwSize and the buffer, in 64-bit arithmetic;
// values are read with memcpy (lists are not aligned). The buffer must outlive the view.
class DevCapsView {
public:
    // False when the buffer cannot hold the fixed part or dwSize lies outside [fixed part, len].
    bool Open(const void* data, size_t len, CapsVersion version = CapsVersion::V402);
    bool IsOpen() const { return m_data != nullptr; }
    CapsVersion Version() const { return m_version; }
    size_t FixedSize() const;
    qlib_dword Size() const { return m_size; }
    // A word of the fixed part by byte offset; 0 outside it.
    qlib_dword Word(size_t offset) const;

    // Whether the version has the list and it lies inside the record (an empty list always does).
    bool ListValid(CapsList list) const;
    // Elements of a valid list (irregular forms: whole 8-byte pairs; manufacturer device mode:
    // bytes); 0 for an invalid or absent list.
    uint32_t Count(CapsList list) const;
    size_t ElementSize(CapsList list) const;
    // The bytes of element i, or null when the list is invalid or i is past its count.
    const unsigned char* Element(CapsList list, uint32_t i) const;

    bool GetU16(CapsList list, uint32_t i, uint16_t* value) const;
    bool GetU32(CapsList list, uint32_t i, uint32_t* value) const;
    bool GetPair(CapsList list, uint32_t i, int32_t* first, int32_t* second) const;
    // Text elements: UTF-16 in version 402, 8-bit in the older ones; up to the first NUL.
    bool GetTextW(CapsList list, uint32_t i, qlib_wstring* text) const;
    bool GetTextA(CapsList list, uint32_t i, std::string* text) const;
    bool GetForm(uint32_t i, ZAREL_DEVCAPS_FORM* form) const;
    bool GetForm2(uint32_t i, ZAREL_DEVCAPS2_FORM* form) const;
    bool GetIrregularPair(uint32_t i, qlib_dword* tag, qlib_dword* value) const;
    // Manufacturer device mode: its bytes and length (version 402).
    bool GetMfctrDevMode(const unsigned char** bytes, size_t* size) const;

private:
    struct Span {
        uint64_t offset = 0;
        uint32_t count = 0;
        uint32_t elemSize = 0;
        bool valid = false;
    };
    Span Locate(CapsList list) const;

    const unsigned char* m_data = nullptr;
    qlib_dword m_size = 0;
    CapsVersion m_version = CapsVersion::V402;
};

// Bytes of a record built for the given list lengths: bins (name and number), indexed
// resolutions, papers (name, number and size) and a form per paper and resolution.
constexpr uint64_t DevCaps402Size(uint64_t bins, uint64_t resolutions, uint64_t papers) {
    return 428 + 50 * bins + 8 * resolutions + 138 * papers + 84 * papers * resolutions;
}

}  // namespace qlibprint
