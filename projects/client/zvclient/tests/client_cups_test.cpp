// The client object goes while a job prints on the private CUPS scheduler, with the spooler's
// default stop wait: a job whose end of document never came is cancelled at once, a job whose
// data is complete is printed whole first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CPrintSpooler.h"
#include "ZVClient.h"
#include "qlibQMF_runes.h"
#include "qmfwriter/qmfwriter.h"
#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"

namespace {

using namespace zvclienttest;
using namespace std::chrono_literals;

constexpr int kPages = 3;

struct GoneCase {
    const char* name;
    bool complete;               // the end-document record came before the client went
    bool legacy;                 // a server below 4.7.7: the legacy job stream
    qlib_word compression;       // of the QMF document
    int state;                   // the CUPS job's end
    std::chrono::seconds bound;  // destruction ends within it
    // A backlog: most of a long document of large photos has arrived and is not yet rendered.
    // The job is given up at its next rune: it ends within GiveUpBound and shows at most the
    // page it was at.
    bool backlog = false;
    // The whole document has arrived, its end document has not.
    bool wholeData = false;
    // A new start document (of a short job, sent whole), not the client's end, gives the
    // backlog's job up.
    bool nextDocument = false;
};

std::vector<GoneCase> GoneCases() {
    return {
        // Cut inside the second page: the old stop wait held these for 300 s.
        {"halfSent", false, false, QMF_COMPRESSION_NONE, zvcups::kCanceled, 30s},
        {"halfSentLegacyStream", false, true, QMF_COMPRESSION_NONE, zvcups::kCanceled, 30s},
        {"halfSentZlib", false, false, QMF_COMPRESSION_ZLIB, zvcups::kCanceled, 30s},
        // Still rendering when the client goes: the stop wait lets it finish.
        {"complete", true, false, QMF_COMPRESSION_NONE, zvcups::kCompleted, 240s},
        // Rendering the whole backlog first ends well within 240 s.
        {"backlog", false, false, QMF_COMPRESSION_NONE, zvcups::kCanceled, 240s, true},
        {"backlogLegacyStream", false, true, QMF_COMPRESSION_NONE, zvcups::kCanceled, 240s, true},
        {"backlogWholeDataNoEndDocument", false, false, QMF_COMPRESSION_NONE, zvcups::kCanceled, 240s, true, true},
        {"backlogThenNextDocument", false, false, QMF_COMPRESSION_NONE, zvcups::kCanceled, 240s, true, false, true},
    };
}

// The messages of the log file, in order.
std::vector<std::string> LoggedLines(const std::string& home) {
    ZVClient::EndLogDocuments();
    std::vector<std::string> lines;
    for (const std::string& f : zvtest::ListDir(LogFolder(home)))
        for (const std::string& l : LogMessages(LogFolder(home) + "/" + f)) lines.push_back(l);
    return lines;
}

// The job stream's temporary files in a folder: by their names, and those this process holds
// open, which have no name any more.
size_t TempFiles(const std::string& folder) {
    const auto names = zvtest::ListDir(folder);
    return static_cast<size_t>(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("tst-", 0) == 0; }));
}
size_t HeldTempFiles(const std::string& folder) { return zvtest::HeldFiles(0, folder, "tst-").size(); }

class ClientGoesWhilePrinting : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zvcups::LoadFacts(&m_facts, &error)) << error;
        m_cups = std::make_unique<zvcups::ScopedServer>(m_facts);
        WriteConfig(m_home->path(), "[log]\nenable = true\n");
    }
    int WaitForJobNamed(const std::string& queue, const std::string& title) {
        for (int i = 0; i < 600; ++i) {
            const std::vector<int> ids = zvcups::JobIds(queue);
            for (auto it = ids.rbegin(); it != ids.rend(); ++it)
                if (zvcups::JobAttributes(*it)["job-name"] == title) return *it;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }
    static bool Process(ZVClient& client, Bytes block) {
        return client.ProcessBlock(reinterpret_cast<ZAREL_BLOCK_1*>(block.data()));
    }

    // Left behind, not destroyed, when destruction hangs: the stuck threads still use them.
    std::unique_ptr<zvtest::TempHome> m_home = std::make_unique<zvtest::TempHome>();
    std::unique_ptr<zvtest::TempDir> m_tmp = std::make_unique<zvtest::TempDir>();
    std::unique_ptr<zvtest::ScopedEnv> m_tmpEnv = std::make_unique<zvtest::ScopedEnv>("TMPDIR", m_tmp->path().c_str());
    std::unique_ptr<RecordingHost> m_host = std::make_unique<RecordingHost>();
    zvcups::Facts m_facts;
    std::unique_ptr<zvcups::ScopedServer> m_cups;
};

TEST_P(ClientGoesWhilePrinting, EndsTheJobAsItsDataStands) {
    const GoneCase gc = GoneCases()[GetParam()];
    const std::string queue = zvcups::ChoosePrintQueue(m_facts);
    const std::string title = std::string("client gone ") + gc.name + " " + std::to_string(getpid());
    StartDocSpec start;
    start.document = std::u16string(title.begin(), title.end());
    start.queue = queue;
    const int pages = gc.backlog ? kBacklogPages : kPages;
    const Bytes doc = zvserver::PhotoDocument(qmfwriter::MakeDevMode(queue), title, pages,
                                              gc.backlog ? kBacklogWidth : 240, gc.backlog ? kBacklogHeight : 180, 11,
                                              gc.compression);
    // The first page is printed before the client goes, so the CUPS job exists and the
    // renderer is inside the document.
    const size_t half = gc.wholeData ? doc.size()
                        : gc.backlog ? doc.size() / 1000 * kBacklogSentPerMille
                                     : doc.size() / 2;
    const std::vector<Bytes> first = zvserver::UnfinishedJobBlocks(start, doc, half);
    auto client = std::make_unique<ZVClient>(*m_host, nullptr);
    if (gc.legacy) {
        ASSERT_TRUE(Process(*client, VersionBlock(4, 7, 6, 0)));
    }
    for (const Bytes& b : first) ASSERT_TRUE(Process(*client, b));
    const qlib_dword id = client->GetCurrentJobId();
    const int job = WaitForJobNamed(queue, title);
    ASSERT_GT(job, 0) << "no CUPS job named " << title;
    EXPECT_EQ(zvcups::WaitForJob(job, 0), 0) << "the CUPS job is still open";
    EXPECT_EQ(HeldTempFiles(m_tmp->path()), 1u);
    EXPECT_EQ(TempFiles(m_tmp->path()), 0u) << "the open job's temporary file has no name";
    if (gc.complete) {
        // The rest of the data and the end document; the start document of these is not sent.
        const std::vector<Bytes> rest = zvserver::JobBlocks(start, Bytes(doc.begin() + half, doc.end()));
        for (size_t i = 1; i < rest.size(); ++i) ASSERT_TRUE(Process(*client, rest[i]));
        // The rest of the document is still being rendered.
        EXPECT_EQ(client->GetSpooler()->GetJobCount(), 1u);
    }
    // A short job that follows the backlog's, sent whole.
    const std::string nextTitle = title + " next";
    int nextJob = 0;
    if (gc.nextDocument) {
        StartDocSpec next = start;
        next.document = std::u16string(nextTitle.begin(), nextTitle.end());
        const Bytes nextDoc =
            zvserver::PhotoDocument(qmfwriter::MakeDevMode(queue), nextTitle, kPages, 240, 180, 13, gc.compression);
        const std::vector<Bytes> blocks = zvserver::JobBlocks(next, nextDoc);
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(Process(*client, blocks[0]));
        // Given up: the backlog's job leaves the spooler.
        while (client->GetSpooler()->FindJob(id) && std::chrono::steady_clock::now() - begin < gc.bound)
            std::this_thread::sleep_for(1ms);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        std::printf("the next start document ended the backlog's job in %lld ms\n",
                    static_cast<long long>(elapsed.count()));
        EXPECT_FALSE(client->GetSpooler()->FindJob(id)) << "the backlog's job is still in the spooler";
        EXPECT_LE(elapsed, GiveUpBound());
        for (size_t i = 1; i < blocks.size(); ++i) ASSERT_TRUE(Process(*client, blocks[i]));
        nextJob = WaitForJobNamed(queue, nextTitle);
        EXPECT_GT(nextJob, 0) << "no CUPS job named " << nextTitle;
    }

    const auto elapsed = DestroyWithin(std::move(client), gc.bound);
    if (!elapsed) {
        (void)m_home.release();
        (void)m_tmp.release();
        (void)m_tmpEnv.release();
        (void)m_host.release();
        FAIL() << "destruction still running after " << std::chrono::milliseconds(gc.bound).count() << " ms";
    }
    std::printf("destruction took %lld ms\n", static_cast<long long>(elapsed->count()));
    if (gc.backlog && !gc.nextDocument) {
        EXPECT_LE(*elapsed, GiveUpBound());
    }

    EXPECT_EQ(zvcups::WaitForJob(job, 30000), gc.state);
    EXPECT_EQ(TempFiles(m_tmp->path()), 0u) << "the job's temporary file is removed";
    EXPECT_EQ(HeldTempFiles(m_tmp->path()), 0u) << "the job's temporary file is let go";
    if (gc.complete) {
        const zvcups::PdfFacts pdf = zvcups::PdfInfo(m_facts.SpooledDocument(job));
        EXPECT_EQ(pdf.pages, kPages) << pdf.error;
    }
    if (nextJob > 0) {
        EXPECT_EQ(zvcups::WaitForJob(nextJob, 30000), zvcups::kCompleted);
        const zvcups::PdfFacts pdf = zvcups::PdfInfo(m_facts.SpooledDocument(nextJob));
        EXPECT_EQ(pdf.pages, kPages) << pdf.error;
    }

    const std::vector<std::string> lines = LoggedLines(m_home->path());
    const char* const by = gc.nextDocument ? "ZVClient::StartDoc" : "ZVClient::~ZVClient";
    const std::string warning = std::string("WARN: ") + by + " => job " + std::to_string(id) + " (" + title +
                                ") had no end of document, giving it up";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), gc.complete ? 0 : 1);
    const bool cancelled =
        std::find(lines.begin(), lines.end(),
                  "FAIL: CQMFDocParser::Print => no whole rune before the end rune, document cancelled") != lines.end();
    EXPECT_EQ(cancelled, !gc.complete);
    if (gc.backlog) {
        // The backlog was there (the renderer was behind when the job was given up), and at
        // most the page in hand was shown after it, besides the pages of the next job.
        const std::string given = std::string("WARN: ") + by + " => job " + std::to_string(id) + " (";
        const PagesShown shown = PagesShownAround(lines, given);
        ASSERT_GE(shown.after, 0) << "no line " << given;
        std::printf("pages shown: %d before the job was given up, %d after\n", shown.before, shown.after);
        EXPECT_LT(shown.before, pages / 2) << "no backlog: the renderer kept up with the data";
        EXPECT_LE(shown.after, 1 + (gc.nextDocument ? kPages : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ClientGoesWhilePrinting, ::testing::Range<size_t>(0, GoneCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return GoneCases()[info.param].name; });

}  // namespace
