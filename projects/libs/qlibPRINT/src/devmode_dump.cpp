// Field-by-field dumps of whole device-mode records and the bit-name helpers.
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qlibPRINT_devmode_fields.h"
#include "qlibPRINT_devmodelog.h"
#include "qlibPRINT_text.h"

using qlibprint::BitName;
using qlibprint::FieldDesc;
namespace zdmw = qlibprint::zdmw;
namespace zdmt = qlibprint::zdmt;

namespace qlibprint {

const BitName kPrivateFieldBits[19] = {
    {DMPRIV_FLAGS, "DMPRIV_FLAGS"},
    {DMPRIV_SESSIONID, "DMPRIV_SESSIONID"},
    {DMPRIV_SPOOLTYPE, "DMPRIV_SPOOLTYPE"},
    {DMPRIV_EXPORTMETHOD, "DMPRIV_EXPORTMETHOD"},
    {DMPRIV_EXPORTTYPE, "DMPRIV_EXPORTTYPE"},
    {DMPRIV_SAVEMODESERVER, "DMPRIV_SAVEMODESERVER"},
    {DMPRIV_SAVEMODECLIENT, "DMPRIV_SAVEMODECLIENT"},
    {DMPRIV_IFEXISTSSERVER, "DMPRIV_IFEXISTSSERVER"},
    {DMPRIV_IFEXISTSCLIENT, "DMPRIV_IFEXISTSCLIENT"},
    {DMPRIV_SERVERCOMMAND, "DMPRIV_SERVERCOMMAND"},
    {DMPRIV_SERVERARGS, "DMPRIV_SERVERARGS"},
    {DMPRIV_CLIENTCOMMAND, "DMPRIV_CLIENTCOMMAND"},
    {DMPRIV_PRINTERNAME, "DMPRIV_PRINTERNAME"},
    {DMPRIV_DESTINATIONSERVER, "DMPRIV_DESTINATIONSERVER"},
    {DMPRIV_DESTINATIONCLIENT, "DMPRIV_DESTINATIONCLIENT"},
    {DMPRIV_CLIENTARGS, "DMPRIV_CLIENTARGS"},
    {DMPRIV_CONNECTIONID, "DMPRIV_CONNECTIONID"},
    {DMPRIV_SERVERAUTOGEN, "DMPRIV_SERVERAUTOGEN"},
    {DMPRIV_CLIENTAUTOGEN, "DMPRIV_CLIENTAUTOGEN"},
};

const BitName kDevmodeFlagBits[30] = {
    {DEVMODE_FLAG_POPCLIENTDIALOG, "DEVMODE_FLAG_POPCLIENTDIALOG"},
    {DEVMODE_FLAG_OPENJOB_SERVER, "DEVMODE_FLAG_OPENJOB_SERVER"},
    {DEVMODE_FLAG_OPENJOB_CLIENT, "DEVMODE_FLAG_OPENJOB_CLIENT"},
    {DEVMODE_FLAG_LAUNCH_SERVER, "DEVMODE_FLAG_LAUNCH_SERVER"},
    {DEVMODE_FLAG_LAUNCH_CLIENT, "DEVMODE_FLAG_LAUNCH_CLIENT"},
    {DEVMODE_FLAG_PRERENDERTEXT_EMBEDONLY, "DEVMODE_FLAG_PRERENDERTEXT_EMBEDONLY"},
    {DEVMODE_FLAG_NOCOMPRESSION, "DEVMODE_FLAG_NOCOMPRESSION"},
    {DEVMODE_FLAG_PRERENDERTEXT_ALL, "DEVMODE_FLAG_PRERENDERTEXT_ALL"},
    {DEVMODE_FLAG_SEPARATORPAGE, "DEVMODE_FLAG_SEPARATORPAGE"},
    {DEVMODE_FLAG_COMPRESS_JPEG, "DEVMODE_FLAG_COMPRESS_JPEG"},
    {DEVMODE_FLAG_COMPRESS_PNG, "DEVMODE_FLAG_COMPRESS_PNG"},
    {DEVMODE_FLAG_COMPRESS_LV0, "DEVMODE_FLAG_COMPRESS_LV0"},
    {DEVMODE_FLAG_COMPRESS_LV1, "DEVMODE_FLAG_COMPRESS_LV1"},
    {DEVMODE_FLAG_COMPRESS_LV2, "DEVMODE_FLAG_COMPRESS_LV2"},
    {DEVMODE_FLAG_COMPRESS_LV3, "DEVMODE_FLAG_COMPRESS_LV3"},
    {DEVMODE_FLAG_COMPRESS_LV4, "DEVMODE_FLAG_COMPRESS_LV4"},
    {DEVMODE_FLAG_COMPRESS_LV5, "DEVMODE_FLAG_COMPRESS_LV5"},
    {DEVMODE_FLAG_COMPRESS_LV6, "DEVMODE_FLAG_COMPRESS_LV6"},
    {DEVMODE_FLAG_COMPRESS_LV7, "DEVMODE_FLAG_COMPRESS_LV7"},
    {DEVMODE_FLAG_COMPRESS_LV8, "DEVMODE_FLAG_COMPRESS_LV8"},
    {DEVMODE_FLAG_COMPRESS_LV9, "DEVMODE_FLAG_COMPRESS_LV9"},
    {DEVMODE_FLAG_COMPRESS_LV10, "DEVMODE_FLAG_COMPRESS_LV10"},
    {DEVMODE_FLAG_DEPTH_16, "DEVMODE_FLAG_DEPTH_16"},
    {DEVMODE_FLAG_DEPTH_24, "DEVMODE_FLAG_DEPTH_24"},
    {DEVMODE_FLAG_DEPTH_8, "DEVMODE_FLAG_DEPTH_8"},
    {DEVMODE_FLAG_DEPTH_1, "DEVMODE_FLAG_DEPTH_1"},
    {DEVMODE_FLAG_COMPRESS, "DEVMODE_FLAG_COMPRESS"},
    {DEVMODE_FLAG_MINSPOOL, "DEVMODE_FLAG_MINSPOOL"},
    {DEVMODE_FLAG_GRAYSCALE, "DEVMODE_FLAG_GRAYSCALE"},
    {DEVMODE_FLAG_SETCLIENT_PRIVATE_DEVMODE, "DEVMODE_FLAG_SETCLIENT_PRIVATE_DEVMODE"},
};

const BitName kXeroxFlagBits[14] = {
    {DM_XEROXFLAG_SETPASSCODE, "DM_XEROXFLAG_SETPASSCODE"}, {DM_XEROXFLAG_JOBNORMAL, "DM_XEROXFLAG_JOBNORMAL"},
    {DM_XEROXFLAG_JOBSECURE, "DM_XEROXFLAG_JOBSECURE"},     {DM_XEROXFLAG_JOBSAMPLE, "DM_XEROXFLAG_JOBSAMPLE"},
    {DM_XEROXFLAG_1STAPLE, "DM_XEROXFLAG_1STAPLE"},         {DM_XEROXFLAG_2STAPLE, "DM_XEROXFLAG_2STAPLE"},
    {DM_XEROXFLAG_4STAPLE, "DM_XEROXFLAG_4STAPLE"},         {DM_XEROXFLAG_2HOLEPUNCH, "DM_XEROXFLAG_2HOLEPUNCH"},
    {DM_XEROXFLAG_3HOLEPUNCH, "DM_XEROXFLAG_3HOLEPUNCH"},   {DM_XEROXFLAG_4HOLEPUNCH, "DM_XEROXFLAG_4HOLEPUNCH"},
    {DM_XEROXFLAG_BIFOLD, "DM_XEROXFLAG_BIFOLD"},           {DM_XEROXFLAG_CTRIFOLD, "DM_XEROXFLAG_CTRIFOLD"},
    {DM_XEROXFLAG_ZTRIFOLD, "DM_XEROXFLAG_ZTRIFOLD"},       {DM_XEROXFLAG_ZHALFFOLD, "DM_XEROXFLAG_ZHALFFOLD"},
};

}  // namespace qlibprint

namespace {

// The signature is passed in by hand because one shared routine does the logging for many exported
// functions; __FILE__ and __LINE__ still come from the place where the macro is expanded.
#define DTRACE(doc, sig, ...) qlibLOG_traceX((doc), QLOG_NORMAL, __FILE__, __LINE__, (sig), __VA_ARGS__)

// N is deduced from the array, so a table can grow without a separate count to keep in step. Names
// come out in table order, not in order of bit value, and bits that have no entry are dropped
// without a trace.
template <size_t N>
std::string BitNames(const BitName (&names)[N], qlib_dword value) {
    // Holds only pointers to the name literals in the tables, which live as long as the program.
    std::vector<const char*> set;
    // One shared bit is enough for a match, so an entry whose value had several bits would be
    // listed even when just one of them is set.
    for (const BitName& b : names)
        if (value & b.value) set.push_back(b.name);
    // Two matches give "FIRST | SECOND"; a value of 0, or one with only unlisted bits, gives an
    // empty string.
    return fmt::format("{}", fmt::join(set, " | "));
}

// V1 records are printed by DumpVersion1. V2 and V4 share DumpPrivate, where the family decides
// whether bit names follow the numbers and which table of texts is used.
enum class Family { V1, V2, V4 };
// Exact rejects a record that is even one byte longer than expected, while AtLeast accepts longer
// ones and prints just the known members.
enum class SizeTest { Exact, AtLeast };

// One member of the dump family.
struct DumpSpec {
    // Handed to the logger as the signature of the calling function, so each line is filed under
    // the exported function and not under the shared helper.
    const char* sig;
    // Selects the offW or offA column of the field tables and the matching DEVMODEW or DEVMODEA
    // header. It must agree with the record type, since the record arrives as a plain pointer.
    bool wide;
    Family family;
    uint32_t size;         // dmSize + dmDriverExtra the size test compares with
    SizeTest test;
    const char* sizeLine;  // the record name of the size line, null for none
    bool xerox;            // Xerox block and dwPatchesSize line
    // Byte offset from the start of the record. In the V2 and V4 entries it is size minus 4, so
    // the word is the last one in the record, as in 3908 - 4 = 3904. V1 entries hold 0 because
    // DumpVersion1 does not read it.
    uint32_t offSignatureEnd;
    // Read only when xerox is set; the other entries leave it 0.
    uint32_t offPatchesSize;
};

// The lines of the eight words of step 9 and of the texts of step 10.
struct WordRow {
    // Index into kZdmWordFields, which supplies both the offset of the word and its bit in
    // dwPrivateFields.
    size_t row;
    const char* label;
};
// Array order is the order of the log lines. The labels are padded to one width so that the values
// line up.
constexpr WordRow kWordRows[] = {
    {zdmw::dwSessionID, "dwSessionID:       "},      {zdmw::dwSpoolType, "dwSpoolType:       "},
    {zdmw::dwExportMethod, "dwExportMethod:    "},   {zdmw::dwExportType, "dwExportType:      "},
    {zdmw::dwSaveModeServer, "dwSaveModeServer:  "}, {zdmw::dwSaveModeClient, "dwSaveModeClient:  "},
    {zdmw::dwIfExistsServer, "dwIfExistsServer:  "}, {zdmw::dwIfExistsClient, "dwIfExistsClient:  "},
};
// Points at the descriptor itself instead of holding an index, because the V2 and V4 rows come
// from two different field tables.
struct TextRow {
    const FieldDesc* field;
    const char* label;
};
const TextRow kTextRows[] = {
    {&qlibprint::kZdmTextFields[zdmt::szServerCommandLine], "szServerCommandLine:  "},
    {&qlibprint::kZdmTextFields[zdmt::szServerArgs], "szServerArgs:         "},
    {&qlibprint::kZdmTextFields[zdmt::szClientCommandLine], "szClientCommandLine:  "},
    {&qlibprint::kZdmTextFields[zdmt::szClientArgs], "szClientArgs:\t      "},
    {&qlibprint::kZdmTextFields[zdmt::szNativePrinterName], "szNativePrinterName:  "},
    {&qlibprint::kZdmTextFields[zdmt::szServerDestination], "szServerDestination:  "},
    {&qlibprint::kZdmTextFields[zdmt::szClientDestination], "szClientDestination:  "},
};
// These are positions in kZdm2TextFields. Row 3 is left out, so the fourth line printed belongs to
// row 4; a change to the order of that table must be carried over here.
const TextRow kTextRows2[] = {
    {&qlibprint::kZdm2TextFields[0], "szServerCommandLine:  "},
    {&qlibprint::kZdm2TextFields[1], "szServerArgs:         "},
    {&qlibprint::kZdm2TextFields[2], "szClientCommandLine:  "},
    {&qlibprint::kZdm2TextFields[4], "szPrinterName:        "},
    {&qlibprint::kZdm2TextFields[5], "szServerDestination:  "},
    {&qlibprint::kZdm2TextFields[6], "szClientDestination:  "},
};
// The index is the number of the bit that DumpPrivate tests, so entry 5 belongs to mask 0x20.
// Reordering the lines would attach names to the wrong bits. The first four entries carry the log
// prefix themselves because they are printed with a bare "%s".
const char* const kXeroxLines[14] = {
    "LogDM => dwXeroxFlags: DM_XEROXFLAG_SETPASSCODE |",
    "LogDM => dwXeroxFlags: DM_XEROXFLAG_JOBNORMAL |",
    "LogDM => dwXeroxFlags: DM_XEROXFLAG_JOBSECURE |",
    "LogDM => dwXeroxFlags: DM_XEROXFLAG_JOBSAMPLE |",
    "DM_XEROXFLAG_1STAPLE | ",
    "DM_XEROXFLAG_2STAPLE | ",
    "DM_XEROXFLAG_4STAPLE | ",
    "DM_XEROXFLAG_2HOLEPUNCH | ",
    "DM_XEROXFLAG_3HOLEPUNCH | ",
    "DM_XEROXFLAG_4HOLEPUNCH | ",
    "DM_XEROXFLAG_BIFOLD | ",
    "DM_XEROXFLAG_CTRIFOLD | ",
    "DM_XEROXFLAG_ZTRIFOLD | ",
    "DM_XEROXFLAG_ZHALFFOLD | ",
};

// Copies the bytes instead of casting the pointer, so a record at an odd address is read without
// an alignment or aliasing problem. The caller must have checked that off + 4 lies inside the
// record.
qlib_dword WordAt(const unsigned char* rec, size_t off) {
    qlib_dword v;
    std::memcpy(&v, rec + off, sizeof(v));
    return v;
}
// Gives the value the signed form that "%d" expects; 0xFFFFFFFF is logged as -1.
int SignedAt(const unsigned char* rec, size_t off) { return static_cast<int32_t>(WordAt(rec, off)); }

// Relies on Dump having checked the size first, since nothing here tests the record length. The
// numbers 0 to 3 are rows of kZdm1Fields, read at the wide or narrow offset that the spec selects.
void DumpVersion1(const unsigned char* rec, QLOGDoc doc, const DumpSpec& s) {
    const auto& f = qlibprint::kZdm1Fields;
    auto off = [&](size_t i) { return s.wide ? f[i].offW : f[i].offA; };
    DTRACE(doc, s.sig, "LogZarelDM => dwSessionID:       %d", SignedAt(rec, off(0)));
    if (s.wide) {
        // A local array gives the UTF-16 units proper alignment, whatever the address of the
        // record.
        char16_t name[260];
        std::memcpy(name, rec + off(1), sizeof(name));
        std::string text, error;
        // Invalid UTF-16 costs only this one line: the converter's message takes the place of the
        // name and the remaining fields are still printed.
        if (qlibprint::Utf16ToUtf8(qlibprint::WideField(name, 260), text, &error))
            DTRACE(doc, s.sig, "LogZarelDM => szPrinterName:     %s", text.c_str());
        else
            DTRACE(doc, s.sig, "LogZarelDM => szPrinterName:    CONVERSION EXCEPTION: %s", error.c_str());
    } else {
        // The narrow name can be read in place because single bytes need no alignment; 260 caps
        // the read at the length of the field.
        std::string text = qlibprint::NarrowField(reinterpret_cast<const char*>(rec + off(1)), 260);
        DTRACE(doc, s.sig, "LogZarelDM => szPrinterName:     %s", text.c_str());
    }
    DTRACE(doc, s.sig, "LogZarelDM => dwSpoolType:       %d", SignedAt(rec, off(2)));
    DTRACE(doc, s.sig, "LogZarelDM => dwPrintMethod:     %d", SignedAt(rec, off(3)));
    DTRACE(doc, s.sig, "LogZarelDM => --------------------------");
}

// Prints the private part for V2 and V4 records and, like DumpVersion1, depends on the size test
// in Dump. Values are logged even when their bit in dwPrivateFields is clear; the 0 or 1 in
// parentheses tells the reader whether the record declares them as set.
void DumpPrivate(const unsigned char* rec, QLOGDoc doc, const DumpSpec& s) {
    const auto& w = qlibprint::kZdmWordFields;
    // Every common word goes through this one lookup, so the wide and narrow forms share the rest
    // of the code.
    auto word = [&](size_t i) { return WordAt(rec, s.wide ? w[i].offW : w[i].offA); };
    const qlib_dword fields = word(zdmw::dwPrivateFields);
    const qlib_dword flags = word(zdmw::dwFlags);

    DTRACE(doc, s.sig, "LogDM => dwSignatureStart:  %d", static_cast<int32_t>(word(zdmw::dwSignatureStart)));
    if (s.family == Family::V2) {
        DTRACE(doc, s.sig, "LogDM => dwPrivateFields:   %d", static_cast<int32_t>(fields));
        // Bit 0 of dwPrivateFields is the marker for dwFlags. V2 records get the plain numbers,
        // while the V4 branch adds the decoded names in brackets.
        DTRACE(doc, s.sig, "LogDM => dwFlags:\t        (%d) %d", int(fields & 1), static_cast<int32_t>(flags));
    } else {
        DTRACE(doc, s.sig, "LogDM => dwPrivateFields:   %d:  [%s]", static_cast<int32_t>(fields),
               PrivateFieldsToString(fields).c_str());
        DTRACE(doc, s.sig, "LogDM => dwFlags:\t        (%d) %d: [%s]", int(fields & 1), static_cast<int32_t>(flags),
               FlagsToString(flags).c_str());
    }
    if (s.xerox) {
        // The same table row serves the 405 and the 407 records, so this offset has to hold in
        // both layouts.
        const FieldDesc& xf = qlibprint::kZdm405TailFields[1];
        const qlib_dword xerox = WordAt(rec, s.wide ? xf.offW : xf.offA);
        // Here the marker comes from a bit in dwFlags and not from dwPrivateFields, unlike the
        // words and texts below.
        DTRACE(doc, s.sig, "LogDM => dwXeroxFlags:  (%d) %d:", int(CheckFlag(flags, DEVMODE_FLAG_SETCLIENT_PRIVATE_DEVMODE)),
               static_cast<int32_t>(xerox));
        // A value of 0x11 prints entries 0 and 4, each on a line of its own. Bits above 13 have no
        // entry and show only in the number logged before.
        for (size_t bit = 0; bit < std::size(kXeroxLines); ++bit)
            if (xerox & (1u << bit)) DTRACE(doc, s.sig, "%s", kXeroxLines[bit]);
        DTRACE(doc, s.sig, "\n");
    }
    for (const WordRow& r : kWordRows) {
        const FieldDesc& f = w[r.row];
        // With f.bit equal to 3 and fields equal to 0x0A, the shift leaves 1 and the marker reads
        // (1).
        DTRACE(doc, s.sig, "LogDM => %s(%d) %d", r.label, int((fields >> f.bit) & 1), static_cast<int32_t>(word(r.row)));
    }
    // Texts are logged for narrow records only; a wide record goes straight on to the closing
    // lines.
    if (!s.wide) {
        // Pointer and count must be chosen by the same condition, because the two tables differ in
        // length: six rows for V2 and seven for V4.
        const TextRow* rows = s.family == Family::V2 ? kTextRows2 : kTextRows;
        const size_t count = s.family == Family::V2 ? std::size(kTextRows2) : std::size(kTextRows);
        for (size_t i = 0; i < count; ++i) {
            const FieldDesc& f = *rows[i].field;
            // f.units limits the read to the field, so a text that fills it without a terminator
            // does not run into the next member.
            std::string text = qlibprint::NarrowField(reinterpret_cast<const char*>(rec + f.offA), f.units);
            DTRACE(doc, s.sig, "LogDM => %s(%d) %s", rows[i].label, int((fields >> f.bit) & 1), text.c_str());
        }
    }
    if (s.xerox) DTRACE(doc, s.sig, "LogDM => dwPatchesSize:    %u", WordAt(rec, s.offPatchesSize));
    DTRACE(doc, s.sig, "LogDM => dwSignatureEnd:    %d", SignedAt(rec, s.offSignatureEnd));
    DTRACE(doc, s.sig, "LogDM => --------------------------");
}

// The shared path of the exported dump functions: address, public part, size test, then the
// private part. The steps must keep this order, because the private offsets may be used only after
// the size has matched.
void Dump(const void* record, QLOGDoc doc, const DumpSpec& s) {
    if (!doc) return;
    const char* prefix = s.family == Family::V1 ? "LogZarelDM => " : "LogDM => ";
    DTRACE(doc, s.sig, "%s--------------------------", prefix);
    // Logged before the null test, so a null record still leaves a line with its address in the
    // log.
    DTRACE(doc, s.sig, "%s%" PRIXPTR, prefix, reinterpret_cast<uintptr_t>(record));
    if (!record) return;
    const auto* rec = static_cast<const unsigned char*>(record);
    // The record starts with its public part.
    qlib_word size, extra;
    if (s.wide) {
        // The cast only satisfies the parameter type: the public dump reads through a const
        // pointer and works on its own copy.
        qlibPRINT_LogDevmodeW(reinterpret_cast<PDEVMODEW>(const_cast<unsigned char*>(rec)), doc);
        // The header is read with the offsets of its own form. The device name in front of dmSize
        // takes two bytes a character in the wide form, so the narrow offset would land inside the
        // name.
        std::memcpy(&size, rec + offsetof(DEVMODEW, dmSize), 2);
        std::memcpy(&extra, rec + offsetof(DEVMODEW, dmDriverExtra), 2);
    } else {
        qlibPRINT_LogDevmodeA(reinterpret_cast<PDEVMODEA>(const_cast<unsigned char*>(rec)), doc);
        std::memcpy(&size, rec + offsetof(DEVMODEA, dmSize), 2);
        std::memcpy(&extra, rec + offsetof(DEVMODEA, dmDriverExtra), 2);
    }
    // Widened before adding: two 16-bit sizes can sum to 131070, which would not fit in a
    // qlib_word.
    const uint32_t total = uint32_t(size) + extra;
    // This is the size the spec expects, not the one found in the record, and it is printed before
    // the test so that a mismatch can be seen against the dmSize and dmDriverExtra lines.
    if (s.sizeLine) DTRACE(doc, s.sig, "LogDM => sizeof(%s) = %d", s.sizeLine, int(s.size));
    // For an Exact spec of 3908, a total of 3912 stops here; for an AtLeast spec of 428, a total
    // of 500 goes on. A mismatch is not logged: the dump simply ends after the public part.
    if (s.test == SizeTest::Exact ? total != s.size : total < s.size) return;
    if (s.family == Family::V1)
        DumpVersion1(rec, doc, s);
    else
        DumpPrivate(rec, doc, s);
}

// The family: signature, form, version, size and its test, size line, Xerox block, offsets of
// dwSignatureEnd and dwPatchesSize.
const DumpSpec kDMW = {"void qlibPRINT_LogZarelDMW(PZARELDEVMODEW, QLOGDoc *)", true, Family::V1, 752,
                       SizeTest::AtLeast, nullptr, false, 0, 0};
const DumpSpec kDMA = {"void qlibPRINT_LogZarelDMA(PZARELDEVMODEA, QLOGDoc *)", false, Family::V1, 428,
                       SizeTest::AtLeast, nullptr, false, 0, 0};
// The wide V2 record must match exactly, whereas its narrow partner below also accepts longer
// records.
const DumpSpec kDM2W = {"void qlibPRINT_LogZarelDM2W(PZARELDEVMODE2W, QLOGDoc *)", true, Family::V2, 3908,
                        SizeTest::Exact, nullptr, false, 3904, 0};
const DumpSpec kDM2A = {"void qlibPRINT_LogZarelDM2A(PZARELDEVMODE2A, QLOGDoc *)", false, Family::V2, 2024,
                        SizeTest::AtLeast, "dm2", false, 2020, 0};
// Has the same size as kDM2W, so the size test cannot tell the two layouts apart; the choice of
// exported function decides.
const DumpSpec kDM4OldW = {"void qlibPRINT_LogZarelDM4OldW(PZARELDEVMODE4OLDW, QLOGDoc *)", true, Family::V4, 3908,
                           SizeTest::Exact, "dm3", false, 3904, 0};
const DumpSpec kDM4OldA = {"void qlibPRINT_LogZarelDM4OldA(PZARELDEVMODE4OLDA, QLOGDoc *)", false, Family::V4, 2024,
                           SizeTest::Exact, "dm3", false, 2020, 0};
const DumpSpec kDM405W = {"void qlibPRINT_LogZarelDM405W(PZARELDEVMODE405W, QLOGDoc *)", true, Family::V4, 20832,
                          SizeTest::Exact, "dm3", true, 20828, 4440};
const DumpSpec kDM405A = {"void qlibPRINT_LogZarelDM405A(PZARELDEVMODE405A, QLOGDoc *)", false, Family::V4, 18688,
                          SizeTest::Exact, "dm3", true, 18684, 2296};
// Against the 405 entries, the wide record grows by 2084 bytes (20832 to 22916) and dwPatchesSize
// moves by the same 2084 (4440 to 6524), so the extra members lie before that word. In the narrow
// form both differences are 1044.
const DumpSpec kDM407W = {"void qlibPRINT_LogZarelDM407W(PZARELDEVMODE407W, QLOGDoc *)", true, Family::V4, 22916,
                          SizeTest::Exact, "dm3", true, 22912, 6524};
const DumpSpec kDM407A = {"void qlibPRINT_LogZarelDM407A(PZARELDEVMODE407A, QLOGDoc *)", false, Family::V4, 19732,
                          SizeTest::Exact, "dm3", true, 19728, 3340};
// Four bytes longer than kDM4OldW, with the end signature moved from 3904 to 3908. The exact test
// therefore keeps the old and new layouts apart.
const DumpSpec kDM4W = {"void qlibPRINT_LogZarelDM4W(PZARELDEVMODE4W, QLOGDoc *)", true, Family::V4, 3912,
                        SizeTest::Exact, "dm3", false, 3908, 0};
const DumpSpec kDM4A = {"void qlibPRINT_LogZarelDM4A(PZARELDEVMODE4A, QLOGDoc *)", false, Family::V4, 2028,
                        SizeTest::Exact, "dm3", false, 2024, 0};

}  // namespace

std::string PrivateFieldsToString(qlib_dword dwPrivateFields) {
    return BitNames(qlibprint::kPrivateFieldBits, dwPrivateFields);
}

std::string FlagsToString(qlib_dword dwFlags) { return BitNames(qlibprint::kDevmodeFlagBits, dwFlags); }

// Yields 1 as soon as any bit of the mask is set, so a mask of several bits does not require all
// of them: value 0x4 with mask 0x6 gives 1.
qlib_dword CheckFlag(qlib_dword value, qlib_dword mask) { return (value & mask) ? 1 : 0; }

// These functions only pair a record type with its spec. The pointer loses its type inside Dump,
// so a wrong pairing would compile and then read with the wrong offsets.
void qlibPRINT_LogZarelDMW(PZARELDEVMODEW dm, QLOGDoc doc) { Dump(dm, doc, kDMW); }
void qlibPRINT_LogZarelDMA(PZARELDEVMODEA dm, QLOGDoc doc) { Dump(dm, doc, kDMA); }
void qlibPRINT_LogZarelDM2W(PZARELDEVMODE2W dm, QLOGDoc doc) { Dump(dm, doc, kDM2W); }
void qlibPRINT_LogZarelDM2A(PZARELDEVMODE2A dm, QLOGDoc doc) { Dump(dm, doc, kDM2A); }
void qlibPRINT_LogZarelDM4OldW(PZARELDEVMODE4OLDW dm, QLOGDoc doc) { Dump(dm, doc, kDM4OldW); }
void qlibPRINT_LogZarelDM4OldA(PZARELDEVMODE4OLDA dm, QLOGDoc doc) { Dump(dm, doc, kDM4OldA); }
void qlibPRINT_LogZarelDM405W(PZARELDEVMODE405W dm, QLOGDoc doc) { Dump(dm, doc, kDM405W); }
void qlibPRINT_LogZarelDM405A(PZARELDEVMODE405A dm, QLOGDoc doc) { Dump(dm, doc, kDM405A); }
void qlibPRINT_LogZarelDM407W(PZARELDEVMODE407W dm, QLOGDoc doc) { Dump(dm, doc, kDM407W); }
void qlibPRINT_LogZarelDM407A(PZARELDEVMODE407A dm, QLOGDoc doc) { Dump(dm, doc, kDM407A); }
void qlibPRINT_LogZarelDM4W(PZARELDEVMODE408W dm, QLOGDoc doc) { Dump(dm, doc, kDM4W); }
void qlibPRINT_LogZarelDM4A(PZARELDEVMODE408A dm, QLOGDoc doc) { Dump(dm, doc, kDM4A); }
