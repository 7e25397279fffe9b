// PWG media names to Windows paper numbers and display names, with CUPS's own media table as
// an independent check of each name's size.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <cstdlib>
#include <string>

#include "qlibPRINT_pwg.h"

namespace {

// Windows paper sizes in hundredths of a millimetre.
struct WindowsPaper {
    int32_t index;
    int width, length;
};
const WindowsPaper kWindowsPapers[] = {
    {1, 21590, 27940},  // Letter 8.5 x 11 in
    {4, 43180, 27940},  // Ledger 17 x 11 in
    {5, 21590, 35560},  // Legal 8.5 x 14 in
    {7, 18415, 26670},  // Executive 7.25 x 10.5 in
    {8, 29700, 42000},  // A3
    {9, 21000, 29700},  // A4
    {11, 14800, 21000}, // A5
    {17, 27940, 43180}, // 11 x 17 in
    {20, 10478, 24130}, // Envelope #10, 4.125 x 9.5 in
    {27, 11000, 22000}, // Envelope DL
    {37, 9843, 19050},  // Envelope Monarch, 3.875 x 7.5 in
    {66, 42000, 59400}, // A2
};

bool Near(int a, int b) { return std::abs(a - b) <= 1; }

TEST(PwgPaperIndex, EveryRowNamesTheSizeOfItsWindowsPaper) {
    for (const auto& row : qlibprint::kPwgPaperIndexes) {
        SCOPED_TRACE(row.media);
        EXPECT_EQ(ConvertCupsNameToPaperIndex(row.media), row.index);
        const WindowsPaper* paper = nullptr;
        for (const auto& p : kWindowsPapers)
            if (p.index == row.index) paper = &p;
        ASSERT_NE(paper, nullptr);
        pwg_media_t* media = pwgMediaForPWG(row.media);
        ASSERT_NE(media, nullptr);
        EXPECT_TRUE(Near(media->width, paper->width)) << media->width;
        EXPECT_TRUE(Near(media->length, paper->length)) << media->length;
    }
}

// The size each display name stands for, in hundredths of a millimetre.
struct DisplaySize {
    const char* media;
    const char* display;
    int width, length;
};
const DisplaySize kDisplaySizes[] = {
    {"na_index-3x5_3x5in", "Card 3x5in", 7620, 12700},
    {"oe_card-5x-8_5x8in", "Card 5x8in", 12700, 20320},
    {"na_index-4x6_4x6in", "Photo 4x6in", 10160, 15240},
    {"na_5x7_5x7in", "Photo 5x7in", 12700, 17780},
    {"na_govt-letter_8x10in", "Photo 8x10in", 20320, 25400},
    {"na_a2_4.375x5.75in", "A2", 11113, 14605},  // the A2 envelope
    {"iso_a3_297x420mm", "A3", 29700, 42000},
    {"iso_a4_210x297mm", "A4", 21000, 29700},
    {"iso_a5_148x210mm", "A5", 14800, 21000},
    {"iso_a6_105x148mm", "A6", 10500, 14800},
    {"na_number-10_4.125x9.5in", "Envelope #10", 10478, 24130},
    {"iso_dl_110x220mm", "Envelope DL", 11000, 22000},
    {"na_legal_8.5x14in", "Legal", 21590, 35560},
    {"na_letter_8.5x11in", "Letter", 21590, 27940},
    {"oe_photo-l_3.5x5in", "Photo-l", 8890, 12700},
    {"na_super-b_13x19in", "Super-b", 33020, 48260},
    {"na_ledger_11x17in", "Ledger", 27940, 43180},
    {"om_hagaki_100.19x148.17mm", "Hagaki", 10019, 14817},
    {"om_oufuku_200.03x148.17mm", "Oufuku", 20003, 14817},
    {"jis_b5_182x257mm", "JIS B5", 18200, 25700},
    {"na_executive_7.25x10.5in", "Executive", 18415, 26670},
    {"oe_16k_7.75x10.75in", "PRC 16K", 19685, 27305},
    {"oe_executive-jis_8.5x13in", "Japanese Executive", 21590, 33020},
    {"iso_c6_114x162mm", "C6", 11400, 16200},
    {"jpn_chou4_90x205mm", "Chou #4", 9000, 20500},
    {"na_monarch_3.875x7.5in", "Envelope Monarch", 9843, 19050},
    {"jpn_chou3_120x235mm", "Chou #3", 12000, 23500},
    {"iso_c5_162x229mm", "Envelope B5", 16200, 22900},  // a C5 size under the B5 label
    {"om_env-b-5_176.04x250.12mm", "Envelope B5", 17604, 25012},
};

TEST(PwgFriendlyName, EveryRowIsAMediaNameOfItsSize) {
    size_t checked = 0;
    for (const auto& row : qlibprint::kPwgFriendlyNames) {
        SCOPED_TRACE(row.media);
        EXPECT_STREQ(ConvertCupsNameToFriendlyName(row.media), row.display);
        pwg_media_t* media = pwgMediaForPWG(row.media);
        if (std::string(row.media) == "jb-5_182.12x257.05mm") {
            // Not a well-formed PWG name (no class prefix): CUPS never reports it.
            EXPECT_EQ(media, nullptr);
            continue;
        }
        const DisplaySize* size = nullptr;
        for (const auto& s : kDisplaySizes)
            if (std::string(s.media) == row.media) size = &s;
        ASSERT_NE(size, nullptr);
        EXPECT_STREQ(size->display, row.display);
        ASSERT_NE(media, nullptr);
        EXPECT_TRUE(Near(media->width, size->width)) << media->width;
        EXPECT_TRUE(Near(media->length, size->length)) << media->length;
        ++checked;
    }
    EXPECT_EQ(checked, 29u);
}

struct NameCase {
    const char* media;
    int32_t index;
    const char* display;  // null: the argument itself
};
class PwgNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PwgNames, BothTables) {
    const NameCase& c = GetParam();
    std::string name = c.media;  // a buffer of the caller's own
    EXPECT_EQ(ConvertCupsNameToPaperIndex(name.c_str()), c.index);
    const char* display = ConvertCupsNameToFriendlyName(name.c_str());
    if (c.display)
        EXPECT_STREQ(display, c.display);
    else
        EXPECT_EQ(display, name.c_str()) << "the argument pointer itself";
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PwgNames,
    ::testing::Values(NameCase{"iso_a4_210x297mm", 9, "A4"}, NameCase{"iso_a3_297x420mm", 8, "A3"},
                      NameCase{"ISO_A4_210X297MM", 256, nullptr}, NameCase{"iso_c5_162x229mm", 256, "Envelope B5"},
                      NameCase{"om_env-b-5_176.04x250.12mm", 256, "Envelope B5"},
                      NameCase{"na_ledger_11x17in", 17, "Ledger"}, NameCase{"oe_ledger_17x11in", 4, nullptr},
                      NameCase{"iso_a6_105x148mm", 256, "A6"}, NameCase{"iso_a2_420x594mm", 66, nullptr},
                      NameCase{"", 256, nullptr}, NameCase{"iso_a4_210x297mm ", 256, nullptr},
                      NameCase{"iso_a4", 256, nullptr}));

}  // namespace
