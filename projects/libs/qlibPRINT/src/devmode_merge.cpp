// Merge and compare of public device-mode parts, driven by the public field table.
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <string>

#include "qlibPRINT_devmode_fields.h"
#include "qlibPRINT_devmode_merge.h"
#include "qlibPRINT_devmodelog.h"
#include "qlibPRINT_text.h"
#include "qlib_strings.h"

using qlibprint::FieldDesc;
using qlibprint::FieldKind;
namespace dmf = qlibprint::dmf;

namespace {

#define MTRACE(doc, sig, ...) qlibLOG_traceX((doc), QLOG_NORMAL, __FILE__, __LINE__, (sig), __VA_ARGS__)

// Carries the only thing that differs between operations sharing one template: the texts they
// write to the log.
struct Operation {
    const char* name;
    const char* signature;
};

// The 2 and 4 variants run the same Merge and touch the same fields; only the name in the log
// tells them apart.
constexpr Operation kMerge2W = {"qlibPRINT_MergeDM2W", "BOOL qlibPRINT_MergeDM2W(PDEVMODEW, PDEVMODEW, QLOGDoc *)"};
constexpr Operation kMerge4W = {"qlibPRINT_MergeDM4W", "BOOL qlibPRINT_MergeDM4W(PDEVMODEW, PDEVMODEW, QLOGDoc *)"};
constexpr Operation kMerge2A = {"qlibPRINT_MergeDM2A", "BOOL qlibPRINT_MergeDM2A(PDEVMODEA, PDEVMODEA, QLOGDoc *)"};
constexpr Operation kMerge4A = {"qlibPRINT_MergeDM4A", "BOOL qlibPRINT_MergeDM4A(PDEVMODEA, PDEVMODEA, QLOGDoc *)"};
constexpr Operation kCompareW = {"qlibPRINT_CompareDMW", "BOOL qlibPRINT_CompareDMW(PDEVMODEW, PDEVMODEW, QLOGDoc *)"};
constexpr Operation kCompareA = {"qlibPRINT_CompareDMA", "BOOL qlibPRINT_CompareDMA(PDEVMODEA, PDEVMODEA, QLOGDoc *)"};

// Rows of the public field table merged under each spec-version gate, in merging order.
constexpr size_t kRows0320[] = {
    dmf::dmOrientation, dmf::dmPaperSize,   dmf::dmPaperLength, dmf::dmPaperWidth,    dmf::dmScale,
    dmf::dmCopies,      dmf::dmDefaultSource, dmf::dmPrintQuality, dmf::dmYResolution, dmf::dmColor,
    dmf::dmDuplex,      dmf::dmTTOption,    dmf::dmCollate,     dmf::dmFormName,      dmf::dmLogPixels,
    dmf::dmBitsPerPel,  dmf::dmPelsWidth,   dmf::dmPelsHeight,  dmf::dmDisplayFrequency,
};
// Applied in addition to the rows of the lower gate, not instead of them.
constexpr size_t kRows0400[] = {
    dmf::dmICMMethod,  dmf::dmICMIntent,     dmf::dmMediaType,
    dmf::dmDitherType, dmf::dmPanningWidth, dmf::dmPanningHeight,
};
constexpr size_t kRows0401[] = {dmf::dmNup};

struct MergeGate {
    // Lowest dmSpecVersion of the target record for which the rows are merged; text is the same
    // number as it appears in the log.
    qlib_word version;
    const char* text;
    const size_t* rows;
    size_t count;
};
// Gates add up: a target of version 0x0400 passes the first two and gets their rows, 0x0401 passes
// all three, and 0x0300 passes none.
constexpr MergeGate kGates[] = {
    {0x0320, "0x0320", kRows0320, std::size(kRows0320)},
    {0x0400, "0x0400", kRows0400, std::size(kRows0400)},
    {0x0401, "0x0401", kRows0401, std::size(kRows0401)},
};

// Rows compared, in reporting order (dmTTOption is merged but never compared).
constexpr size_t kCompareRows[] = {
    dmf::dmOrientation,   dmf::dmPaperSize,      dmf::dmPaperLength, dmf::dmPaperWidth, dmf::dmScale,
    dmf::dmCopies,        dmf::dmDefaultSource, dmf::dmPrintQuality, dmf::dmColor,      dmf::dmDuplex,
    dmf::dmYResolution,   dmf::dmCollate,       dmf::dmFormName,
};

// Changes only A to Z, without regard to the locale; accented letters and other bytes stay as they
// are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

// "DM_" and the field name without its "dm", in capitals: dmPaperSize gives DM_PAPERSIZE.
std::string BitName(const FieldDesc& f) {
    std::string name = "DM_";
    // Starts two characters in to skip the "dm", so the field name must have at least that many.
    for (const char* p = f.name + 2; *p; ++p) name += (*p >= 'a' && *p <= 'z') ? char(*p - 'a' + 'A') : *p;
    return name;
}

// Chosen by pointer type alone and never reads through the pointer, which lets the templates call
// it with a null pointer at compile time.
constexpr bool IsWide(const DEVMODEW*) { return true; }
constexpr bool IsWide(const DEVMODEA*) { return false; }

size_t OffsetOf(const FieldDesc& f, bool wide) { return wide ? f.offW : f.offA; }
size_t SizeOf(const FieldDesc& f, bool wide) { return qlibprint::FieldBytes(f.kind, f.units, wide); }

// Overloads like this pair let the Merge and Compare templates stay free of wide and narrow
// branches.
void LogDM(DEVMODEW* dm, QLOGDoc log) { qlibPRINT_LogDevmodeW(dm, log); }
void LogDM(DEVMODEA* dm, QLOGDoc log) { qlibPRINT_LogDevmodeA(dm, log); }

// The limit of 32 units keeps a name without a terminator from being read past its field.
qlib_wstring FormName(const DEVMODEW* dm) { return qlibprint::WideField(dm->dmFormName, 32); }
std::string FormName(const DEVMODEA* dm) { return qlibprint::NarrowField(dm->dmFormName, 32); }
void SetFormName(DEVMODEW* dm, const qlib_wstring& name) { qlib::CopyAndZeroDestW(name, dm->dmFormName, 32); }
void SetFormName(DEVMODEA* dm, const std::string& name) { qlib::CopyAndZeroDestA(name, dm->dmFormName, 32); }
bool SameName(const qlib_wstring& a, const qlib_wstring& b) { return case_insensitive_matchW(a, b); }
bool SameName(const std::string& a, const std::string& b) { return case_insensitive_matchA(a, b); }

// Merges one field if the source declares it. Since out may be the same record as in, the steps
// must stay correct when both pointers are equal.
template <class DM>
void MergeField(DM* in, DM* out, const FieldDesc& f, QLOGDoc log, const Operation& op) {
    constexpr bool wide = IsWide(static_cast<DM*>(nullptr));
    // Needs a row with a real flag bit; a negative f.bit would make the shift undefined, so rows
    // without a flag must not be added to the gate tables.
    const qlib_dword bit = 1u << f.bit;
    if (!(in->dmFields & bit)) return;
    MTRACE(log, op.signature, "%s => %s merging", op.name, BitName(f).c_str());
    out->dmFields |= bit;
    // dmFormName is the only text row in the gate tables, so this branch goes to that member
    // directly instead of using the offset.
    if (f.kind == FieldKind::Text) {
        // An empty source name leaves the target's name as it was, although its bit has already
        // been set above.
        if (FormName(in).empty()) return;
        MTRACE(log, op.signature, "%s => copying form name", op.name);
        SetFormName(out, FormName(in));
        return;
    }
    // memmove: the two records may be one.
    std::memmove(reinterpret_cast<unsigned char*>(out) + OffsetOf(f, wide),
                 reinterpret_cast<const unsigned char*>(in) + OffsetOf(f, wide), SizeOf(f, wide));

    // Comparing addresses works because Merge passes references into this very table; a copy of
    // the descriptor would never match. A source quality of 600 without DM_YRESOLUTION gives the
    // target a dmYResolution of 600 and sets its bit.
    if (&f == &qlibprint::kDevmodePublicFields[dmf::dmPrintQuality] && !(in->dmFields & DM_YRESOLUTION)) {
        out->dmYResolution = 0;
        // Negative qualities are the predefined DMRES levels, not dots per inch, so they are not
        // copied to the resolution, which stays at 0.
        if (in->dmPrintQuality > 0) {
            MTRACE(log, op.signature, "%s => DM_YRESOLUTION copying since not init", op.name);
            out->dmFields |= DM_YRESOLUTION;
            out->dmYResolution = in->dmPrintQuality;
        }
    } else if (&f == &qlibprint::kDevmodePublicFields[dmf::dmYResolution] && !(in->dmFields & DM_PRINTQUALITY)) {
        // The mirror case: a source with only a resolution of 300 also sets the target's quality
        // to 300. The quality row has then copied nothing, as its bit is clear in the source.
        MTRACE(log, op.signature, "%s => DM_PRINTQUALITY copying since not init", op.name);
        out->dmFields |= DM_PRINTQUALITY;
        out->dmPrintQuality = in->dmYResolution;
    }
}

// Copies the declared fields of in over those of out and returns 1, or 0 if either record is null.
// Fields that in does not declare keep their value in out, apart from the link between quality and
// resolution in MergeField.
template <class DM>
qlib_bool Merge(DM* in, DM* out, QLOGDoc log, const Operation& op) {
    MTRACE(log, op.signature, "%s", op.name);
    // The null tests are separate from the return so that both messages appear when both pointers
    // are null.
    if (!in) MTRACE(log, op.signature, "%s => pdmIn is null", op.name);
    if (!out) MTRACE(log, op.signature, "%s => pdmOut is null", op.name);
    if (!in || !out) return 0;

    MTRACE(log, op.signature, "%s => pdmIn:", op.name);
    LogDM(in, log);
    MTRACE(log, op.signature, "%s => pdmOut:", op.name);
    // Logged before the loop because the merge changes out in place and its former values are lost
    // afterwards.
    LogDM(out, log);

    for (const MergeGate& gate : kGates) {
        MTRACE(log, op.signature, "%s => testing spec version against %s", op.name, gate.text);
        // The version of out decides, not that of in, because out is the record written to: a
        // newer source does not bring newer fields into an older target.
        if (out->dmSpecVersion < gate.version) continue;
        MTRACE(log, op.signature, "%s => spec version is after %s", op.name, gate.text);
        for (size_t i = 0; i < gate.count; ++i)
            MergeField(in, out, qlibprint::kDevmodePublicFields[gate.rows[i]], log, op);
    }

    MTRACE(log, op.signature, "%s => resultant devmode:", op.name);
    LogDM(out, log);
    return 1;
}

// Returns a mask of the fields that differ, with the same bits as dmFields, and 0 when nothing
// differs. Neither record is changed.
template <class DM>
qlib_bool Compare(DM* oldDm, DM* newDm, QLOGDoc log, const Operation& op) {
    constexpr bool wide = IsWide(static_cast<DM*>(nullptr));
    MTRACE(log, op.signature, "%s => ", op.name);
    MTRACE(log, op.signature, "%s => old: %" PRIXPTR, op.name, reinterpret_cast<uintptr_t>(oldDm));
    MTRACE(log, op.signature, "%s => new:   %" PRIXPTR, op.name, reinterpret_cast<uintptr_t>(newDm));
    MTRACE(log, op.signature, "%s => old: ", op.name);
    // May run with a null pointer: the dump then logs the address and returns, and the test below
    // ends the comparison.
    LogDM(oldDm, log);
    if (!oldDm) {
        MTRACE(log, op.signature, "%s => pdmOld is null", op.name);
        return QLIBPRINT_COMPARE_FAILED;
    }
    MTRACE(log, op.signature, "%s => new for page: ", op.name);
    LogDM(newDm, log);
    if (!newDm) {
        MTRACE(log, op.signature, "%s => pdmNew is null", op.name);
        return QLIBPRINT_COMPARE_FAILED;
    }

    qlib_dword updated = 0;
    for (size_t row : kCompareRows) {
        const FieldDesc& f = qlibprint::kDevmodePublicFields[row];
        const qlib_dword bit = 1u << f.bit;
        const bool inOld = oldDm->dmFields & bit;
        const bool inNew = newDm->dmFields & bit;
        // A field that neither record declares is skipped, even if the bytes stored there differ.
        if (!inOld && !inNew) continue;
        // A field declared on one side only counts as changed without a look at the values.
        bool changed = inOld != inNew;
        if (!changed) {
            if (f.kind == FieldKind::Text) {
                // Form names are compared without regard to ASCII case, so "Letter" and "LETTER"
                // are equal.
                changed = !SameName(FormName(oldDm), FormName(newDm));
            } else {
                // Compares raw bytes, which is enough for equality of the numeric fields; anything
                // that needs ordering would have to read typed values.
                changed = std::memcmp(reinterpret_cast<const unsigned char*>(oldDm) + OffsetOf(f, wide),
                                      reinterpret_cast<const unsigned char*>(newDm) + OffsetOf(f, wide),
                                      SizeOf(f, wide)) != 0;
            }
        }
        if (!changed) continue;
        // Changes in the fields with bits 0 and 8 add up to 0x101, logged below as 257.
        updated |= bit;
        MTRACE(log, op.signature, "%s => %s changed", op.name, BitName(f).c_str());
    }
    MTRACE(log, op.signature, "%s => dwUpdatedFields: %d", op.name, static_cast<int>(updated));
    return static_cast<qlib_bool>(updated);
}

template <class S>
bool MatchLowered(S a, S b) {
    // Lengths must agree first, which also keeps the index below valid for both strings; two empty
    // strings match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

}  // namespace

// The exported functions only fix the character form and the log texts; the rules are those of
// Merge.
qlib_bool qlibPRINT_MergeDM2W(PDEVMODEW pdmIn, PDEVMODEW pdmOut, QLOGDoc log) { return Merge(pdmIn, pdmOut, log, kMerge2W); }
qlib_bool qlibPRINT_MergeDM4W(PDEVMODEW pdmIn, PDEVMODEW pdmOut, QLOGDoc log) { return Merge(pdmIn, pdmOut, log, kMerge4W); }
qlib_bool qlibPRINT_MergeDM2A(PDEVMODEA pdmIn, PDEVMODEA pdmOut, QLOGDoc log) { return Merge(pdmIn, pdmOut, log, kMerge2A); }
qlib_bool qlibPRINT_MergeDM4A(PDEVMODEA pdmIn, PDEVMODEA pdmOut, QLOGDoc log) { return Merge(pdmIn, pdmOut, log, kMerge4A); }

qlib_bool qlibPRINT_CompareDMW(PDEVMODEW pdmOld, PDEVMODEW pdmNew, QLOGDoc log) {
    return Compare(pdmOld, pdmNew, log, kCompareW);
}
qlib_bool qlibPRINT_CompareDMA(PDEVMODEA pdmOld, PDEVMODEA pdmNew, QLOGDoc log) {
    return Compare(pdmOld, pdmNew, log, kCompareA);
}

// The arguments are already copies owned by this function, so they can be moved on without another
// allocation.
bool case_insensitive_matchW(qlib_wstring a, qlib_wstring b) { return MatchLowered(std::move(a), std::move(b)); }
bool case_insensitive_matchA(std::string a, std::string b) { return MatchLowered(std::move(a), std::move(b)); }
