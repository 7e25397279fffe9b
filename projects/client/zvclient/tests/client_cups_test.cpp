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
};

std::vector<GoneCase> GoneCases() {
    return {
        // Cut inside the second page: the old stop wait held these for 300 s.
        {"halfSent", false, false, QMF_COMPRESSION_NONE, zvcups::kCanceled, 30s},
        {"halfSentLegacyStream", false, true, QMF_COMPRESSION_NONE, zvcups::kCanceled, 30s},
        {"halfSentZlib", false, false, QMF_COMPRESSION_ZLIB, zvcups::kCanceled, 30s},
        // Still rendering when the client goes: the stop wait lets it finish.
        {"complete", true, false, QMF_COMPRESSION_NONE, zvcups::kCompleted, 240s},
    };
}

// The job stream's temporary files in a folder.
size_t TempFiles(const std::string& folder) {
    const auto names = zvtest::ListDir(folder);
    return static_cast<size_t>(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("tst-", 0) == 0; }));
}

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
    const Bytes doc =
        zvserver::PhotoDocument(qmfwriter::MakeDevMode(queue), title, kPages, 240, 180, 11, gc.compression);
    // The first page is printed before the client goes, so the CUPS job exists and the
    // renderer is inside the document.
    const size_t half = doc.size() / 2;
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
    EXPECT_EQ(TempFiles(m_tmp->path()), 1u);
    if (gc.complete) {
        // The rest of the data and the end document; the start document of these is not sent.
        const std::vector<Bytes> rest = zvserver::JobBlocks(start, Bytes(doc.begin() + half, doc.end()));
        for (size_t i = 1; i < rest.size(); ++i) ASSERT_TRUE(Process(*client, rest[i]));
        // The rest of the document is still being rendered.
        EXPECT_EQ(client->GetSpooler()->GetJobCount(), 1u);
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

    EXPECT_EQ(zvcups::WaitForJob(job, 30000), gc.state);
    EXPECT_EQ(TempFiles(m_tmp->path()), 0u) << "the job's temporary file is removed";
    if (gc.complete) {
        const zvcups::PdfFacts pdf = zvcups::PdfInfo(m_facts.SpooledDocument(job));
        EXPECT_EQ(pdf.pages, kPages) << pdf.error;
    }

    ZVClient::EndLogDocuments();
    std::vector<std::string> lines;
    for (const std::string& f : zvtest::ListDir(LogFolder(m_home->path())))
        for (const std::string& l : LogMessages(LogFolder(m_home->path()) + "/" + f)) lines.push_back(l);
    const std::string warning = "WARN: ZVClient::~ZVClient => job " + std::to_string(id) + " (" + title +
                                ") had no end of document, ending its data";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), gc.complete ? 0 : 1);
    const bool cancelled =
        std::find(lines.begin(), lines.end(),
                  "FAIL: CQMFDocParser::Print => no whole rune before the end rune, document cancelled") != lines.end();
    EXPECT_EQ(cancelled, !gc.complete);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientGoesWhilePrinting, ::testing::Range<size_t>(0, GoneCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return GoneCases()[info.param].name; });

}  // namespace
