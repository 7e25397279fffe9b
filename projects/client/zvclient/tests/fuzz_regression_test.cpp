// The client object on inputs that the fuzzer found faults with, block by block as the
// channel client hands them over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "CPrintSpooler.h"
#include "ZVClient.h"
#include "zvclient_testsupport.h"

namespace {

using namespace zvclienttest;
using Clock = std::chrono::steady_clock;

// Whole blocks, each in a buffer of exactly its size; a cut block at the end is dropped.
void Feed(ZVClient& client, const std::string& bytes) {
    size_t at = 0;
    while (bytes.size() - at >= sizeof(ZAREL_BLOCK_1)) {
        qlib_dword total;
        std::memcpy(&total, bytes.data() + at + 12, sizeof total);
        const size_t length = total < sizeof(ZAREL_BLOCK_1) ? sizeof(ZAREL_BLOCK_1) : total;
        if (length > bytes.size() - at) break;
        std::unique_ptr<qlib_byte, decltype(&std::free)> block(static_cast<qlib_byte*>(std::malloc(length)), &std::free);
        ASSERT_TRUE(block);
        std::memcpy(block.get(), bytes.data() + at, length);
        client.ProcessBlock(reinterpret_cast<ZAREL_BLOCK_1*>(block.get()));
        at += length;
    }
}

// An export job (spool type 8) whose data stops inside a rune and never gets its end: its
// reader sleeps 20 s between attempts. The object going away ends the data; the reader must
// notice the end at once instead of sleeping the pause out.
TEST(ClientFuzzRegression, ExportJobWithoutEndDoesNotHoldUpTeardown) {
    zvtest::TempHome home;
    zvtest::TempDir tmp;
    zvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    zvtest::ScopedEnv cups("CUPS_SERVER", (tmp.path() + "/no-cups.sock").c_str());
    RecordingHost host;
    auto client = std::make_unique<ZVClient>(host, nullptr);
    ASSERT_NE(client->GetSpooler(), nullptr);
    client->GetSpooler()->SetStopWait(0, 0);
    Feed(*client, zvtest::ReadFile(std::string(ZV_FUZZ_REGRESSIONS) + "/export-job-without-end"));
    ASSERT_EQ(client->GetSpooler()->GetJobCount(), 1u);
    // Until the job's reader has run out of bytes and sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
