// Public device-mode dump, free-space line and labelled checkpoint.
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "qlibPRINT_devmode_fields.h"
#include "qlibPRINT_devmodelog.h"
#include "qlibPRINT_text.h"
#include "qlib_strings.h"

using qlibprint::FieldDesc;
using qlibprint::FieldKind;
namespace dmf = qlibprint::dmf;

namespace {

#define DTRACE(doc, sig, ...) qlibLOG_traceX((doc), QLOG_NORMAL, __FILE__, __LINE__, (sig), __VA_ARGS__)

// Passed to the logger as the caller's signature, since DumpPublic is one template for both forms.
constexpr const char* kSigW = "void qlibPRINT_LogDevmodeW(PDEVMODEW, QLOGDoc *)";
constexpr const char* kSigA = "void qlibPRINT_LogDevmodeA(PDEVMODEA, QLOGDoc *)";
constexpr const char* kSigFree = "void qlibPRINT_LogFreeSpaceA(LPCSTR, QLOGDoc *)";
constexpr const char* kSigCheckpoint = "qlibPRINT_LogDevmodeCheckpoint";
constexpr const char* kRule = "LogDevmode => --------------------------";

// Pairs a table row with its label, so the order of printing is independent of the order of fields
// in the record.
struct DumpRow {
    size_t row;  // in kDevmodePublicFields
    const char* label;
};

// Step 7: always printed, with the dmFields bit of the row.
constexpr DumpRow kMainRows[] = {
    {dmf::dmOrientation, "dmOrientation:   "},   {dmf::dmPaperSize, "dmPaperSize:     "},
    {dmf::dmPaperLength, "dmPaperLength:   "},   {dmf::dmPaperWidth, "dmPaperWidth:    "},
    {dmf::dmScale, "dmScale:         "},         {dmf::dmCopies, "dmCopies:        "},
    {dmf::dmDefaultSource, "dmDefaultSource: "}, {dmf::dmPrintQuality, "dmPrintQuality:  "},
    {dmf::dmColor, "dmColor:         "},         {dmf::dmDuplex, "dmDuplex:        "},
    {dmf::dmYResolution, "dmYResolution:   "},   {dmf::dmTTOption, "dmTTOption:      "},
    {dmf::dmCollate, "dmCollate:       "},       {dmf::dmFormName, "dmFormName:      "},
    {dmf::dmLogPixels, "dmLogPixels:     "},     {dmf::dmBitsPerPel, "dmBitsPerPel:    "},
    {dmf::dmPelsWidth, "dmPelsWidth:     "},     {dmf::dmPelsHeight, "dmPelsHeight:    "},
    {dmf::dmNup, "dmNup:           "},           {dmf::dmDisplayFrequency, "dmDisplayFrequency: "},
};
// Step 8: when dmSize reaches dmICMMethod.
constexpr DumpRow kIcmRows[] = {
    {dmf::dmICMMethod, "dmICMMethod:     "},   {dmf::dmICMIntent, "dmICMIntent:     "},
    {dmf::dmMediaType, "dmMediaType:     "},   {dmf::dmDitherType, "dmDitherType:    "},
    {dmf::dmReserved1, "dmReserved1:     "},   {dmf::dmReserved2, "dmReserved2:     "},
};
// Step 9: when dmSize reaches the panning fields.
constexpr DumpRow kPanningRows[] = {
    {dmf::dmPanningWidth, "dmPanningWidth:  "},
    {dmf::dmPanningHeight, "dmPanningHeight: "},
};

// Widens the field to int by its kind: a 16-bit signed -4 stays -4, and a 32-bit 0xFFFFFFFF is
// shown as -1. Text fields give 0, so the caller has to sort them out first.
int NumberAt(const unsigned char* rec, const FieldDesc& f, bool wide) {
    const unsigned char* p = rec + (wide ? f.offW : f.offA);
    switch (f.kind) {
        case FieldKind::I16: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case FieldKind::U16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
        case FieldKind::U32: { int32_t v; std::memcpy(&v, p, 4); return v; }
        default: return 0;
    }
}

// Text of a name field as UTF-8; false with the converter's message when the wide text is invalid.
bool TextAt(const unsigned char* rec, const FieldDesc& f, bool wide, std::string& text, std::string& error) {
    if (!wide) {
        text = qlibprint::NarrowField(reinterpret_cast<const char*>(rec + f.offA), f.units);
        return true;
    }
    // The buffer fits only name fields of 32 units; a longer wide text field would need a larger
    // one.
    char16_t units[32];
    std::memcpy(units, rec + f.offW, sizeof(units));
    return qlibprint::Utf16ToUtf8(qlibprint::WideField(units, 32), text, &error);
}

// Prints the public part of either form. It needs just the first 188 (wide) or 124 (narrow) bytes
// to be readable, and beyond that goes by dmSize.
template <class DM>
void DumpPublic(const DM* in, QLOGDoc doc, const char* sig) {
    // Tells the two forms apart by structure size, so DEVMODEW_SIZE must stay equal to the real
    // size of DEVMODEW.
    constexpr bool wide = sizeof(DM) == DEVMODEW_SIZE;
    // Fields up to dmDisplayFrequency are always read; those behind only as far as dmSize goes.
    constexpr size_t minimum = wide ? 188 : 124;
    if (!doc) return;
    DTRACE(doc, sig, "%s", kRule);
    DTRACE(doc, sig, "LogDevmode => %" PRIXPTR, reinterpret_cast<uintptr_t>(in));
    if (!in) return;
    DTRACE(doc, sig, "%s", kRule);

    // Dump from a zero-filled full-size copy so that nothing past the record is read.
    DM dm;
    // Bytes that the copy below does not reach read as 0, so a field cut off by dmSize never shows
    // leftover stack contents.
    qlib::memzero(&dm, sizeof(dm));
    qlib_word size;
    std::memcpy(&size, reinterpret_cast<const unsigned char*>(in) + offsetof(DM, dmSize), sizeof(size));
    // For the wide form, a dmSize of 100 is raised to 188, 200 is used as it is, and anything
    // above the structure size is cut to it, which keeps the copy inside dm.
    size_t n = size < minimum ? minimum : (size > sizeof(DM) ? sizeof(DM) : size);
    std::memcpy(&dm, in, n);
    const auto* rec = reinterpret_cast<const unsigned char*>(&dm);
    const auto& fields = qlibprint::kDevmodePublicFields;

    std::string text, error;
    // text and error are reused for the form name further down, so each must be logged before the
    // next conversion.
    if (TextAt(rec, fields[dmf::dmDeviceName], wide, text, error))
        DTRACE(doc, sig, "LogDevmode => dmDeviceName:    %s", text.c_str());
    else
        DTRACE(doc, sig, "LogDevmode => dmDeviceName:    CONVERSION EXCEPTION: %s", error.c_str());
    DTRACE(doc, sig, "LogDevmode => dmDriverVersion: %d", int(dm.dmDriverVersion));
    DTRACE(doc, sig, "LogDevmode => dmSize:          %d", int(dm.dmSize));
    DTRACE(doc, sig, "LogDevmode => dmDriverExtra:   %d", int(dm.dmDriverExtra));
    DTRACE(doc, sig, "LogDevmode => dmFields:        %d", static_cast<int32_t>(dm.dmFields));

    // Captures by reference and reads the copy, so it may be called only after dm has been filled.
    auto dumpRows = [&](const DumpRow* rows, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const FieldDesc& f = fields[rows[i].row];
            // A negative bit marks a field that has no flag in dmFields; it is printed without the
            // (0) or (1) marker.
            if (f.bit < 0) {
                DTRACE(doc, sig, "LogDevmode => %s%d", rows[i].label, NumberAt(rec, f, wide));
                continue;
            }
            // The marker only reports what dmFields declares. The value is printed in both cases.
            const int valid = (dm.dmFields >> f.bit) & 1;
            if (f.kind != FieldKind::Text) {
                DTRACE(doc, sig, "LogDevmode => %s(%d) %d", rows[i].label, valid, NumberAt(rec, f, wide));
            } else if (TextAt(rec, f, wide, text, error)) {
                DTRACE(doc, sig, "LogDevmode => %s(%d) %s", rows[i].label, valid, text.c_str());
            } else {
                // The label can be fixed because dmFormName is the only text field in the row
                // tables.
                DTRACE(doc, sig, "LogDevmode => dmFormName:    CONVERSION EXCEPTION: %s", error.c_str());
            }
        }
    };
    dumpRows(kMainRows, std::size(kMainRows));
    // At exactly 188 the wide record ends just before dmICMMethod, so the test is strict. The six
    // 4-byte fields of this group end at 212, and only a larger dmSize brings in the panning
    // fields; the narrow limits are 124 and 148.
    if (dm.dmSize > (wide ? 188 : 124)) {
        dumpRows(kIcmRows, std::size(kIcmRows));
        if (dm.dmSize > (wide ? 212 : 148)) dumpRows(kPanningRows, std::size(kPanningRows));
    }
    DTRACE(doc, sig, "%s", kRule);
}

}  // namespace

void qlibPRINT_LogDevmodeW(PDEVMODEW dm, QLOGDoc doc) { DumpPublic(dm, doc, kSigW); }

void qlibPRINT_LogDevmodeA(PDEVMODEA dm, QLOGDoc doc) { DumpPublic(dm, doc, kSigA); }

void qlibPRINT_LogFreeSpaceA(const char* path, QLOGDoc doc) {
    std::error_code ec;
    // The overload with an error code reports failure through ec and does not throw for file
    // system errors. A null path is replaced first, as a path cannot be built from a null pointer.
    std::filesystem::space_info info = std::filesystem::space(path ? path : "", ec);
    if (ec) {
        DTRACE(doc, kSigFree, "LogFreeSpaceA => failed to get free space: %s", ec.message().c_str());
        return;
    }
    // Uses the available figure, the space an ordinary process may use, which can be lower than
    // the total free space.
    DTRACE(doc, kSigFree, "LogFreeSpaceA => free bytes ex = %" PRId64, static_cast<int64_t>(info.available));
}

void qlibPRINT_LogDevmodeCheckpoint(QLOGDoc doc, std::string label, PDEVMODEA dm) {
    if (!doc) return;
    // A null record is reported as a failure and the label is not logged.
    if (!dm) {
        DTRACE(doc, kSigCheckpoint, "FAIL: pDevmode is NULL");
        return;
    }
    // Written before the dump so that the label stands above the fields it belongs to.
    DTRACE(doc, kSigCheckpoint, "MILE: %s", label.c_str());
    qlibPRINT_LogDevmodeA(dm, doc);
}
