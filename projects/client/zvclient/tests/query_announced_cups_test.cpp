// A printer that DNS-SD announces but that does not answer holds neither the printer answer nor
// the client's destruction. Run by announced_printer_test.sh inside a network namespace of its
// own, one case at a time, while the scheduler's DNS-SD daemon announces a printer of the case's
// own at an address nothing answers (ZV_CUPS_FACTS names the scheduler, ZV_ANNOUNCED_PRINTER the
// printer's destination name); every case reads the blocks the server receives.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZVClient.h"
#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"

namespace {

using namespace zvclienttest;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;

long Millis(std::chrono::steady_clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class AnnouncedPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zvcups::LoadFacts(&m_facts, &error)) << error;
        const std::string bus = m_facts.Get("DBUS_SYSTEM_BUS_ADDRESS");
        ASSERT_FALSE(bus.empty()) << "the scheduler has no DNS-SD daemon: " << m_facts.IppAbsent();
        m_server = std::make_unique<zvcups::ScopedServer>(m_facts);
        // libcups browses through the scheduler's DNS-SD daemon, not the machine's.
        m_bus = std::make_unique<zvtest::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str());
        for (const char* key : {"DEFAULT_QUEUE", "IPP_QUEUE", "RAW_QUEUE", "STOPPED_QUEUE"})
            if (!m_facts.Get(key).empty()) m_queues.push_back(m_facts.Get(key));
        std::sort(m_queues.begin(), m_queues.end());

        // The case shows something only while libcups lists the announced printer as a
        // destination found on the network.
        const char* announced = std::getenv("ZV_ANNOUNCED_PRINTER");
        ASSERT_TRUE(announced && *announced) << "no ZV_ANNOUNCED_PRINTER: run through announced_printer_test.sh";
        cups_dest_t* dests = nullptr;
        const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        cups_dest_t* gone = cupsGetDest(announced, nullptr, n, dests);
        const char* type = gone ? cupsGetOption("printer-type", gone->num_options, gone->options) : nullptr;
        const bool discovered = type && (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_DISCOVERED);
        cupsFreeDests(n, dests);
        ASSERT_TRUE(discovered) << "libcups does not list " << announced << " as a discovered destination";
    }
    // Sends the printer request to a new client of the host.
    std::unique_ptr<ZVClient> Query(RecordingHost& host) {
        auto client = std::make_unique<ZVClient>(host, nullptr);
        Bytes request = zvserver::PrinterRequest();
        EXPECT_TRUE(client->ProcessBlock(reinterpret_cast<ZAREL_BLOCK_1*>(request.data())));
        return client;
    }
    // Destroys the client within the bound; past it, client and host are left to the thread
    // that still uses them.
    static std::optional<std::chrono::milliseconds> Destroy(std::unique_ptr<ZVClient> client,
                                                            std::unique_ptr<RecordingHost>& host) {
        const auto took = DestroyWithin(std::move(client), kBound);
        if (!took) host.release();
        return took;
    }

    zvtest::TempHome m_home;
    zvcups::Facts m_facts;
    std::unique_ptr<zvcups::ScopedServer> m_server;
    std::unique_ptr<zvtest::ScopedEnv> m_bus;
    std::vector<std::string> m_queues;  // every queue of the scheduler
};

TEST_F(AnnouncedPrinter, TheAnswerComesWithinTheBoundWithEveryLocalQueue) {
    auto host = std::make_unique<RecordingHost>();
    const auto begin = std::chrono::steady_clock::now();
    auto client = Query(*host);
    const bool ended = host->WaitForBlock(ZVV4_BLOCK_TYPE_LISTENID_END, kBound);
    const long took = Millis(std::chrono::steady_clock::now() - begin);
    std::printf("printer answer: %s after %ld ms\n", ended ? "complete" : "still incomplete", took);
    RecordProperty("answer_ms", std::to_string(took));
    EXPECT_TRUE(ended) << "no complete printer answer within " << kBound.count() << " s";
    const PrinterAnswer answer = ReadPrinterAnswer(host->Sends());
    ASSERT_TRUE(Destroy(std::move(client), host).has_value()) << "the client was not destroyed within the bound";
    ASSERT_EQ(answer.error, "");
    std::vector<std::string> names = answer.Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, m_queues);
    EXPECT_EQ(answer.defaultName, m_facts.Get("DEFAULT_QUEUE"));
}

TEST_F(AnnouncedPrinter, TheClientIsDestroyedWithinTheBoundDuringTheAnswer) {
    auto host = std::make_unique<RecordingHost>();
    auto client = Query(*host);
    // The answer has begun: the query thread is past the bandwidth blocks.
    ASSERT_TRUE(host->WaitForBlock(ZVV4_BLOCK_TYPE_BANDWIDTH, kBound));
    const auto took = Destroy(std::move(client), host);
    std::printf("client destroyed: %s\n", took ? (std::to_string(took->count()) + " ms").c_str() : "not within the bound");
    if (took) RecordProperty("destroy_ms", std::to_string(took->count()));
    EXPECT_TRUE(took.has_value()) << "the client was not destroyed within " << kBound.count() << " s";
}

}  // namespace
