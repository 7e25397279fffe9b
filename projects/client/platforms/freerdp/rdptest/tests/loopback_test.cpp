// The built add-in in a real RDP connection: a FreeRDP 2 server on 127.0.0.1 opens the dynamic
// channels "ZV4" and "ZV4D" and plays the server's side; a headless FreeRDP 2 client loads the
// add-in through its add-in provider. Everything the server checks arrived over the real
// channels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qmfwriter/qmfwriter.h"
#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"
#include "zvrdp/loopback.h"
#include "zvserverside/ServerBlocks.h"
#include "zvtest/signed_plugin.h"
#include "zvtest/zvtest.h"

namespace {

using namespace std::chrono_literals;
using zvrdp::Bytes;

// Blocks as they travel, written out byte by byte.
const Bytes kPing = {0x4B, 0x55, 0x5A, 0x4F, 0x10, 0x91, 0x11, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
const Bytes kPong = {0x4B, 0x55, 0x5A, 0x4F, 0x11, 0x91, 0x11, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
const Bytes kEcho = {0x4B, 0x55, 0x5A, 0x4F, 0x50, 0x95, 0x55, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
const Bytes kPluginLoad = {0x4B, 0x55, 0x5A, 0x4F, 0xEA, 0x1D, 0x37, 0x13, 0, 0, 0, 0, 0x10, 0, 0, 0};
// The server's full version 7.9.0.100 (64-bit Windows).
const Bytes kServerPluginVersion = {0x4B, 0x55, 0x5A, 0x4F, 0x68, 0x09, 0x37, 0x13, 0, 0, 0, 0, 0x30, 0, 0, 0,
                                    0x07, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0,
                                    0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
// The answer once the plug-in registered for 7.9.0.100 is loaded: that version, 64-bit Apple.
const Bytes kClientPluginVersion = {0x4B, 0x55, 0x5A, 0x4F, 0x68, 0x09, 0x37, 0x13, 0, 0, 0, 0, 0x30, 0, 0, 0,
                                    0x07, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0,
                                    0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
const char* const kPluginName = "libZVClientPlugin.dylib";
// The version reply to a server 7.9.0.100: the client's 7.10.1.21429, flags 3.
const Bytes kVersionReply = {0x4B, 0x55, 0x5A, 0x4F, 0x69, 0x09, 0x80, 0x96, 0,    0,    0,    0,
                             0x24, 0,    0,    0,    0x69, 0x69, 0x07, 0,    0,    0,    0x0A, 0,
                             0,    0,    0x01, 0,    0,    0,    0xB5, 0x53, 0,    0,    0x03, 0};

std::vector<zvrdp::Block> On(const zvrdp::ServerReport& r, const std::string& channel) {
    std::vector<zvrdp::Block> out;
    for (const auto& b : r.blocks)
        if (b.channel == channel) out.push_back(b);
    return out;
}

size_t Count(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// How often the add-in logged the event ("OnOpen", "OnClose") for the channel.
size_t Logged(const std::string& log, const std::string& event, const std::string& channel) {
    return Count(log, event + ": \\d+ \\[" + channel + "\\]");
}

void ExpectClosedBothChannels(const std::string& log) {
    for (const char* channel : {"ZV4", "ZV4D"}) EXPECT_GT(Logged(log, "OnClose", channel), 0u) << channel;
}

void ExpectAllStepsDone(const zvrdp::ServerReport& r, size_t steps) {
    EXPECT_EQ(r.stepsDone, steps) << r.error;
    EXPECT_TRUE(r.clientGone) << r.error;
}

// The control channel carried exactly these blocks back, in order.
void ExpectControlReplies(const zvrdp::ServerReport& r, const std::vector<Bytes>& expected) {
    const auto control = On(r, zvrdp::kControlChannel);
    ASSERT_EQ(control.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(control[i].bytes, expected[i]) << "reply " << i;
}

// The data channel carried one block back: the echo that ends a job.
void ExpectEchoed(const zvrdp::ServerReport& r) {
    const auto data = On(r, zvrdp::kDataChannel);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, kEcho);
}

zvrdp::Step VersionStep(qlib_dword a, qlib_dword b, qlib_dword c, qlib_dword d) {
    return {zvrdp::kControlChannel, {zvserver::VersionBlock(a, b, c, d)}, ZVV4_BLOCK_TYPE_VERSION, "", "version"};
}

// Version 7.9.0.100, the server's plug-in version, then the plug-in load and a ping; more
// steps follow.
std::vector<zvrdp::Step> PluginLoadedThen(std::vector<zvrdp::Step> more) {
    std::vector<zvrdp::Step> steps = {
        VersionStep(7, 9, 0, 100),
        {zvrdp::kControlChannel, {kServerPluginVersion}, ZVV4_BLOCK_TYPE_PLUGIN_VERSION_INFO, "", "plug-in version"},
        {zvrdp::kControlChannel, {kPluginLoad, kPing}, ZVV4_BLOCK_TYPE_PONG, "", "load and ping"},
    };
    for (zvrdp::Step& s : more) steps.push_back(std::move(s));
    return steps;
}

std::string AddinLog(const std::string& home) {
    const std::string folder = zvclienttest::LogFolder(home);
    std::string text;
    for (const std::string& name : zvtest::ListDir(folder))
        if (name.rfind("zvfreerdp", 0) == 0) text += zvtest::ReadFile(folder + "/" + name);
    return text;
}

// The messages of the client plug-in's log files, in order.
std::vector<std::string> PluginLogMessages(const std::string& home) {
    const std::string folder = zvclienttest::LogFolder(home);
    std::vector<std::string> lines;
    for (const std::string& name : zvtest::ListDir(folder))
        if (name.rfind("zvclient", 0) == 0)
            for (const std::string& l : zvclienttest::LogMessages(folder + "/" + name)) lines.push_back(l);
    return lines;
}

// FreeRDP closes the open channels, then terminates the add-in: the channel client goes
// first, then both channel objects.
void ExpectTerminationOrder(const std::string& log) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("OnClose: \\d+ \\[ZV4D\\]")));
    const size_t closed = static_cast<size_t>(m.position(0));
    const size_t client = log.find("Destroying zvclient", closed);
    ASSERT_NE(client, std::string::npos);
    const size_t first = log.find("Destroying virtual channel object", client);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Destroying virtual channel object", first + 1), std::string::npos);
}

class RdpLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zvrdp::MakeCertificate(certs.path(), &error)) << error;
        zvclienttest::WriteConfig(home.path(), "[log]\nenable = true\n");
    }

    // Runs the script against a client that connects, waits for the script, runs
    // whileConnected, then disconnects; returns the server's report.
    zvrdp::ServerReport Session(std::vector<zvrdp::Step> script, const std::function<void()>& whileConnected = {}) {
        zvrdp::Server server;
        std::string error;
        EXPECT_TRUE(server.Listen(certs.path(), &error)) << error;
        if (!error.empty()) return {};
        server.Start(std::move(script), 30s);
        {
            zvrdp::Client client(ZV_ADDIN_LIBRARY);
            EXPECT_TRUE(client.Connect(server.Port(), 30s, &error)) << error;
            EXPECT_TRUE(server.WaitForScript(25s));
            if (whileConnected) whileConnected();
            client.Disconnect();
        }
        return server.Finish(10s);
    }

    zvtest::TempHome home;
    zvtest::TempDir certs;
};

TEST_F(RdpLoopback, VersionAndPingAnsweredOverTheRealChannels) {
    const zvrdp::ServerReport r = Session({
        VersionStep(7, 9, 0, 100),
        {zvrdp::kControlChannel, {kPing}, ZVV4_BLOCK_TYPE_PONG, "", "ping"},
    });
    EXPECT_TRUE(r.accepted);
    EXPECT_TRUE(r.channelsOpen);
    ExpectAllStepsDone(r, 2);

    ASSERT_NO_FATAL_FAILURE(ExpectControlReplies(r, {kVersionReply, kPong}));
    EXPECT_TRUE(On(r, zvrdp::kDataChannel).empty());

    // FreeRDP opened both channels for the add-in and closed them when the session ended.
    const std::string log = AddinLog(home.path());
    for (const char* what : {"OnOpen", "OnClose"})
        for (const char* channel : {"ZV4", "ZV4D"})
            EXPECT_GT(Logged(log, what, channel), 0u) << what << " " << channel;
    EXPECT_NE(log.find("VCClient::Pong => echoed"), std::string::npos);
    EXPECT_EQ(log.find("still connected, closing channel"), std::string::npos);
    ExpectTerminationOrder(log);
}

// The server's messages for one job on the data channel: start document, a document of
// pages of one photo each for the queue, end document, cut anywhere, headers included.
std::vector<Bytes> JobMessages(const std::string& queue, const std::string& title, int pages) {
    zvserver::StartDocSpec start;
    start.document = std::u16string(title.begin(), title.end());
    start.queue = queue;
    const Bytes doc = zvserver::PhotoDocument(queue, title, pages, 240, 180, 5);
    return zvserver::Cut(zvserver::Join(zvserver::JobBlocks(start, doc)), {3, 16, 1, 70001, 9, 4096, 27, 12345});
}

// A long document: a first page drawn with many small runes, then pages of one large photo
// each. Every rune is read, logged and handed on by itself, so the first page keeps the renderer
// busy while the photos arrive: a backlog builds up even where the loopback is slower than the
// renderer of photos (the sanitizer builds, whose runtime makes FreeRDP's copies slow).
Bytes BacklogDocument(const std::string& queue, const std::string& title) {
    constexpr int kDrawingRunes = 400000;
    const ZARELDEVMODE408W dm = qmfwriter::MakeDevMode(queue);
    qmfwriter::Writer w;
    w.Header(QMF_COMPRESSION_NONE);
    w.DocStart(dm, std::u16string(title.begin(), title.end()));
    w.PageStart(300, 300, 2480, 3508, dm.dm);
    for (int i = 0; i < kDrawingRunes; ++i) w.Rune(i % 2 ? RUNEID_POP : RUNEID_PUSH);
    w.PageEnd();
    for (int i = 0; i < zvclienttest::kBacklogPages; ++i)
        zvserver::PhotoPage(w, dm, zvclienttest::kBacklogWidth, zvclienttest::kBacklogHeight,
                            5 + static_cast<uint32_t>(i));
    w.DocEnd();
    w.End();
    return w.Take();
}

class RdpPrinting : public RdpLoopback {
protected:
    void SetUp() override {
        RdpLoopback::SetUp();
        std::string error;
        ASSERT_TRUE(zvcups::LoadFacts(&facts, &error)) << error;
        cups = std::make_unique<zvcups::ScopedServer>(facts);
        tmp = std::make_unique<zvtest::ScopedEnv>("TMPDIR", tmpDir.path().c_str());
        // The plug-in registered for the server's version in the user plug-in folder under HOME,
        // signed for it as a download leaves it.
        if (!zvtest::CanSignPlugins())
            ZV_SKIP("no trusted test key to sign the registered plug-in: the system plug-in folder lies outside the build tree");
        const std::string folder = home.path() + "/Library/Application Support/Quorvane/ZarelVostens/Endpoint Client/Plugins";
        zvtest::RunCommand("mkdir -p '" + folder + "'");
        std::string signError;
        ASSERT_TRUE(zvtest::SignedPluginCopy(ZV_PLUGIN_PATH, folder + "/" + kPluginName, "7.9.0.100", &signError))
            << signError;
        zvclienttest::WriteConfig(home.path(),
                                  std::string("[log]\nenable = true\n\n[plugins]\n\"7.9.0.100\" = \"") + kPluginName + "\"\n");
    }

    int WaitForJobNamed(const std::string& title) {
        for (int i = 0; i < 400; ++i) {
            const std::vector<int> ids = zvcups::JobIds(facts.PrintQueue());
            for (auto it = ids.rbegin(); it != ids.rend(); ++it)
                if (zvcups::JobAttributes(*it)["job-name"] == title) return *it;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // Waits for the job of the title, then for its end; job stays 0 when none came.
    void WaitUntilPrinted(const std::string& title, int* job, int* state) {
        *job = WaitForJobNamed(title);
        if (*job > 0) *state = zvcups::WaitForJob(*job, 20000);
    }

    static void ExpectCompleted(const std::string& title, int job, int state) {
        ASSERT_GT(job, 0) << "no CUPS job named " << title;
        EXPECT_EQ(state, zvcups::kCompleted);
    }

    zvcups::Facts facts;
    std::unique_ptr<zvcups::ScopedServer> cups;
    zvtest::TempDir tmpDir;
    std::unique_ptr<zvtest::ScopedEnv> tmp;
};

TEST_F(RdpPrinting, PluginLoadedPrintJobPrintedAndEchoedOnTheDataChannel) {
    const std::string title = "zvrdp loopback " + std::to_string(getpid());
    const int pages = 2;
    int job = 0;
    int state = 0;
    zvcups::PdfFacts pdf;
    const zvrdp::ServerReport r = Session(
        PluginLoadedThen({
            {zvrdp::kDataChannel, JobMessages(zvcups::ChoosePrintQueue(facts), title, pages), ZVV4_BLOCK_TYPE_ECHO, "",
             "print job"},
        }),
        [&] {
            // Printed while the session is still up.
            WaitUntilPrinted(title, &job, &state);
            if (job > 0) pdf = zvcups::PdfInfo(facts.SpooledDocument(job));
        });
    EXPECT_TRUE(r.channelsOpen);
    ExpectAllStepsDone(r, 4);

    ASSERT_NO_FATAL_FAILURE(ExpectControlReplies(r, {kVersionReply, kClientPluginVersion, kPong}));
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(r));

    ASSERT_NO_FATAL_FAILURE(ExpectCompleted(title, job, state));
    EXPECT_EQ(pdf.pages, pages) << pdf.error;

    const std::string log = AddinLog(home.path());
    ExpectClosedBothChannels(log);
    EXPECT_EQ(log.find("still connected, closing channel"), std::string::npos);
    ExpectTerminationOrder(log);
}

// The user ends the session while the job is still being received and printed: the add-in is
// torn down with the client plug-in's threads at work, and nothing crashes or leaks.
TEST_F(RdpPrinting, DisconnectWhilePrintingEndsCleanly) {
    const std::string title = "zvrdp cut " + std::to_string(getpid());
    int job = 0;
    const zvrdp::ServerReport r = Session(
        PluginLoadedThen({
            {zvrdp::kDataChannel, JobMessages(zvcups::ChoosePrintQueue(facts), title, 8), 0, "", "print job"},
        }),
        [&] { job = WaitForJobNamed(title); });
    ExpectAllStepsDone(r, 4);
    // The job was under way when the session ended; it does not stay open at the scheduler.
    ASSERT_GT(job, 0) << "no CUPS job named " << title;
    EXPECT_NE(zvcups::WaitForJob(job, 20000), 0);

    ExpectClosedBothChannels(AddinLog(home.path()));
}

// The server ends the connection in the middle of a job: no end document will come. The
// client side tears the add-in down within seconds (the stop wait for the job was 300 s), and
// the job is cancelled at the scheduler with its temporary file removed.
TEST_F(RdpPrinting, ServerEndingTheConnectionInTheMiddleOfAJobCancelsIt) {
    const std::string title = "zvrdp server gone " + std::to_string(getpid());
    const std::string queue = zvcups::ChoosePrintQueue(facts);
    zvserver::StartDocSpec start;
    start.document = std::u16string(title.begin(), title.end());
    start.queue = queue;
    const Bytes doc = zvserver::PhotoDocument(queue, title, 3, 240, 180, 5);
    // Cut inside the second page: the first one is rendered and the CUPS job is open.
    const Bytes sent = zvserver::Join(zvserver::UnfinishedJobBlocks(start, doc, doc.size() / 2));
    const std::vector<Bytes> half = zvserver::Cut(sent, {3, 16, 1, 70001, 9, 4096, 27, 12345});
    zvrdp::Server server;
    std::string error;
    ASSERT_TRUE(server.Listen(certs.path(), &error)) << error;
    server.Start(PluginLoadedThen({{zvrdp::kDataChannel, half, 0, "", "half a job"}}), 60s);
    auto client = std::make_unique<zvrdp::Client>(ZV_ADDIN_LIBRARY);
    ASSERT_TRUE(client->Connect(server.Port(), 60s, &error)) << error;
    ASSERT_TRUE(server.WaitForScript(25s));
    const int job = WaitForJobNamed(title);
    ASSERT_GT(job, 0) << "no CUPS job named " << title;
    EXPECT_EQ(zvcups::WaitForJob(job, 0), 0) << "the CUPS job is still open";

    const auto begin = std::chrono::steady_clock::now();
    const zvrdp::ServerReport r = server.Finish(0ms);
    const auto bound = 30s;
    if (!client->WaitUntilEnded(bound)) {
        // Its thread is stuck in the add-in's termination; it is left behind.
        (void)client.release();
        FAIL() << "the client side is still ending the session after "
               << std::chrono::milliseconds(bound).count() << " ms";
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("the client side ended %lld ms after the server\n", static_cast<long long>(elapsed.count()));
    client.reset();
    EXPECT_EQ(r.stepsDone, 4u) << r.error;
    EXPECT_FALSE(r.clientGone) << "the server ended the connection";

    EXPECT_EQ(zvcups::WaitForJob(job, 10000), zvcups::kCanceled);
    for (const std::string& name : zvtest::ListDir(tmpDir.path()))
        EXPECT_NE(name.rfind("tst-", 0), 0u) << name << ": the job's temporary file is not removed";
    EXPECT_TRUE(zvtest::HeldFiles(0, tmpDir.path(), "tst-").empty()) << "the job's temporary file is still held open";
    const std::string log = AddinLog(home.path());
    ExpectClosedBothChannels(log);
    ExpectTerminationOrder(log);
}

// The server ends the connection with most of a long job (a drawing, then large photos)
// received and not yet rendered, its end document not come (a ping after the data shows that
// the client has taken all of it in). The job is given up at its next rune instead of being rendered to the end of
// its data: the client side ends within about a second whatever the backlog, the job is
// cancelled at the scheduler and its temporary file removed.
TEST_F(RdpPrinting, ServerEndingTheConnectionWithABacklogOfPagesGivesTheJobUpAtOnce) {
    const std::string title = "zvrdp backlog " + std::to_string(getpid());
    const std::string queue = zvcups::ChoosePrintQueue(facts);
    zvserver::StartDocSpec start;
    start.document = std::u16string(title.begin(), title.end());
    start.queue = queue;
    const Bytes doc = BacklogDocument(queue, title);
    const size_t sent = doc.size() / 1000 * zvclienttest::kBacklogSentPerMille;
    const std::vector<Bytes> backlog = zvserver::Cut(zvserver::Join(zvserver::UnfinishedJobBlocks(start, doc, sent)),
                                                     {3, 16, 1, 70001, 9, 4096, 65535});
    zvrdp::Server server;
    std::string error;
    ASSERT_TRUE(server.Listen(certs.path(), &error)) << error;
    server.Start(PluginLoadedThen({{zvrdp::kDataChannel, backlog, 0, "", "most of a job"},
                                   {zvrdp::kControlChannel, {kPing}, ZVV4_BLOCK_TYPE_PONG, "", "ping after the data"}}),
                 180s);
    auto client = std::make_unique<zvrdp::Client>(ZV_ADDIN_LIBRARY);
    ASSERT_TRUE(client->Connect(server.Port(), 60s, &error)) << error;
    ASSERT_TRUE(server.WaitForScript(150s));
    const int job = WaitForJobNamed(title);
    ASSERT_GT(job, 0) << "no CUPS job named " << title;
    EXPECT_EQ(zvcups::WaitForJob(job, 0), 0) << "the CUPS job is still open";

    const auto begin = std::chrono::steady_clock::now();
    const zvrdp::ServerReport r = server.Finish(0ms);
    const auto guard = 240s;  // rendering the whole backlog first ends well within it
    if (!client->WaitUntilEnded(guard)) {
        (void)client.release();
        FAIL() << "the client side is still ending the session after "
               << std::chrono::milliseconds(guard).count() << " ms";
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("with a backlog of a drawing and %d photo pages the client side ended %lld ms after the server\n",
                zvclienttest::kBacklogPages, static_cast<long long>(elapsed.count()));
    client.reset();
    EXPECT_EQ(r.stepsDone, 5u) << r.error;
    EXPECT_FALSE(r.clientGone) << "the server ended the connection";
    EXPECT_LE(elapsed, zvclienttest::GiveUpBound());

    EXPECT_EQ(zvcups::WaitForJob(job, 10000), zvcups::kCanceled);
    for (const std::string& name : zvtest::ListDir(tmpDir.path()))
        EXPECT_NE(name.rfind("tst-", 0), 0u) << name << ": the job's temporary file is not removed";
    EXPECT_TRUE(zvtest::HeldFiles(0, tmpDir.path(), "tst-").empty()) << "the job's temporary file is still held open";
    const std::string log = AddinLog(home.path());
    ExpectClosedBothChannels(log);
    ExpectTerminationOrder(log);

    // The backlog was there when the session ended, and at most the page in hand was shown
    // after it.
    const zvclienttest::PagesShown shown =
        zvclienttest::PagesShownAround(PluginLogMessages(home.path()), "WARN: ZVClient::~ZVClient => job ");
    std::printf("pages shown: %d before the session ended, %d after\n", shown.before, shown.after);
    ASSERT_GE(shown.after, 0) << "the client object did not end the job";
    EXPECT_LT(shown.before, zvclienttest::kBacklogPages / 2) << "no backlog: the renderer kept up with the data";
    EXPECT_LE(shown.after, 1);
}

// The server closes each channel and opens it again: the add-in takes the new channel over and
// data flows on it; every open and every close reaches the add-in once.
TEST_F(RdpPrinting, ChannelsReopenedByTheServerCarryDataAgain) {
    const std::string title = "zvrdp reopened " + std::to_string(getpid());
    int job = 0;
    int state = 0;
    const zvrdp::ServerReport r = Session(
        PluginLoadedThen({
            {zvrdp::kControlChannel, {kPing}, ZVV4_BLOCK_TYPE_PONG, "", "ping on the reopened control channel", true},
            {zvrdp::kDataChannel, JobMessages(zvcups::ChoosePrintQueue(facts), title, 1), ZVV4_BLOCK_TYPE_ECHO, "",
             "job on the reopened data channel", true},
        }),
        [&] { WaitUntilPrinted(title, &job, &state); });
    ExpectAllStepsDone(r, 5);

    const auto control = On(r, zvrdp::kControlChannel);
    ASSERT_EQ(control.size(), 4u);
    EXPECT_EQ(control[2].bytes, kPong);
    EXPECT_EQ(control[3].bytes, kPong);
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(r));
    ASSERT_NO_FATAL_FAILURE(ExpectCompleted(title, job, state));

    const std::string log = AddinLog(home.path());
    for (const char* channel : {"ZV4", "ZV4D"}) {
        EXPECT_EQ(Logged(log, "OnOpen", channel), 2u) << channel;
        EXPECT_EQ(Logged(log, "OnClose", channel), 2u) << channel;
    }
    EXPECT_EQ(log.find("channel already open?"), std::string::npos);
    EXPECT_EQ(log.find("channel already closed?"), std::string::npos);
    EXPECT_EQ(log.find("is open already, refusing another"), std::string::npos);
}

// The server opens a second "ZV4" while the first is open: the add-in refuses it, and the
// first channel goes on carrying the control blocks.
TEST_F(RdpLoopback, SecondChannelOfANameRefusedFirstOneKeepsWorking) {
    zvrdp::Step twice{zvrdp::kControlChannel, {kPing}, ZVV4_BLOCK_TYPE_PONG, "", "ping after a second ZV4"};
    twice.openTwice = true;
    const zvrdp::ServerReport r = Session({VersionStep(7, 9, 0, 100), twice});
    ExpectAllStepsDone(r, 2);
    const auto control = On(r, zvrdp::kControlChannel);
    ASSERT_EQ(control.size(), 2u);
    EXPECT_EQ(control[1].bytes, kPong);

    const std::string log = AddinLog(home.path());
    EXPECT_NE(log.find("FAIL: OnNewConnection: channel ZV4 is open already, refusing another"), std::string::npos);
    EXPECT_EQ(Logged(log, "OnClose", "ZV4"), 1u);
    ExpectTerminationOrder(log);
}

// A server too old to update plug-ins: its version block loads the default plug-in from the
// system plug-in folder at once. That folder is fixed when the add-in is built, so this runs
// only in a build whose ZV_SYSTEM_PLUGIN_DIR lies in the build tree.
TEST_F(RdpPrinting, OldServerLoadsTheDefaultPluginAndPrints) {
#ifndef ZV_TEST_SYSTEM_PLUGIN_DIR
    GTEST_SKIP() << "the add-in's system plug-in folder lies outside the build tree";
#else
    // The add-in joins folder and file name without a separator.
    const std::string path = std::string(ZV_TEST_SYSTEM_PLUGIN_DIR) + kPluginName;
    zvtest::RunCommand("mkdir -p \"$(dirname '" + path + "')\" && cp '" ZV_PLUGIN_PATH "' '" + path + "'");
    // Other tests of the build find the folder empty again (they share its lock).
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{path};
    zvclienttest::WriteConfig(home.path(), "[log]\nenable = true\n");
    // The reply to a server below 7.2: 7.0.0.11111, flags 1.
    const Bytes oldServerReply = {0x4B, 0x55, 0x5A, 0x4F, 0x69, 0x09, 0x80, 0x96, 0,    0,    0,    0,
                                  0x24, 0,    0,    0,    0x69, 0x69, 0x07, 0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0x67, 0x2B, 0,    0,    0x01, 0};
    const std::string title = "zvrdp default " + std::to_string(getpid());
    int job = 0;
    int state = 0;
    const zvrdp::ServerReport r = Session(
        {
            VersionStep(5, 0, 0, 0),
            {zvrdp::kDataChannel, JobMessages(zvcups::ChoosePrintQueue(facts), title, 1), ZVV4_BLOCK_TYPE_ECHO, "",
             "print job"},
        },
        [&] { WaitUntilPrinted(title, &job, &state); });
    EXPECT_EQ(r.stepsDone, 2u) << r.error;
    ASSERT_NO_FATAL_FAILURE(ExpectControlReplies(r, {oldServerReply}));
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(r));
    ASSERT_NO_FATAL_FAILURE(ExpectCompleted(title, job, state));
#endif
}

}  // namespace
