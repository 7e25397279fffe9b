// Wide <-> narrow device-mode conversion, signature tests and the compression level in dwFlags.
#include <cstring>
#include <string>

#include "qlibPRINT_devmode.h"
#include "qlibPRINT_devmode_fields.h"
#include "qlibPRINT_log.h"
#include "qlibPRINT_text.h"

using qlibprint::FieldDesc;
using qlibprint::FieldKind;

namespace {

// The caller passes the signature because __LINE__ inside a shared helper gives only the helper's
// place, not which converter was running.
#define PTRACE(sig, ...) qlibLOG_traceX(g_pPrintLog, QLOG_NORMAL, __FILE__, __LINE__, (sig), __VA_ARGS__)

// Log labels only: the compiler does not tie these texts to the functions, so a renamed converter
// needs its label changed by hand.
constexpr const char* kSigDM408 = "void qlibPRINT_ConvertDM408_Utf16to8(PZARELDEVMODE4W, PZARELDEVMODE4A)";
constexpr const char* kSigDM = "void qlibPRINT_ConvertDM_Utf16to8(PDEVMODE401W, PDEVMODE401A)";
constexpr const char* kSigToAnsi = "void qlibPRINT_ConvertDMtoAnsi(PDEVMODEW, PDEVMODEA)";
constexpr const char* kSigToWide = "void qlibPRINT_ConvertDMtoWide(PDEVMODEA, PDEVMODEW)";
constexpr const char* kSigDM2 = "void qlibPRINT_ConvertDM2toAnsi(PZARELDEVMODE2W, PZARELDEVMODE2A)";
constexpr const char* kSigDM4A = "void qlibPRINT_ConvertDM4toAnsi(PZARELDEVMODE407W, PZARELDEVMODE407A)";
constexpr const char* kSigDM4W = "void qlibPRINT_ConvertDM4toWide(PZARELDEVMODE407A, PZARELDEVMODE407W)";

enum class Dir { ToNarrow, ToWide };

// The cast comes before the shift so that rows from 31 up work too; row must stay below 64.
constexpr uint64_t Bit(size_t row) { return uint64_t(1) << row; }

// Public fields the public-part converters leave alone in the destination.
constexpr uint64_t kDisplayOnlyRows = Bit(qlibprint::dmf::dmDisplayFrequency) | Bit(qlibprint::dmf::dmReserved1) |
                                      Bit(qlibprint::dmf::dmReserved2) | Bit(qlibprint::dmf::dmPanningWidth) |
                                      Bit(qlibprint::dmf::dmPanningHeight);

// Copies the numbers and converts the texts of the rows; rows whose bit is in skip, and byte
// areas, are left to the caller.
template <size_t N>
void ConvertRows(const FieldDesc (&rows)[N], const void* in, void* out, Dir dir, const char* sig, const char* op,
                 uint64_t skip = 0) {
    // Table offsets are in bytes, so both structs are handled as raw memory. No sizes are passed
    // in: the caller must pair the table with structs it describes.
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < N; ++i) {
        const FieldDesc& f = rows[i];
        if (skip & Bit(i)) continue;
        // Each row has two offsets because a wide text takes twice the bytes: after a 32-unit
        // text, the next field lies 32 bytes further on in the wide struct than in the narrow one.
        const size_t srcOff = dir == Dir::ToNarrow ? f.offW : f.offA;
        const size_t dstOff = dir == Dir::ToNarrow ? f.offA : f.offW;
        switch (f.kind) {
            case FieldKind::U16:
            case FieldKind::I16:
            // Numbers have the same width in both forms, so the narrow byte count serves both
            // directions.
            case FieldKind::U32: std::memcpy(dst + dstOff, src + srcOff, qlibprint::FieldBytesA(f)); break;
            case FieldKind::Bytes: break;
            case FieldKind::Text: {
                // Text goes through local arrays, so the struct field itself need not be aligned
                // for char16_t. A Text row must not have more than 260 units.
                char16_t wide[260];
                char narrow[260];
                std::string error;
                bool ok;
                if (dir == Dir::ToNarrow) {
                    std::memcpy(wide, src + srcOff, f.units * sizeof(char16_t));
                    ok = qlibprint::WideFieldToNarrow(wide, f.units, narrow, f.units, &error);
                    // The whole field is written, not just the text up to its terminator, so the
                    // destination's old characters do not survive behind a shorter text.
                    std::memcpy(dst + dstOff, narrow, f.units);
                } else {
                    std::memcpy(narrow, src + srcOff, f.units);
                    ok = qlibprint::NarrowFieldToWide(narrow, f.units, wide, f.units, &error);
                    std::memcpy(dst + dstOff, wide, f.units * sizeof(char16_t));
                }
                // A failed text is logged and the loop goes on with the next row. The converters
                // return void, so the log is the only sign of it.
                if (!ok) PTRACE(sig, "FAIL: %s => %s: text not converted: %s", op, f.name, error.c_str());
                break;
            }
        }
    }
}

// Copies at most the patch area; a larger count is cut to it.
template <class In, class Out>
void CopyPatches(const In* in, Out* out, const char* sig, const char* op) {
    // ConvertRows passes over byte areas, so the patches need this separate step.
    qlib_dword n = in->dwPatchesSize;
    if (n > PATCHES_AREA_SIZE) {
        PTRACE(sig, "FAIL: %s => dwPatchesSize %u larger than %zu, cut", op, n, PATCHES_AREA_SIZE);
        n = static_cast<qlib_dword>(PATCHES_AREA_SIZE);
    }
    // Stores the cut count, so that it matches the bytes copied. Bytes of out->bPatches beyond n
    // keep their old content.
    out->dwPatchesSize = n;
    std::memcpy(out->bPatches, in->bPatches, n);
}

}  // namespace

// Passes no skip mask, so the display-only fields are converted too, unlike in
// qlibPRINT_ConvertDMtoAnsi.
void qlibPRINT_ConvertDM_Utf16to8(PDEVMODE401W in, PDEVMODE401A out) {
    if (!in || !out) {
        PTRACE(kSigDM, "qlibPRINT_ConvertDM_Utf16to8 => something is null, get a life");
        return;
    }
    PTRACE(kSigDM, "qlibPRINT_ConvertDM_Utf16to8 => ");
    ConvertRows(qlibprint::kDevmodePublicFields, in, out, Dir::ToNarrow, kSigDM, "qlibPRINT_ConvertDM_Utf16to8");
    // Set after the rows, so the narrow size wins over any value copied from the wide struct.
    out->dmSize = DEVMODEA_SIZE;
}

// Works front to back: public part, number fields, texts, then the 408 tail. The nested call logs
// its own start, so one conversion leaves two start lines.
void qlibPRINT_ConvertDM408_Utf16to8(PZARELDEVMODE408W in, PZARELDEVMODE408A out) {
    static const char* op = "qlibPRINT_ConvertDM408_Utf16to8";
    if (!in || !out) {
        PTRACE(kSigDM408, "qlibPRINT_ConvertDM408_Utf16to8 => something is null, get a life");
        return;
    }
    PTRACE(kSigDM408, "qlibPRINT_ConvertDM408_Utf16to8 => ");
    qlibPRINT_ConvertDM_Utf16to8(&in->dm, &out->dm);
    // The extra size is what follows the public part in the narrow struct. It must come after the
    // public conversion, which could otherwise put the wide struct's value back.
    out->dm.dmDriverExtra = static_cast<qlib_word>(sizeof(ZARELDEVMODE408A) - DEVMODEA_SIZE);
    ConvertRows(qlibprint::kZdmWordFields, in, out, Dir::ToNarrow, kSigDM408, op);
    ConvertRows(qlibprint::kZdmTextFields, in, out, Dir::ToNarrow, kSigDM408, op);
    ConvertRows(qlibprint::kZdm408TailFields, in, out, Dir::ToNarrow, kSigDM408, op);
}

// Display-only fields in out keep their old values, so the caller must fill them if they will be
// read. Unlike qlibPRINT_ConvertDM_Utf16to8, no step here sets dmSize to DEVMODEA_SIZE.
void qlibPRINT_ConvertDMtoAnsi(PDEVMODEW in, PDEVMODEA out) {
    if (!in || !out) {
        PTRACE(kSigToAnsi, "qlibPRINT_ConvertDMtoAnsi => something is null, get a life");
        return;
    }
    PTRACE(kSigToAnsi, "qlibPRINT_ConvertDMtoAnsi => ");
    ConvertRows(qlibprint::kDevmodePublicFields, in, out, Dir::ToNarrow, kSigToAnsi, "qlibPRINT_ConvertDMtoAnsi",
                kDisplayOnlyRows);
}

// Uses the same skip mask as the narrow direction, so a round trip through both does not carry the
// display-only fields.
void qlibPRINT_ConvertDMtoWide(PDEVMODEA in, PDEVMODEW out) {
    if (!in || !out) {
        PTRACE(kSigToWide, "qlibPRINT_ConvertDMtoWide => something is null, get a life");
        return;
    }
    PTRACE(kSigToWide, "qlibPRINT_ConvertDMtoWide => ");
    ConvertRows(qlibprint::kDevmodePublicFields, in, out, Dir::ToWide, kSigToWide, "qlibPRINT_ConvertDMtoWide",
                kDisplayOnlyRows);
}

// Bit(3) in the text step is a position in kZdm2TextFields, so moving rows in that table would
// change which text is skipped.
void qlibPRINT_ConvertDM2toAnsi(PZARELDEVMODE2W in, PZARELDEVMODE2A out) {
    static const char* op = "qlibPRINT_ConvertDM2toAnsi";
    if (!in || !out) {
        PTRACE(kSigDM2, "qlibPRINT_ConvertDM2toAnsi => something is null, get a life");
        return;
    }
    PTRACE(kSigDM2, "qlibPRINT_ConvertDM2toAnsi => ");
    qlibPRINT_ConvertDMtoAnsi(&in->dm, &out->dm);
    // The 407 and 408 converters use this same table, so its fields must keep the same offsets in
    // all these structs.
    ConvertRows(qlibprint::kZdmWordFields, in, out, Dir::ToNarrow, kSigDM2, op);
    // szReserved is neither read nor written.
    ConvertRows(qlibprint::kZdm2TextFields, in, out, Dir::ToNarrow, kSigDM2, op, Bit(3));
    ConvertRows(qlibprint::kZdm2TailFields, in, out, Dir::ToNarrow, kSigDM2, op);
}

// Patches go last and by their own helper, which limits the count to the patch area.
void qlibPRINT_ConvertDM4toAnsi(PZARELDEVMODE407W in, PZARELDEVMODE407A out) {
    static const char* op = "qlibPRINT_ConvertDM4toAnsi";
    if (!in || !out) {
        PTRACE(kSigDM4A, "qlibPRINT_ConvertDM4toAnsi => something is null, get a life");
        return;
    }
    PTRACE(kSigDM4A, "qlibPRINT_ConvertDM4toAnsi => ");
    qlibPRINT_ConvertDMtoAnsi(&in->dm, &out->dm);
    ConvertRows(qlibprint::kZdmWordFields, in, out, Dir::ToNarrow, kSigDM4A, op);
    ConvertRows(qlibprint::kZdmTextFields, in, out, Dir::ToNarrow, kSigDM4A, op);
    ConvertRows(qlibprint::kZdm407TailFields, in, out, Dir::ToNarrow, kSigDM4A, op);
    CopyPatches(in, out, kSigDM4A, op);
}

// Mirrors qlibPRINT_ConvertDM4toAnsi with the same tables, so a row added there takes effect in
// both directions.
void qlibPRINT_ConvertDM4toWide(PZARELDEVMODE407A in, PZARELDEVMODE407W out) {
    static const char* op = "qlibPRINT_ConvertDM4toWide";
    if (!in || !out) {
        PTRACE(kSigDM4W, "qlibPRINT_ConvertDM4toWide => something is null, get a life");
        return;
    }
    PTRACE(kSigDM4W, "qlibPRINT_ConvertDM4toWide => ");
    qlibPRINT_ConvertDMtoWide(&in->dm, &out->dm);
    ConvertRows(qlibprint::kZdmWordFields, in, out, Dir::ToWide, kSigDM4W, op);
    ConvertRows(qlibprint::kZdmTextFields, in, out, Dir::ToWide, kSigDM4W, op);
    ConvertRows(qlibprint::kZdm407TailFields, in, out, Dir::ToWide, kSigDM4W, op);
    CopyPatches(in, out, kSigDM4W, op);
}

// Both marks must match; null gives false. The end mark is read at its place in the struct, so dm
// must point to memory that reaches that far.
qlib_bool qlibPRINT_ValidateZarelDM2(PZARELDEVMODE2A dm) {
    return dm && dm->dwSignatureStart == ZARELDEVMODE_SIGNATURE_V2 && dm->dwSignatureEnd == ZARELDEVMODE_SIGNATURE_V2;
}

// Reads the end mark at its place in the 408 layout, so a buffer holding another layout is tested
// at that same offset.
qlib_bool qlibPRINT_ValidateZarelDM4(PZARELDEVMODE408A dm) {
    return dm && dm->dwSignatureStart == ZARELDEVMODE_SIGNATURE_V4 && dm->dwSignatureEnd == ZARELDEVMODE_SIGNATURE_V4;
}

// Each level has a single bit of its own: level 3 gives DEVMODE_FLAG_COMPRESS_LV1 << 2. Level 0
// and anything above 10 give the level 0 bit.
qlib_dword qlibPRINT_EncodeDMCompressionFlags(qlib_dword level) {
    if (level >= 1 && level <= 10) return DEVMODE_FLAG_COMPRESS_LV1 << (level - 1);
    return DEVMODE_FLAG_COMPRESS_LV0;
}

// Tests from the lowest level up, so the lowest set bit wins if several are set. Level 3 comes
// back as 3 only because the level 1 flag is the level 0 flag shifted by one. With no level bit
// set the result is 0, the same as for an explicit level 0.
qlib_dword qlibPRINT_DecodeDMCompressionFlags(qlib_dword flags) {
    for (qlib_dword level = 0; level <= 10; ++level)
        if (flags & (DEVMODE_FLAG_COMPRESS_LV0 << level)) return level;
    return 0;
}

namespace qlibprint {

// Only an exact size matches; one byte more or less gives Unknown. The caller must know the
// character width, as it picks the column to compare with.
DevmodeVersion DevmodeVersionFromSize(uint32_t size, bool wide) {
    struct Row {
        DevmodeVersion version;
        uint32_t narrow, wide;
    };
    static constexpr Row kSizes[] = {
        {DevmodeVersion::V1, sizeof(ZARELDEVMODEA), sizeof(ZARELDEVMODEW)},
        {DevmodeVersion::V2or4Old, sizeof(ZARELDEVMODE2A), sizeof(ZARELDEVMODE2W)},
        {DevmodeVersion::V405, sizeof(ZARELDEVMODE405A), sizeof(ZARELDEVMODE405W)},
        {DevmodeVersion::V407, sizeof(ZARELDEVMODE407A), sizeof(ZARELDEVMODE407W)},
        {DevmodeVersion::V408, sizeof(ZARELDEVMODE408A), sizeof(ZARELDEVMODE408W)},
    };
    // The first match wins, so if two structs ever had the same size in a column, the earlier row
    // would be reported.
    for (const Row& r : kSizes)
        if (size == (wide ? r.wide : r.narrow)) return r.version;
    return DevmodeVersion::Unknown;
}

}  // namespace qlibprint
