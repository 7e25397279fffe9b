// Merge and compare of public device-mode parts: every field bit on its own, the quality and
// resolution fallbacks, the version gates, form names and null records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "print_test_log.h"
#include "qlibPRINT_devmode.h"
#include "qlibPRINT_devmode_merge.h"

namespace {

// One public field as the records declare it, with the dmSpecVersion from which it is merged.
struct FieldCase {
    const char* name;  // also the DM_ bit name
    qlib_dword bit;
    // Lowest dmSpecVersion of the output record that lets the field through. The input's version
    // plays no part in the expected result.
    qlib_word gate;
    // Both offsets are kept because the two records place the same field differently. The size is
    // taken from the narrow record, so for a text field it counts 32 one-byte characters and the
    // wide size must be worked out separately.
    size_t offW, offA, size;
    bool text;
};

// #BIT turns the macro argument into text before it is expanded, so the name reads DM_COPIES and
// not its number, while the plain BIT beside it yields the value. dmFormName is the one member
// marked as text.
#define FIELD(member, BIT, gate)                                                                       \
    FieldCase {                                                                                        \
        #BIT, BIT, gate, offsetof(DEVMODEW, member), offsetof(DEVMODEA, member), sizeof(DEVMODEA::member), \
            std::strcmp(#member, "dmFormName") == 0                                                    \
    }

// DM_PRINTQUALITY stands before DM_YRESOLUTION, which matters to a test that applies Expected over
// the whole list: the later entry overwrites what the earlier one wrote into the shared pair.
const std::vector<FieldCase> kFields = {
    FIELD(dmOrientation, DM_ORIENTATION, 0x0320),     FIELD(dmPaperSize, DM_PAPERSIZE, 0x0320),
    FIELD(dmPaperLength, DM_PAPERLENGTH, 0x0320),     FIELD(dmPaperWidth, DM_PAPERWIDTH, 0x0320),
    FIELD(dmScale, DM_SCALE, 0x0320),                 FIELD(dmCopies, DM_COPIES, 0x0320),
    FIELD(dmDefaultSource, DM_DEFAULTSOURCE, 0x0320), FIELD(dmPrintQuality, DM_PRINTQUALITY, 0x0320),
    FIELD(dmColor, DM_COLOR, 0x0320),                 FIELD(dmDuplex, DM_DUPLEX, 0x0320),
    FIELD(dmYResolution, DM_YRESOLUTION, 0x0320),     FIELD(dmTTOption, DM_TTOPTION, 0x0320),
    FIELD(dmCollate, DM_COLLATE, 0x0320),             FIELD(dmFormName, DM_FORMNAME, 0x0320),
    FIELD(dmLogPixels, DM_LOGPIXELS, 0x0320),         FIELD(dmBitsPerPel, DM_BITSPERPEL, 0x0320),
    FIELD(dmPelsWidth, DM_PELSWIDTH, 0x0320),         FIELD(dmPelsHeight, DM_PELSHEIGHT, 0x0320),
    FIELD(dmDisplayFrequency, DM_DISPLAYFREQUENCY, 0x0320), FIELD(dmICMMethod, DM_ICMMETHOD, 0x0400),
    FIELD(dmICMIntent, DM_ICMINTENT, 0x0400),         FIELD(dmMediaType, DM_MEDIATYPE, 0x0400),
    FIELD(dmDitherType, DM_DITHERTYPE, 0x0400),       FIELD(dmPanningWidth, DM_PANNINGWIDTH, 0x0400),
    FIELD(dmPanningHeight, DM_PANNINGHEIGHT, 0x0400), FIELD(dmNup, DM_NUP, 0x0401),
};

// The versions sit on and just under the gates: 0x031F merges nothing, 0x0320 opens the first
// group, 0x03FF must still hold back the 0x0400 group, 0x0401 adds dmNup, and 0x0500 shows that
// later versions keep everything.
const qlib_word kVersions[] = {0x031F, 0x0320, 0x03FF, 0x0400, 0x0401, 0x0500};

// The two fill bytes differ, so a copied byte can be told from an untouched one. As a 16-bit value
// this one gives 0x5A5A, or 23130, which is positive and therefore triggers the quality fallback
// that Expected models. It also leaves the form name without a terminating zero.
constexpr unsigned char kInByte = 0x5A;   // every byte of the input record
constexpr unsigned char kOutByte = 0x3C;  // every byte of the output record

// Writes the whole object, including any padding, so that two records can later be compared byte
// by byte. DM must be trivially copyable for this.
template <class DM>
DM Filled(unsigned char byte) {
    DM dm;
    std::memset(&dm, byte, sizeof(dm));
    return dm;
}

template <class DM>
bool IsWide() {
    // The record size tells the two layouts apart at compile time, so the helpers need no separate
    // flag.
    return sizeof(DM) == DEVMODEW_SIZE;
}

template <class DM>
unsigned char* At(DM& dm, size_t offW, size_t offA) {
    return reinterpret_cast<unsigned char*>(&dm) + (IsWide<DM>() ? offW : offA);
}

// What a merge of `in` carrying only the field's bit must make of `out`.
template <class DM>
DM Expected(const DM& in, DM out, const FieldCase& f) {
    // A field behind its gate leaves both the value and its bit in dmFields alone.
    if (out.dmSpecVersion < f.gate) return out;
    out.dmFields |= f.bit;
    const size_t off = IsWide<DM>() ? f.offW : f.offA;
    // A wide form name takes 64 bytes, 32 units of two bytes, whereas f.size holds the narrow 32.
    // Numeric fields have the same size in both records.
    const size_t bytes = IsWide<DM>() ? (f.text ? 64 : f.size) : f.size;
    if (f.text) {
        // at most 31 units or bytes, the rest zero
        const size_t unit = IsWide<DM>() ? 2 : 1;
        // Copies 62 of 64 bytes for a wide name or 31 of 32 for a narrow one; the last unit is
        // then zeroed, so an unterminated input still yields a terminated name.
        std::memcpy(reinterpret_cast<unsigned char*>(&out) + off, reinterpret_cast<const unsigned char*>(&in) + off,
                    bytes - unit);
        std::memset(reinterpret_cast<unsigned char*>(&out) + off + bytes - unit, 0, unit);
        return out;
    }
    std::memcpy(reinterpret_cast<unsigned char*>(&out) + off, reinterpret_cast<const unsigned char*>(&in) + off, bytes);
    if (f.bit == DM_PRINTQUALITY) {  // positive quality without a resolution: the quality is both
        out.dmFields |= DM_YRESOLUTION;
        out.dmYResolution = in.dmPrintQuality;
    }
    // A resolution given alone also becomes the quality. There is no sign test here, in contrast
    // to the opposite direction.
    if (f.bit == DM_YRESOLUTION) {
        out.dmFields |= DM_PRINTQUALITY;
        out.dmPrintQuality = in.dmYResolution;
    }
    return out;
}

template <class DM>
void ExpectSameBytes(const DM& got, const DM& want) {
    const auto* g = reinterpret_cast<const unsigned char*>(&got);
    const auto* w = reinterpret_cast<const unsigned char*>(&want);
    // Comparing byte by byte instead of with one memcmp names the offset of each difference. The
    // casts to int make the bytes print as numbers rather than characters.
    for (size_t i = 0; i < sizeof(DM); ++i) EXPECT_EQ(int(g[i]), int(w[i])) << "byte " << i;
}

using MergeW = qlib_bool (*)(PDEVMODEW, PDEVMODEW, QLOGDoc);
using MergeA = qlib_bool (*)(PDEVMODEA, PDEVMODEA, QLOGDoc);

template <class DM, class Fn>
void CheckMergeOfOneBit(Fn merge, const FieldCase& f, qlib_word version) {
    // Apart from dmFields the input is solid 0x5A, its dmSpecVersion included. A merge that gated
    // on the input's version would therefore let fields through for the 0x031F output and fail.
    DM in = Filled<DM>(kInByte);
    in.dmFields = f.bit;
    DM out = Filled<DM>(kOutByte);
    out.dmFields = 0;
    out.dmSpecVersion = version;
    const DM inBefore = in;
    // Must be computed before the merge, which changes out in place.
    const DM want = Expected(in, out, f);
    EXPECT_EQ(merge(&in, &out, nullptr), 1);
    ExpectSameBytes(out, want);
    // The input must come back unchanged, even where its form name had to be cut for the output.
    ExpectSameBytes(in, inBefore);
}

class MergeOneBit : public ::testing::TestWithParam<std::tuple<FieldCase, qlib_word>> {};

TEST_P(MergeOneBit, ChangesExactlyThatFieldAndBit) {
    const FieldCase& f = std::get<0>(GetParam());
    const qlib_word version = std::get<1>(GetParam());
    // The DM2 and DM4 entry points are held to the same result, so each parameter pair runs four
    // merges: two wide and two narrow.
    for (MergeW m : {qlibPRINT_MergeDM2W, qlibPRINT_MergeDM4W}) CheckMergeOfOneBit<DEVMODEW>(m, f, version);
    for (MergeA m : {qlibPRINT_MergeDM2A, qlibPRINT_MergeDM4A}) CheckMergeOfOneBit<DEVMODEA>(m, f, version);
}

INSTANTIATE_TEST_SUITE_P(EveryFieldAndVersion, MergeOneBit,
                         ::testing::Combine(::testing::ValuesIn(kFields), ::testing::ValuesIn(kVersions)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so the version is appended as four hex digits, as in
                             // DM_COPIES_031F. Eight chars leave room for these and the
                             // terminator.
                             char v[8];
                             std::snprintf(v, sizeof(v), "%04X", std::get<1>(info.param));
                             return std::string(std::get<0>(info.param).name) + "_" + v;
                         });

TEST(Merge, BitsOfNoFieldAreNotCarriedOver) {
    DEVMODEW in = Filled<DEVMODEW>(kInByte);
    // None of these bits belongs to an entry of kFields. The call still succeeds, but the bits
    // must not appear in the output's dmFields, which starts at zero and has to stay so.
    in.dmFields = 0x20 | 0x80 | 0x200000 | 0xE0000000u;
    DEVMODEW out = Filled<DEVMODEW>(kOutByte);
    out.dmFields = 0;
    out.dmSpecVersion = 0x0401;
    const DEVMODEW before = out;
    EXPECT_EQ(qlibPRINT_MergeDM2W(&in, &out, nullptr), 1);
    ExpectSameBytes(out, before);
}

TEST(Merge, AllBitsMergeEveryFieldButNameHeaderAndReserved) {
    DEVMODEA in = Filled<DEVMODEA>(kInByte);
    in.dmFields = 0xFFFFFFFFu;
    DEVMODEA out = Filled<DEVMODEA>(kOutByte);
    out.dmSpecVersion = 0x0401;
    out.dmFields = 0;
    DEVMODEA want = out;
    // Each round feeds the previous result back in, so bits and values pile up. The round for
    // DM_YRESOLUTION leaves its value in dmPrintQuality too, which is why the pair is set again
    // below.
    for (const FieldCase& f : kFields) want = Expected(in, want, f);
    want.dmPrintQuality = in.dmPrintQuality;  // both given: no fallback
    want.dmYResolution = in.dmYResolution;
    EXPECT_EQ(qlibPRINT_MergeDM4A(&in, &out, nullptr), 1);
    ExpectSameBytes(out, want);
    // A set bit for every field must not reach bytes that no field bit governs, so the reserved
    // member keeps the output's fill, and so does the device name.
    EXPECT_EQ(out.dmReserved1, 0x3C3C3C3Cu);
    EXPECT_EQ(out.dmDeviceName[0], char(kOutByte));
}

TEST(Merge, RecordMergedIntoItself) {
    DEVMODEW dm = Filled<DEVMODEW>(kInByte);
    dm.dmSpecVersion = 0x0401;
    dm.dmFields = 0x1FFFFFFF;
    // Source and target overlap completely here, so a value cleared before it is read would be
    // lost. The fill is nonzero everywhere, hence a zero in the last name unit can only come from
    // the merge, and dmPaperSize must still hold its old value.
    EXPECT_EQ(qlibPRINT_MergeDM4W(&dm, &dm, nullptr), 1);
    EXPECT_EQ(dm.dmFormName[31], 0);
    EXPECT_EQ(dm.dmPaperSize, 0x5A5A);
}

// One row of the quality and resolution table: what the input carries and which bits the output
// had, then the values and bits expected after the merge.
struct QualityCase {
    const char* label;
    qlib_dword inFields;
    int16_t inQuality, inYRes;
    qlib_dword outFieldsBefore;
    int16_t outQuality, outYRes;
    qlib_dword outFieldsAfter;
};

class MergeQuality : public ::testing::TestWithParam<QualityCase> {};

// One case through the wide or the narrow merge, into a record of the given version.
template <class DM, class Merge>
void ExpectQualityMerge(const QualityCase& c, qlib_word specVersion, Merge merge) {
    DM in{}, out{};
    in.dmFields = c.inFields;
    in.dmPrintQuality = c.inQuality;
    in.dmYResolution = c.inYRes;
    out.dmSpecVersion = specVersion;
    out.dmFields = c.outFieldsBefore;
    // Start values that no input in the table uses. Finding 77 or 88 afterwards means the merge
    // did not touch the field, while 0 means it was actively cleared.
    out.dmPrintQuality = 77;
    out.dmYResolution = 88;
    EXPECT_EQ(merge(&in, &out, nullptr), 1);
    EXPECT_EQ(out.dmPrintQuality, c.outQuality);
    EXPECT_EQ(out.dmYResolution, c.outYRes);
    EXPECT_EQ(out.dmFields, c.outFieldsAfter);
}

TEST_P(MergeQuality, FallbacksBetweenQualityAndResolution) {
    {
        SCOPED_TRACE("wide");
        // The wide run uses the highest gate and the narrow run the lowest. Both must agree, since
        // quality, resolution and copies are all open from 0x0320.
        ExpectQualityMerge<DEVMODEW>(GetParam(), 0x0401, qlibPRINT_MergeDM2W);
    }
    {
        SCOPED_TRACE("narrow");
        ExpectQualityMerge<DEVMODEA>(GetParam(), 0x0320, qlibPRINT_MergeDM2A);
    }
}

// A quality of 600 alone gives 600 for both fields and sets both bits. With -4 or 0 the resolution
// becomes 0, not the input's 5 and not the old 88, and its bit is neither set nor removed. A
// resolution of 300 alone replaces the quality, and so does -2. With both bits each field takes
// its own value, and with neither 77 and 88 remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeQuality,
    ::testing::Values(
        QualityCase{"Quality600", DM_PRINTQUALITY, 600, 5, 0, 600, 600, DM_PRINTQUALITY | DM_YRESOLUTION},
        QualityCase{"QualityNegative", DM_PRINTQUALITY, -4, 5, 0, -4, 0, DM_PRINTQUALITY},
        QualityCase{"QualityNegativeKeepsResolutionBit", DM_PRINTQUALITY, -4, 5, DM_YRESOLUTION, -4, 0,
                    DM_PRINTQUALITY | DM_YRESOLUTION},
        QualityCase{"QualityZero", DM_PRINTQUALITY, 0, 5, 0, 0, 0, DM_PRINTQUALITY},
        QualityCase{"ResolutionOnly300", DM_YRESOLUTION, 9, 300, 0, 300, 300, DM_PRINTQUALITY | DM_YRESOLUTION},
        QualityCase{"ResolutionNegativeStillCopied", DM_YRESOLUTION, 9, -2, 0, -2, -2,
                    DM_PRINTQUALITY | DM_YRESOLUTION},
        QualityCase{"Both", DM_PRINTQUALITY | DM_YRESOLUTION, 600, 300, 0, 600, 300,
                    DM_PRINTQUALITY | DM_YRESOLUTION},
        QualityCase{"Neither", DM_COPIES, 600, 300, 0, 77, 88, DM_COPIES}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Merge, EmptyFormNameSetsTheBitAndKeepsTheName) {
    DEVMODEW in{}, out{};
    in.dmFields = DM_FORMNAME;
    out.dmSpecVersion = 0x0401;
    std::u16string letter = u"Letter";
    // Copies six units without a terminator; the zero-initialized record supplies it. After the
    // merge the old name must survive, because an empty input name adds only the bit.
    std::copy(letter.begin(), letter.end(), out.dmFormName);
    EXPECT_EQ(qlibPRINT_MergeDM4W(&in, &out, nullptr), 1);
    EXPECT_EQ(out.dmFields, DM_FORMNAME);
    EXPECT_EQ(std::u16string(out.dmFormName), u"Letter");
}

TEST(Merge, ShorterFormNameIsZeroFilled) {
    DEVMODEA in{}, out{};
    in.dmFields = DM_FORMNAME;
    std::strcpy(in.dmFormName, "A4");
    out.dmSpecVersion = 0x0401;
    // Fills all 32 bytes with no terminator, so leftovers of the old name would show behind the
    // new one. After "A4" the bytes 2 to 31 must all be zero, not just the first of them.
    std::memset(out.dmFormName, 'x', sizeof(out.dmFormName));
    EXPECT_EQ(qlibPRINT_MergeDM4A(&in, &out, nullptr), 1);
    EXPECT_STREQ(out.dmFormName, "A4");
    for (size_t i = 2; i < 32; ++i) EXPECT_EQ(out.dmFormName[i], 0) << i;
}

TEST(Merge, NullRecordsMergeNothing) {
    printtest::LogCapture log;
    DEVMODEW dm = Filled<DEVMODEW>(kOutByte);
    const DEVMODEW before = dm;
    // A null record on either side gives 0. The same dm serves once as output and once as input,
    // and must be unchanged after both calls.
    EXPECT_EQ(qlibPRINT_MergeDM2W(nullptr, &dm, log.doc()), 0);
    EXPECT_EQ(qlibPRINT_MergeDM4W(&dm, nullptr, log.doc()), 0);
    // With both records null both are reported, so the check for the output is not skipped once
    // the input has failed. No dump or version test follows in the log.
    EXPECT_EQ(qlibPRINT_MergeDM2A(nullptr, nullptr, log.doc()), 0);
    ExpectSameBytes(dm, before);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "qlibPRINT_MergeDM2W",
                                  "qlibPRINT_MergeDM2W => pdmIn is null",
                                  "qlibPRINT_MergeDM4W",
                                  "qlibPRINT_MergeDM4W => pdmOut is null",
                                  "qlibPRINT_MergeDM2A",
                                  "qlibPRINT_MergeDM2A => pdmIn is null",
                                  "qlibPRINT_MergeDM2A => pdmOut is null",
                              }));
}

// Picks the messages that start with the given function name, in logged order. This separates the
// trace of a merge or compare from the LogDevmode lines of the dumps in between.
std::vector<std::string> LinesOf(const std::vector<printtest::LogRecord>& records, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.message.compare(0, name.size(), name) == 0) out.push_back(r.message);
    return out;
}

size_t CountOf(const std::vector<printtest::LogRecord>& records, const std::string& message) {
    size_t n = 0;
    // Counts exact matches of the whole message; the comparison adds 1 or 0.
    for (const auto& r : records) n += r.message == message;
    return n;
}

TEST(MergeLog, TracesOfAQualityMerge) {
    printtest::LogCapture log;
    DEVMODEA in{}, out{};
    in.dmFields = DM_ORIENTATION | DM_PRINTQUALITY | DM_FORMNAME | DM_NUP;
    in.dmOrientation = 2;
    in.dmPrintQuality = 600;
    std::strcpy(in.dmFormName, "Legal");
    in.dmNup = 4;
    // Opens the 0x0320 and 0x0400 groups but not 0x0401. The log therefore shows the last test
    // without a line saying it passed, and DM_NUP is neither merged nor traced although the input
    // carries it.
    out.dmSpecVersion = 0x0400;
    out.dmSize = DEVMODEA_SIZE;
    EXPECT_EQ(qlibPRINT_MergeDM4A(&in, &out, log.doc()), 1);
    const auto records = log.Finish();
    EXPECT_EQ(LinesOf(records, "qlibPRINT_MergeDM4A"),
              (std::vector<std::string>{
                  "qlibPRINT_MergeDM4A",
                  "qlibPRINT_MergeDM4A => pdmIn:",
                  "qlibPRINT_MergeDM4A => pdmOut:",
                  "qlibPRINT_MergeDM4A => testing spec version against 0x0320",
                  "qlibPRINT_MergeDM4A => spec version is after 0x0320",
                  "qlibPRINT_MergeDM4A => DM_ORIENTATION merging",
                  "qlibPRINT_MergeDM4A => DM_PRINTQUALITY merging",
                  "qlibPRINT_MergeDM4A => DM_YRESOLUTION copying since not init",
                  "qlibPRINT_MergeDM4A => DM_FORMNAME merging",
                  "qlibPRINT_MergeDM4A => copying form name",
                  "qlibPRINT_MergeDM4A => testing spec version against 0x0400",
                  "qlibPRINT_MergeDM4A => spec version is after 0x0400",
                  "qlibPRINT_MergeDM4A => testing spec version against 0x0401",
                  "qlibPRINT_MergeDM4A => resultant devmode:",
              }));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].function, "BOOL qlibPRINT_MergeDM4A(PDEVMODEA, PDEVMODEA, QLOGDoc *)");
    EXPECT_EQ(records[0].level, "INFO");
    // three public-part dumps: input, output before, output after
    EXPECT_EQ(CountOf(records, "LogDevmode => dmFormName:      (1) Legal"), 2u);
    // The number in parentheses shows whether the field's bit is set. Only the dump after the
    // merge has a resolution of 600, derived from the quality. For dmNup both output dumps show an
    // unset bit and 0, while the input dump shows its 4.
    EXPECT_EQ(CountOf(records, "LogDevmode => dmYResolution:   (1) 600"), 1u);
    EXPECT_EQ(CountOf(records, "LogDevmode => dmNup:           (0) 0"), 2u);
}

TEST(MergeLog, OldSpecVersionStillTracesTheTests) {
    printtest::LogCapture log;
    DEVMODEW in{}, out{};
    in.dmFields = 0xFFFFFFFFu;
    // Lies below every gate, so no field is merged even though the input sets all bits. The merge
    // still returns 1, and each of the three version tests is logged.
    out.dmSpecVersion = 0x0300;
    EXPECT_EQ(qlibPRINT_MergeDM2W(&in, &out, log.doc()), 1);
    EXPECT_EQ(out.dmFields, 0u);
    EXPECT_EQ(LinesOf(log.Finish(), "qlibPRINT_MergeDM2W"),
              (std::vector<std::string>{
                  "qlibPRINT_MergeDM2W",
                  "qlibPRINT_MergeDM2W => pdmIn:",
                  "qlibPRINT_MergeDM2W => pdmOut:",
                  "qlibPRINT_MergeDM2W => testing spec version against 0x0320",
                  "qlibPRINT_MergeDM2W => testing spec version against 0x0400",
                  "qlibPRINT_MergeDM2W => testing spec version against 0x0401",
                  "qlibPRINT_MergeDM2W => resultant devmode:",
              }));
}

// ---- compare --------------------------------------------------------------------------------

// The fields that the compare looks at, in its reporting order.
const std::vector<FieldCase> kCompared = {
    FIELD(dmOrientation, DM_ORIENTATION, 0),     FIELD(dmPaperSize, DM_PAPERSIZE, 0),
    FIELD(dmPaperLength, DM_PAPERLENGTH, 0),     FIELD(dmPaperWidth, DM_PAPERWIDTH, 0),
    FIELD(dmScale, DM_SCALE, 0),                 FIELD(dmCopies, DM_COPIES, 0),
    FIELD(dmDefaultSource, DM_DEFAULTSOURCE, 0), FIELD(dmPrintQuality, DM_PRINTQUALITY, 0),
    FIELD(dmColor, DM_COLOR, 0),                 FIELD(dmDuplex, DM_DUPLEX, 0),
    FIELD(dmYResolution, DM_YRESOLUTION, 0),     FIELD(dmCollate, DM_COLLATE, 0),
    FIELD(dmFormName, DM_FORMNAME, 0),
};

// Which record has the field's bit set, and whether the stored values differ. OldOnly and NewOnly
// keep the values equal, so there the bit alone makes the difference.
enum class Sides { OldOnly, NewOnly, BothSame, BothDiffer, NeitherDiffer };

template <class DM>
qlib_dword CompareOne(const FieldCase& f, Sides sides) {
    DM a = Filled<DM>(kInByte);
    DM b = Filled<DM>(kInByte);
    a.dmFields = b.dmFields = 0;
    if (sides == Sides::OldOnly || sides == Sides::BothSame || sides == Sides::BothDiffer) a.dmFields = f.bit;
    if (sides == Sides::NewOnly || sides == Sides::BothSame || sides == Sides::BothDiffer) b.dmFields = f.bit;
    // Flips the lowest bit of the field's first byte, 0x5A to 0x5B. In a narrow form name that
    // turns 'Z' into '[', which is not the same letter in another case; flipping 0x20 would give
    // 'z' and the names would still match.
    if (sides == Sides::BothDiffer || sides == Sides::NeitherDiffer) At(b, f.offW, f.offA)[0] ^= 0x01;
    qlib_bool r;
    if constexpr (sizeof(DM) == DEVMODEW_SIZE)
        r = qlibPRINT_CompareDMW(&a, &b, nullptr);
    else
        r = qlibPRINT_CompareDMA(&a, &b, nullptr);
    return static_cast<qlib_dword>(r);
}

class CompareOneBit : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CompareOneBit, ChangedWhenOneSideOnlyOrValuesDiffer) {
    const FieldCase& f = GetParam();
    for (auto cmp : {CompareOne<DEVMODEW>, CompareOne<DEVMODEA>}) {
        EXPECT_EQ(cmp(f, Sides::OldOnly), f.bit);
        EXPECT_EQ(cmp(f, Sides::NewOnly), f.bit);
        EXPECT_EQ(cmp(f, Sides::BothSame), 0u);
        EXPECT_EQ(cmp(f, Sides::BothDiffer), f.bit);
        // Without the bit on either side the value has no meaning, so a difference in it is not
        // reported.
        EXPECT_EQ(cmp(f, Sides::NeitherDiffer), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryComparedField, CompareOneBit, ::testing::ValuesIn(kCompared),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Compare, FieldsOutsideTheListAreNeverReported) {
    std::vector<FieldCase> others;
    for (const FieldCase& f : kFields) {
        bool compared = false;
        for (const FieldCase& c : kCompared) compared |= c.bit == f.bit;
        if (!compared) others.push_back(f);
    }
    // Holds only if every compared bit also occurs in kFields and neither list repeats a bit. A
    // stray entry in kCompared would make the two counts disagree.
    ASSERT_EQ(others.size(), kFields.size() - kCompared.size());
    for (const FieldCase& f : others) {
        EXPECT_EQ(CompareOne<DEVMODEW>(f, Sides::OldOnly), 0u) << f.name;
        EXPECT_EQ(CompareOne<DEVMODEA>(f, Sides::BothDiffer), 0u) << f.name;
    }
}

TEST(Compare, AllChangedBitsTogether) {
    DEVMODEW a{}, b{};
    a.dmFields = 0xFFFFFFFFu;
    b.dmFields = 0;
    qlib_dword all = 0;
    for (const FieldCase& f : kCompared) all |= f.bit;
    // All 32 bits differ between the records, yet the result must be exactly the bits of
    // kCompared, so any other bit is filtered out.
    EXPECT_EQ(static_cast<qlib_dword>(qlibPRINT_CompareDMW(&a, &b, nullptr)), all);
}

struct NameCase {
    const char* label;
    std::u16string oldName, newName;
    bool changed;
};

class CompareFormName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CompareFormName, WideNames) {
    const NameCase& c = GetParam();
    DEVMODEW a{}, b{};
    a.dmFields = b.dmFields = DM_FORMNAME;
    // The record holds 32 units, so longer text is cut there. Shorter text ends at the zeros of
    // the initialized record, while a 32-unit name has no terminator at all.
    std::copy(c.oldName.begin(), c.oldName.begin() + std::min<size_t>(32, c.oldName.size()), a.dmFormName);
    std::copy(c.newName.begin(), c.newName.begin() + std::min<size_t>(32, c.newName.size()), b.dmFormName);
    EXPECT_EQ(qlibPRINT_CompareDMW(&a, &b, nullptr), c.changed ? qlib_bool(DM_FORMNAME) : 0);
}

// Only ASCII letters fold: Letter equals LETTER, but the accented and full-width pairs count as
// changed. The comparison ends at the first zero, so abc and xyz behind it are ignored, and it
// also ends after 32 units when there is no zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareFormName,
    ::testing::Values(NameCase{"LetterAndLETTER", u"Letter", u"LETTER", false},
                      NameCase{"LetterAndLegal", u"Letter", u"Legal", true},
                      NameCase{"Prefix", u"A4", u"A4 Extra", true},
                      NameCase{"BothEmpty", u"", u"", false},
                      NameCase{"AfterTheZeroIgnored", std::u16string(u"A4\0abc", 6), std::u16string(u"a4\0xyz", 6),
                               false},
                      NameCase{"FullWidthWithoutZero", std::u16string(32, u'q'), std::u16string(32, u'Q'), false},
                      NameCase{"LatinCapitalNotFolded", u"\u00C9t\u00E9", u"\u00E9t\u00E9", true},
                      NameCase{"UnitsAbove255", u"\u0130\uFF21", u"\u0130\uFF21", false},
                      NameCase{"FullWidthLettersNotFolded", u"\uFF21", u"\uFF41", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Compare, NarrowFormNamesFoldAsciiOnly) {
    DEVMODEA a{}, b{};
    a.dmFields = b.dmFields = DM_FORMNAME;
    std::strcpy(a.dmFormName, "Letter");
    std::strcpy(b.dmFormName, "lEtTeR");
    EXPECT_EQ(qlibPRINT_CompareDMA(&a, &b, nullptr), 0);
    // The capital and the small letter differ only in their second byte, 0x89 against 0xA9. These
    // are 0x20 apart just like ASCII case pairs, but lie outside A to Z and must not be folded.
    std::strcpy(a.dmFormName, "\xC3\x89t\xC3\xA9");  // UTF-8 capital and small e acute
    std::strcpy(b.dmFormName, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(qlibPRINT_CompareDMA(&a, &b, nullptr), qlib_bool(DM_FORMNAME));
}

struct MatchCase {
    std::string a, b;
    bool match;
};

TEST(CaseInsensitiveMatch, AsciiLettersOnly) {
    // '[' and '{', and '@' and '`', are 0x20 apart and border the letter ranges, so folding by
    // that bit alone would wrongly match them. Unlike a form name, a zero here is an ordinary
    // character: "a", zero, "b" has length 3 and does not match "a".
    const std::vector<MatchCase> cases = {
        {"", "", true},        {"abc", "ABC", true},      {"AbC", "aBc", true},   {"abc", "abd", false},
        {"ab", "abc", false},  {"[", "{", false},          {"@", "`", false},      {"Z", "z", true},
        {"\xC9", "\xE9", false}, {"\xFF", "\xFF", true},   {"\x80\x41", "\x80\x61", true},
        {std::string("a\0b", 3), std::string("A\0B", 3), true}, {std::string("a\0b", 3), "a", false},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(case_insensitive_matchA(c.a, c.b), c.match) << c.a << " / " << c.b;
        qlib_wstring wa, wb;
        // Going through unsigned char turns 0xC9 into the unit 0x00C9. Where char is signed, a
        // direct conversion would give 0xFFC9.
        for (unsigned char ch : c.a) wa.push_back(ch);
        for (unsigned char ch : c.b) wb.push_back(ch);
        EXPECT_EQ(case_insensitive_matchW(wa, wb), c.match) << c.a << " / " << c.b;
    }
    EXPECT_FALSE(case_insensitive_matchW(u"\u0131", u"I"));
    EXPECT_FALSE(case_insensitive_matchW(u"\u212A", u"k"));  // Kelvin sign
    EXPECT_TRUE(case_insensitive_matchW(u"\U0001F600X", u"\U0001F600x"));
}

TEST(CompareLog, TracesAndTheUpdatedFields) {
    printtest::LogCapture log;
    DEVMODEW a{}, b{};
    a.dmSize = b.dmSize = DEVMODEW_SIZE;
    a.dmFields = DM_COPIES | DM_FORMNAME | DM_ORIENTATION;
    b.dmFields = DM_FORMNAME | DM_ORIENTATION | DM_TTOPTION;
    // The copies are equal, but only the old record sets their bit, so they count as changed.
    // DM_TTOPTION is set only in the new record and is ignored because it is not compared.
    a.dmCopies = b.dmCopies = 2;
    a.dmOrientation = 1;
    b.dmOrientation = 2;
    std::u16string l1 = u"Letter", l2 = u"LETTER";
    std::copy(l1.begin(), l1.end(), a.dmFormName);
    std::copy(l2.begin(), l2.end(), b.dmFormName);
    EXPECT_EQ(qlibPRINT_CompareDMW(&a, &b, log.doc()), qlib_bool(DM_ORIENTATION | DM_COPIES));
    const auto records = log.Finish();
    const auto lines = LinesOf(records, "qlibPRINT_CompareDMW");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "qlibPRINT_CompareDMW => ");
    // The rest of these two lines is the record's address, which varies from run to run, so only
    // the fixed start is compared.
    EXPECT_EQ(lines[1].substr(0, 28), "qlibPRINT_CompareDMW => old:");
    EXPECT_EQ(lines[2].substr(0, 30), "qlibPRINT_CompareDMW => new:  ");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{
                  "qlibPRINT_CompareDMW => old: ",
                  "qlibPRINT_CompareDMW => new for page: ",
                  "qlibPRINT_CompareDMW => DM_ORIENTATION changed",
                  "qlibPRINT_CompareDMW => DM_COPIES changed",
                  "qlibPRINT_CompareDMW => dwUpdatedFields: 257",
              }));
    EXPECT_EQ(records[0].function, "BOOL qlibPRINT_CompareDMW(PDEVMODEW, PDEVMODEW, QLOGDoc *)");
    EXPECT_EQ(CountOf(records, "LogDevmode => dmFormName:      (1) Letter"), 1u);
    EXPECT_EQ(CountOf(records, "LogDevmode => dmFormName:      (1) LETTER"), 1u);
}

TEST(CompareLog, NullRecordsAreAFailureNotNoChange) {
    printtest::LogCapture log;
    DEVMODEA dm{};
    EXPECT_EQ(qlibPRINT_CompareDMA(nullptr, &dm, log.doc()), QLIBPRINT_COMPARE_FAILED);
    EXPECT_EQ(qlibPRINT_CompareDMA(&dm, nullptr, log.doc()), QLIBPRINT_COMPARE_FAILED);
    EXPECT_EQ(qlibPRINT_CompareDMW(nullptr, nullptr, nullptr), QLIBPRINT_COMPARE_FAILED);
    // Comparing a record with itself is the plain no-change result of 0, which callers must be
    // able to tell from the failure above.
    EXPECT_EQ(qlibPRINT_CompareDMA(&dm, &dm, nullptr), 0);
    const auto records = log.Finish();
    const auto lines = LinesOf(records, "qlibPRINT_CompareDMA");
    // The first call logs five lines and stops at the null old record, before the new one is
    // dumped. The second logs six, because the old record is dumped first and the null is found at
    // the new one. The calls without a log add nothing.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[1], "qlibPRINT_CompareDMA => old: 0");
    EXPECT_EQ(lines[3], "qlibPRINT_CompareDMA => old: ");
    EXPECT_EQ(lines[4], "qlibPRINT_CompareDMA => pdmOld is null");
    EXPECT_EQ(lines[7], "qlibPRINT_CompareDMA => new:   0");
    EXPECT_EQ(lines[9], "qlibPRINT_CompareDMA => new for page: ");
    EXPECT_EQ(lines[10], "qlibPRINT_CompareDMA => pdmNew is null");
    // the null old record's dump stops after its address line
    EXPECT_EQ(CountOf(records, "LogDevmode => 0"), 2u);
}

}  // namespace
