// Block buffers that cannot be allocated. calloc is wrapped at link time for this program.
#include <gtest/gtest.h>

#include <atomic>

#include "test_support.h"
#include "zvtest/zvtest.h"

using namespace zvtest_vc;

namespace {
std::atomic<size_t> g_failAbove{0};  // 0: no failures
std::atomic<int> g_failed{0};
}  // namespace

extern "C" void* __real_calloc(size_t n, size_t size);
extern "C" void* __wrap_calloc(size_t n, size_t size) {
    size_t limit = g_failAbove.load();
    if (limit && size != 0 && n > limit / size) {
        ++g_failed;
        return nullptr;
    }
    return __real_calloc(n, size);
}

namespace {

TEST(BlockAllocation, FailureDiscardsTheChannelBufferAndNextBlockWorks) {
    zvtest::TempHome home;
    RecordingClient::Log log;
    TestVCClient client;
    client.SetClient(new RecordingClient(log, RecordingClient::TakeAll));

    Bytes big = MakeBlock(0x7E570101, 2 * 1024 * 1024);
    Bytes small = MakeBlock(0x7E570102, 10, 1);
    g_failAbove = 1024 * 1024;
    // The announced block arrives whole; its buffer cannot be made.
    for (size_t pos = 0; pos < big.size(); pos += 65536)
        client.Feed(Bytes(big.begin() + pos, big.begin() + std::min(big.size(), pos + 65536)), zvlib::ZV_CHANNEL_DATA);
    EXPECT_EQ(g_failed.load(), 1);
    EXPECT_TRUE(log.blocks.empty());
    client.Feed(small, zvlib::ZV_CHANNEL_DATA);
    client.Feed(small, zvlib::ZV_CHANNEL_CONTROL);
    g_failAbove = 0;
    EXPECT_EQ(log.blocks, (std::vector<Bytes>{small, small}));
}

}  // namespace
