// A whole session through the driver module and the built client plug-in: ping and pong,
// the version handshake, a print job whose blocks arrive split across ICA packets on the
// data channel, interleaved with a ping on the control channel, printed on the private
// CUPS scheduler with one echo; then a close while a job is still in the plug-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ica_testhost.h"
#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"
#include "zvtest/signed_plugin.h"
#include "zvtest/zvtest.h"

namespace {

using namespace std::chrono_literals;
using icatest::Bytes;
using icatest::TestHost;
using zvserver::Join;

constexpr uint16_t kControl = 3;
constexpr uint16_t kData = 5;
const Bytes kPing = {0x4B, 0x55, 0x5A, 0x4F, 0x10, 0x91, 0x11, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
const Bytes kPong = {0x4B, 0x55, 0x5A, 0x4F, 0x11, 0x91, 0x11, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
const Bytes kEcho = {0x4B, 0x55, 0x5A, 0x4F, 0x50, 0x95, 0x55, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
// The handshake's answer to a 5.0 server: version 7.0.0.11111, compatibility flags 1.
const Bytes kVersionReply = {0x4B, 0x55, 0x5A, 0x4F, 0x69, 0x09, 0x80, 0x96, 0, 0, 0, 0, 0x24, 0, 0, 0,
                             0x69, 0x69, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x67, 0x2B, 0, 0, 1, 0};
const char* const kPluginName = "libZVClientPlugin.dylib";
const std::string kConfigFolder = "/Library/Application Support/Quorvane/ZarelVostens/Endpoint Client/";

// Start document, the document (pages of one photo each) in port-data blocks of several sizes
// (raw and LZ4 in turn), end document.
Bytes JobBytes(const std::string& queue, const std::string& title, int pages) {
    zvclienttest::StartDocSpec start;
    start.document = std::u16string(title.begin(), title.end());
    start.queue = queue;
    return zvserver::Join(zvserver::JobBlocks(start, zvserver::PhotoDocument(queue, title, pages, 200, 150, 5)));
}

class IcaSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zvcups::LoadFacts(&facts, &error)) << error;
        server = std::make_unique<zvcups::ScopedServer>(facts);
        tmp = std::make_unique<zvtest::ScopedEnv>("TMPDIR", tmpDir.path().c_str());
        // The built plug-in, as the one loaded last, signed for its version as a download
        // leaves it.
        if (!zvtest::CanSignPlugins())
            ZV_SKIP("no trusted test key to sign the registered plug-in: the system plug-in folder lies outside the build tree");
        const std::string folder = home.path() + kConfigFolder;
        std::filesystem::create_directories(folder + "Plugins");
        std::string signError;
        ASSERT_TRUE(zvtest::SignedPluginCopy(ZV_PLUGIN_PATH, folder + "Plugins/" + kPluginName, "7.10.1.21429", &signError))
            << signError;
        zvtest::WriteFile(folder + "zvclient.conf", std::string("[log]\nenable = false\n\n[plugins]\n") +
                                                        "\"7.10.1.21429\" = \"" + kPluginName +
                                                        "\"\nmostRecentlyUsed = \"7.10.1.21429\"\n");
        host = std::make_unique<TestHost>(ZVICA_MODULE);
        ASSERT_NE(host->Entries(), nullptr) << host->LoadError();
        ASSERT_EQ(host->Open(), 0);
    }
    void TearDown() override {
        if (host && host->IsOpen()) {
            EXPECT_EQ(host->Close(), 0);
        }
        if (host) {
            EXPECT_EQ(host->LiveAllocations(), 0u);
            EXPECT_EQ(host->Violations(), std::vector<std::string>{});
        }
        host.reset();
    }

    // Polls the driver until the condition holds or the attempts run out.
    bool PollUntil(const std::function<bool()>& done, int attempts = 4000) {
        for (int i = 0; i < attempts; ++i) {
            host->Poll();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    int WaitForJobNamed(const std::string& title) {
        for (int i = 0; i < 600; ++i) {
            host->Poll();
            std::vector<int> ids = zvcups::JobIds(facts.PrintQueue());
            for (auto it = ids.rbegin(); it != ids.rend(); ++it)
                if (zvcups::JobAttributes(*it)["job-name"] == title) return *it;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    zvtest::TempHome home;
    zvtest::TempDir tmpDir;
    std::unique_ptr<zvtest::ScopedEnv> tmp;
    zvcups::Facts facts;
    std::unique_ptr<zvcups::ScopedServer> server;
    std::unique_ptr<TestHost> host;
};

TEST_F(IcaSession, HandshakePingAndPrintArrivingInPackets) {
    host->Deliver("ZAREL04", kPing, 5);
    host->Poll();
    EXPECT_EQ(host->Stream(kControl), kPong);

    host->Deliver("ZAREL04", zvclienttest::VersionBlock(5, 0, 0, 0), 7);
    host->Poll();
    EXPECT_EQ(host->Stream(kControl), Join({kPong, kVersionReply}));

    // The job on the data channel in packets cut anywhere, a ping on the control channel
    // in two pieces between them.
    const std::string title = "zvica session " + std::to_string(getpid());
    const Bytes job = JobBytes(zvcups::ChoosePrintQueue(facts), title, 2);
    static const size_t cuts[] = {3, 16, 1, 60001, 9, 4096, 27, 12345, 65535};
    size_t at = 0;
    for (size_t i = 0; at < job.size(); ++i) {
        const size_t n = std::min(cuts[i % 9], job.size() - at);
        host->Deliver("ZARELD4", Bytes(job.begin() + at, job.begin() + at + n));
        at += n;
        if (i == 2) host->Deliver("ZAREL04", Bytes(kPing.begin(), kPing.begin() + 10));
        if (i == 5) host->Deliver("ZAREL04", Bytes(kPing.begin() + 10, kPing.end()));
    }
    EXPECT_TRUE(PollUntil([&] { return host->Stream(kControl).size() == 2 * 16 + 36; }));

    const int id = WaitForJobNamed(title);
    ASSERT_GT(id, 0) << "no CUPS job named " << title;
    EXPECT_EQ(zvcups::WaitForJob(id, 60000), zvcups::kCompleted);
    zvcups::PdfFacts sent = zvcups::PdfInfo(facts.SpooledDocument(id));
    EXPECT_EQ(sent.pages, 2) << sent.error;

    EXPECT_TRUE(PollUntil([&] { return !host->Stream(kData).empty(); }));
    for (int i = 0; i < 20; ++i) {
        host->Poll();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(host->Stream(kData), kEcho);
    EXPECT_EQ(host->Stream(kControl), Join({kPong, kVersionReply, kPong}));
}

TEST_F(IcaSession, CloseWhileAJobIsInThePlugin) {
    host->Deliver("ZAREL04", zvclienttest::VersionBlock(5, 0, 0, 0));
    const std::string title = "zvica close " + std::to_string(getpid());
    const Bytes job = JobBytes(zvcups::ChoosePrintQueue(facts), title, 3);
    host->Deliver("ZARELD4", job, 65535);
    host->Poll();
    // The plug-in's threads stop inside the close, before the channels go.
    EXPECT_EQ(host->Close(), 0);
    EXPECT_EQ(host->Poll(), ICA_STATUS_NO_DATA);
}

// The session closes in the middle of a job: no end document will come. The close, on the
// Citrix client's thread, destroys the client plug-in object within seconds (its stop wait for
// the job was 300 s) and the job is cancelled at the scheduler.
TEST_F(IcaSession, CloseInTheMiddleOfAJobCancelsIt) {
    host->Deliver("ZAREL04", zvclienttest::VersionBlock(5, 0, 0, 0));
    const std::string title = "zvica cut " + std::to_string(getpid());
    const std::string queue = zvcups::ChoosePrintQueue(facts);
    zvclienttest::StartDocSpec start;
    start.document = std::u16string(title.begin(), title.end());
    start.queue = queue;
    const Bytes doc = zvserver::PhotoDocument(queue, title, 3, 200, 150, 5);
    host->Deliver("ZARELD4", Join(zvserver::UnfinishedJobBlocks(start, doc, doc.size() / 2)), 65535);
    const int job = WaitForJobNamed(title);
    ASSERT_GT(job, 0) << "no CUPS job named " << title;
    EXPECT_EQ(zvcups::WaitForJob(job, 0), 0) << "the CUPS job is still open";

    const auto bound = 30s;
    auto closed = std::async(std::launch::async, [h = host.get()] { return h->Close(); });
    if (closed.wait_for(bound) != std::future_status::ready) {
        // The close is stuck in the plug-in; everything it uses is left behind.
        (void)host.release();
        new std::future<int>(std::move(closed));
        FAIL() << "the close is still running after " << std::chrono::milliseconds(bound).count() << " ms";
    }
    EXPECT_EQ(closed.get(), 0);
    EXPECT_EQ(zvcups::WaitForJob(job, 10000), zvcups::kCanceled);
    for (const std::string& name : zvtest::ListDir(tmpDir.path()))
        EXPECT_NE(name.rfind("tst-", 0), 0u) << name << ": the job's temporary file is not removed";
    EXPECT_TRUE(zvtest::HeldFiles(0, tmpDir.path(), "tst-").empty()) << "the job's temporary file is still held open";
}

// The session closes with most of a long job of large photos received and not yet rendered, its
// end document not come. The job is given up at its next rune instead of being rendered to the
// end of its data: the close returns within about a second whatever the backlog, and the job is
// cancelled at the scheduler with its temporary file removed.
TEST_F(IcaSession, CloseWithABacklogOfPagesGivesTheJobUpAtOnce) {
    host->Deliver("ZAREL04", zvclienttest::VersionBlock(5, 0, 0, 0));
    const std::string title = "zvica backlog " + std::to_string(getpid());
    const std::string queue = zvcups::ChoosePrintQueue(facts);
    zvclienttest::StartDocSpec start;
    start.document = std::u16string(title.begin(), title.end());
    start.queue = queue;
    const Bytes doc = zvserver::PhotoDocument(queue, title, zvclienttest::kBacklogPages, zvclienttest::kBacklogWidth,
                                              zvclienttest::kBacklogHeight, 5);
    const size_t sent = doc.size() / 1000 * zvclienttest::kBacklogSentPerMille;
    host->Deliver("ZARELD4", Join(zvserver::UnfinishedJobBlocks(start, doc, sent)), 65535);
    const int job = WaitForJobNamed(title);
    ASSERT_GT(job, 0) << "no CUPS job named " << title;
    EXPECT_EQ(zvcups::WaitForJob(job, 0), 0) << "the CUPS job is still open";

    const auto guard = 240s;  // rendering the whole backlog first ends well within it
    const auto begin = std::chrono::steady_clock::now();
    auto closed = std::async(std::launch::async, [h = host.get()] { return h->Close(); });
    if (closed.wait_for(guard) != std::future_status::ready) {
        (void)host.release();
        new std::future<int>(std::move(closed));
        FAIL() << "the close is still running after " << std::chrono::milliseconds(guard).count() << " ms";
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("the close with a backlog of %d pages took %lld ms\n", zvclienttest::kBacklogPages,
                static_cast<long long>(elapsed.count()));
    EXPECT_EQ(closed.get(), 0);
    EXPECT_LE(elapsed, zvclienttest::GiveUpBound());
    EXPECT_EQ(zvcups::WaitForJob(job, 10000), zvcups::kCanceled);
    for (const std::string& name : zvtest::ListDir(tmpDir.path()))
        EXPECT_NE(name.rfind("tst-", 0), 0u) << name << ": the job's temporary file is not removed";
    EXPECT_TRUE(zvtest::HeldFiles(0, tmpDir.path(), "tst-").empty()) << "the job's temporary file is still held open";
}

}  // namespace
