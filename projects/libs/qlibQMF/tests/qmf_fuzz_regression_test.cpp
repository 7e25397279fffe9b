// The parser's reading of runes of any size from a job stream: whole and byte-exact across the
// steps its block grows in, refused when the bytes a header claims never come; and inputs the
// fuzzer found faults with.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QMFDocParser.h"
#include "qlibBuffer.h"
#include "render_testutil.h"
#include "zvtest/zvtest.h"

using namespace rendertest;

namespace {

struct Env {
    zvtest::TempDir tmp;
    zvtest::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
};

// A finished job stream holding bytes. Its readers block as a job's do (a legacy filtered read
// that does not block may stop short of the bytes there are), with short pauses.
std::shared_ptr<CStream> Stream(const std::vector<uint8_t>& bytes, bool legacy) {
    std::shared_ptr<CStream> s = std::make_shared<CBufferFile>(legacy, nullptr, 0x10000, 0x10000, nullptr);
    EXPECT_TRUE(s->Open());
    std::vector<uint8_t> copy = bytes;
    if (!copy.empty()) s->Write(copy.data(), (qlib_dword)copy.size(), 1, 0, 0);
    s->Write(nullptr, 0, 1, 1, 1);
    return s;
}

std::vector<uint8_t> Payload(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)(i * 131 + (i >> 12));
    return p;
}

struct SizeCase {
    qlib_dword size;  // of the whole rune
    bool legacy;      // legacy stream with a zlib body, else stream mode
};

class RuneSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RuneSize, IsReadWholeAndByteExact) {
    Env env;
    const SizeCase c = GetParam();
    const std::vector<uint8_t> payload = Payload(c.size - 8);
    qmfwriter::Writer w;
    w.Header(c.legacy ? QMF_COMPRESSION_ZLIB : QMF_COMPRESSION_NONE);
    w.Rune(RUNEID_EXTRADATA, payload.data(), payload.size());
    w.End();
    CQMFDocParser parser(nullptr, nullptr, nullptr, nullptr, nullptr);
    parser.SetWaitParams(1, 1, 3);
    ASSERT_TRUE(parser.Open(Stream(w.Bytes(), c.legacy)));
    PRUNE rune = parser.InputNextRune();
    ASSERT_NE(rune, nullptr);
    EXPECT_EQ(rune->id, (qlib_dword)RUNEID_EXTRADATA);
    EXPECT_EQ(rune->size, c.size);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(rune) + 8, payload.data(), payload.size()), 0);
    free(rune);
    rune = parser.InputNextRune();
    ASSERT_NE(rune, nullptr);
    EXPECT_EQ(rune->id, (qlib_dword)RUNEID_EOF);
    free(rune);
    parser.Close();
}

INSTANTIATE_TEST_SUITE_P(Steps, RuneSize,
                         ::testing::Values(SizeCase{9, false}, SizeCase{(1u << 20) - 1, false},
                                           SizeCase{1u << 20, false}, SizeCase{(1u << 20) + 1, false},
                                           SizeCase{(2u << 20) + 8, false}, SizeCase{(5u << 20) + 3, false},
                                           SizeCase{(1u << 20) + 1, true}, SizeCase{(3u << 20) + 5, true}));

// A header that claims a rune of almost 1 GiB with 100 bytes behind it: refused, and the
// document cancelled.
TEST(RuneClaim, BytesThatNeverComeRefuseTheRune) {
    for (bool legacy : {false, true}) {
        Env env;
        qmfwriter::Writer w;
        w.Header(legacy ? QMF_COMPRESSION_ZLIB : QMF_COMPRESSION_NONE);
        w.DocStart(DevMode("memq"), u"claim");
        const std::vector<uint8_t> some = Payload(100);
        w.RawRune(RUNEID_EXTRADATA, (1u << 30) - 8, some.data(), some.size());
        w.Finish();
        auto sink = std::make_shared<CQMFMemorySink>();
        sink->media = Media("na_letter_8.5x11in", 21590, 27940, 635, 1270);
        CQMFDocParser parser(nullptr, nullptr, nullptr, nullptr, nullptr);
        parser.SetWaitParams(1, 1, 3);
        parser.SetDocumentSink(sink);
        ASSERT_TRUE(parser.Open(Stream(w.Bytes(), legacy)));
        EXPECT_FALSE(parser.Print(0));
        EXPECT_EQ(sink->begun, 1);
        EXPECT_EQ(sink->cancelled, 1);
        EXPECT_EQ(sink->finished, 0);
        parser.Close();
    }
}

// Fuzz inputs: an option byte (bit 0: legacy stream), then the document.
TEST(FuzzRegression, CommittedInputsPrintOrFailCleanly) {
    const std::string dir = ZV_FUZZ_REGRESSIONS;
    const std::vector<std::string> names = zvtest::ListDir(dir);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Env env;
        const std::string bytes = zvtest::ReadFile(dir + "/" + name);
        ASSERT_FALSE(bytes.empty());
        const bool legacy = (bytes[0] & 1) != 0;
        auto sink = std::make_shared<CQMFMemorySink>();
        sink->media = Media("na_letter_8.5x11in", 21590, 27940, 635, 1270);
        CQMFDocParser parser(nullptr, nullptr, nullptr, nullptr, nullptr);
        parser.SetWaitParams(1, 1, 3);
        parser.SetDocumentSink(sink);
        if (parser.Open(Stream(std::vector<uint8_t>(bytes.begin() + 1, bytes.end()), legacy))) {
            parser.Print(0);
            parser.Close();
        }
        EXPECT_EQ(sink->begun, sink->finished + sink->cancelled);
    }
}

}  // namespace
