// Remote printing end to end: the built plug-in loaded with dlopen, its object made through
// CreateClient on a host that records what it is sent, and a whole print job played as the
// server sends it, onto the private CUPS scheduler's IPP Everywhere queue.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qlibPRINT_printerinfo.h"
#include "qlibPRINT_text.h"
#include "qmfwriter/qmfwriter.h"
#include "render_testutil.h"
#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"

namespace {

using namespace zvclienttest;
using namespace std::chrono_literals;

constexpr size_t kDefaultUnits = 260;  // the default-printer field of the answer, UTF-16 units

struct JobSpec {
    std::string queue;  // empty: a device mode that names no queue
    qlib::qlib_ProductVersion server{7, 10, 1, 21429};
    qlib_word compression = QMF_COMPRESSION_NONE;
    int pages = 3;
    bool logging = false;
    bool queryFirst = false;  // ask for the printers first and print on the default named
};

ZARELDEVMODE408W JobDevMode(const std::string& queue) {
    ZARELDEVMODE408W dm = qmfwriter::MakeDevMode(queue);
    dm.dm.dmFields |= DM_COPIES | DM_DUPLEX | DM_PAPERSIZE;
    dm.dm.dmCopies = 2;
    dm.dm.dmDuplex = 2;      // long edge
    dm.dm.dmPaperSize = 9;   // A4
    return dm;
}

// Pages of one photo each; the device mode asks for the job's settings.
Bytes Document(const JobSpec& spec, const std::string& title) {
    return zvserver::PhotoDocument(JobDevMode(spec.queue), title, spec.pages, 400, 300, 11, spec.compression);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zvcups::LoadFacts(&m_facts, &error)) << error;
        m_server = std::make_unique<zvcups::ScopedServer>(m_facts);
        m_tmp = std::make_unique<zvtest::ScopedEnv>("TMPDIR", m_tmpDir.path().c_str());
        m_lib = dlopen(ZV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
        m_create = reinterpret_cast<zvlib::PFN_CreateClient>(dlsym(m_lib, "CreateClient"));
        ASSERT_NE(m_create, nullptr);
    }
    void TearDown() override {
        if (m_lib) dlclose(m_lib);
    }

    std::string Title(const std::string& what) {
        static int n = 0;
        return "e2e " + what + " " + std::to_string(getpid()) + "." + std::to_string(++n);
    }

    bool Process(zvlib::IClient* client, Bytes block) {
        return client->ProcessBlock(reinterpret_cast<ZAREL_BLOCK_1*>(block.data()));
    }

    // Plays one session: version, start document, port data with pauses, end document; then
    // destroys the object as the channel client does. Returns the seconds the destruction took.
    double Session(const JobSpec& given, const std::string& title) {
        JobSpec spec = given;
        if (spec.logging) WriteConfig(m_home.path(), "[log]\nenable = true\n");
        zvlib::IClient* client = nullptr;
        EXPECT_EQ(m_create(&m_host, &client), 0);
        if (!client) return -1;
        const qlib::qlib_ProductVersion v = spec.server;
        EXPECT_TRUE(Process(client, VersionBlock(v.major, v.minor, v.build, v.revision)));
        if (spec.queryFirst) {
            EXPECT_TRUE(Process(client, zvserver::PrinterRequest()));
            spec.queue = m_defaultName = WaitForDefaultPrinter();
        }

        StartDocSpec start;
        start.document = std::u16string(title.begin(), title.end());
        start.queue = spec.queue;
        start.copies = 2;
        start.duplex = 2;
        start.paper = 9;
        // The document cut at odd offsets into raw and LZ4 port-data blocks in turn, with pauses.
        const std::vector<Bytes> blocks = zvserver::JobBlocks(start, Document(spec, title),
                                                              {1, 7, 4093, 13, 65537, 3, 100001, 8, 31, 250000});
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_TRUE(Process(client, blocks[i]));
            if (i % 3 == 2) std::this_thread::sleep_for(3ms);
        }

        // The CUPS job finishes before the object goes; the destruction must not add to it.
        if (!spec.queue.empty()) m_job = WaitForJobNamed(spec.queue, title);
        const auto began = std::chrono::steady_clock::now();
        delete client;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }

    // The answer to the printer request, up to its end block: the default printer it names
    // (and the printer described as the default names the same one).
    std::string WaitForDefaultPrinter() {
        std::vector<Sent> sends;
        auto ended = [&] {
            sends = m_host.Sends();
            return !sends.empty() && sends.back().type() == ZVV4_BLOCK_TYPE_LISTENID_END;
        };
        for (int i = 0; i < 600 && !ended(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(ended()) << "no end block after the printer request";
        std::string named, described;
        for (const Sent& s : sends) {
            if (s.type() == ZVV4_BLOCK_TYPE_PRINTER_DEFAULT && s.bytes.size() == 16 + 2 * kDefaultUnits) {
                std::vector<char16_t> field(kDefaultUnits);
                std::memcpy(field.data(), s.bytes.data() + 16, 2 * field.size());
                named = Narrow(qlibprint::WideField(field.data(), field.size()));
            }
            ZVPRINTER_INFO_408W pi;
            if (s.type() == ZVV4_BLOCK_TYPE_PRINTER_INFO && s.bytes.size() > 20 &&
                qlibprint::ReadPrinterInfo408W(s.bytes.data() + 20, s.bytes.size() - 20, &pi) && pi.dwIsDefault)
                described = Narrow(qlibprint::WideField(pi.szNativePrinterName, 260));
        }
        EXPECT_EQ(described, named);
        m_host.Clear();
        return named;
    }
    static std::string Narrow(const qlib_wstring& w) {
        std::string s;
        qlibprint::Utf16ToUtf8(w, s);
        return s;
    }

    int JobNamed(const std::string& queue, const std::string& title) {
        if (queue.empty()) return 0;
        std::vector<int> ids = zvcups::JobIds(queue);
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            if (zvcups::JobAttributes(*it)["job-name"] == title) return *it;
        return 0;
    }
    int WaitForJobNamed(const std::string& queue, const std::string& title) {
        for (int i = 0; i < 600; ++i) {
            if (int id = JobNamed(queue, title)) return id;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // The job streams' temporary files: by name, and those still held open without one.
    std::vector<std::string> TempFiles() {
        std::vector<std::string> out;
        for (const std::string& f : zvtest::ListDir(m_tmpDir.path()))
            if (f.rfind("tst-", 0) == 0) out.push_back(f);
        for (const zvtest::HeldFile& f : zvtest::HeldFiles(0, m_tmpDir.path(), "tst-"))
            if (!f.named) out.push_back(f.path + " (held open)");
        return out;
    }

    // Exactly one reply on the data channel: the 16-byte echo.
    void ExpectOneEcho() {
        int echoes = 0, data = 0;
        for (const Sent& s : m_host.Sends()) {
            if (s.channel != kData) continue;
            ++data;
            if (s.type() == ZVV4_BLOCK_TYPE_ECHO && s.bytes.size() == 16) ++echoes;
        }
        EXPECT_EQ(data, 1);
        EXPECT_EQ(echoes, 1);
    }

    void ExpectPrinted(const std::string& title, int pages) {
        ASSERT_GT(m_job, 0) << "no CUPS job named " << title;
        EXPECT_EQ(zvcups::WaitForJob(m_job, 60000), zvcups::kCompleted);
        auto attrs = zvcups::JobAttributes(m_job);
        EXPECT_EQ(attrs["job-name"], title);
        EXPECT_EQ(attrs["copies"], "2");
        EXPECT_EQ(attrs["sides"], "two-sided-long-edge");
        EXPECT_EQ(attrs["media"].rfind("iso_a4_210x297mm", 0), 0u) << attrs["media"];

        // What CUPS received from the plug-in, and what reached the printer behind it.
        rendertest::PdfFacts sent = rendertest::PdfInfo(m_facts.SpooledDocument(m_job));
        EXPECT_EQ(sent.pages, pages);
        for (const std::string& size : sent.sizes) EXPECT_EQ(size.rfind("595", 0), 0u) << size;
        std::vector<std::string> docs;
        for (int i = 0; i < 400 && docs.empty(); ++i) {
            docs = m_facts.IppDocuments(title);
            if (docs.empty()) std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(docs.size(), 1u);
        EXPECT_EQ(zvtest::ReadFile(docs[0]).rfind("%PDF", 0), 0u);
        std::string qpdf;
        EXPECT_TRUE(rendertest::QpdfCheck(docs[0], &qpdf)) << qpdf;
        EXPECT_GE(rendertest::PdfInfo(docs[0]).pages, pages);
    }

    zvtest::TempHome m_home;
    zvtest::TempDir m_tmpDir;
    std::unique_ptr<zvtest::ScopedEnv> m_tmp;
    zvcups::Facts m_facts;
    std::unique_ptr<zvcups::ScopedServer> m_server;
    RecordingHost m_host;
    void* m_lib = nullptr;
    zvlib::PFN_CreateClient m_create = nullptr;
    int m_job = 0;
    std::string m_defaultName;
};

TEST_F(EndToEnd, ADocumentSentInPiecesPrintsOnTheIppEverywhereQueue) {
    if (m_facts.IppQueue().empty()) ZV_SKIP("no IPP Everywhere queue: " + m_facts.IppAbsent());
    const std::string title = Title("print");
    JobSpec spec;
    spec.queue = m_facts.IppQueue();
    const double destroy = Session(spec, title);
    ExpectOneEcho();
    ExpectPrinted(title, spec.pages);
    EXPECT_LT(destroy, 20.0) << "destroying the client waits for nothing once the job is done";
    EXPECT_TRUE(TempFiles().empty());
}

// The server asks for the printers first: the reply names the scheduler's default queue (the
// PPD queue, not the IPP Everywhere one), and the document sent for it prints there.
TEST_F(EndToEnd, ThePrinterRequestNamesTheDefaultQueueAndTheDocumentPrintsOnIt) {
    const std::string title = Title("query");
    JobSpec spec;
    spec.queryFirst = true;
    spec.pages = 2;
    const double destroy = Session(spec, title);
    EXPECT_EQ(m_defaultName, m_facts.Get("DEFAULT_QUEUE"));
    EXPECT_EQ(m_defaultName, m_facts.PpdQueue());
    ExpectOneEcho();
    ASSERT_GT(m_job, 0) << "no CUPS job named " << title << " on " << m_defaultName;
    EXPECT_EQ(zvcups::WaitForJob(m_job, 60000), zvcups::kCompleted);
    auto attrs = zvcups::JobAttributes(m_job);
    EXPECT_EQ(attrs["job-name"], title);
    EXPECT_NE(attrs["job-printer-uri"].find("/printers/" + m_defaultName), std::string::npos)
        << attrs["job-printer-uri"];
    EXPECT_EQ(attrs["copies"], "2");
    EXPECT_EQ(JobNamed(m_facts.IppQueue(), title), 0);
    rendertest::PdfFacts sent = rendertest::PdfInfo(m_facts.SpooledDocument(m_job));
    EXPECT_EQ(sent.pages, spec.pages);
    EXPECT_LT(destroy, 20.0);
    EXPECT_TRUE(TempFiles().empty());
}

// What reached the printer is checked on ippeveprinter's kept documents.
TEST_F(EndToEnd, AnOldServerVersionWithACompressedBodyPrintsThroughTheLegacyStream) {
    if (m_facts.IppQueue().empty()) ZV_SKIP("no IPP Everywhere queue: " + m_facts.IppAbsent());
    const std::string title = Title("legacy");
    JobSpec spec;
    spec.queue = m_facts.IppQueue();
    spec.server = {4, 7, 6, 0};
    spec.compression = QMF_COMPRESSION_ZLIB;
    spec.pages = 2;
    const double destroy = Session(spec, title);
    ExpectOneEcho();
    ExpectPrinted(title, spec.pages);
    EXPECT_LT(destroy, 20.0);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(EndToEnd, ADeviceModeNamingNoQueueMakesNoJobButIsStillEchoed) {
    const std::string title = Title("noqueue");
    JobSpec spec;
    spec.pages = 1;
    const double destroy = Session(spec, title);
    ExpectOneEcho();
    EXPECT_EQ(JobNamed(m_facts.IppQueue(), title), 0);
    EXPECT_EQ(JobNamed(m_facts.PpdQueue(), title), 0);
    // The render thread ended on its own: no stop wait.
    EXPECT_LT(destroy, 20.0);
    EXPECT_TRUE(TempFiles().empty());
}

// The job's temporary file cannot grow (the file-size limit stands for a full disk): the job
// is cancelled on the printer instead of printing a document with a hole.
TEST_F(EndToEnd, AJobStreamThatCannotBeWrittenCancelsThePrinterJob) {
    const std::string title = Title("diskfull");
    JobSpec spec;
    spec.queue = zvcups::ChoosePrintQueue(m_facts);
    spec.pages = 4;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 200000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const double destroy = Session(spec, title);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    ExpectOneEcho();
    ASSERT_GT(m_job, 0) << "the job was created before the write failed";
    const int state = zvcups::WaitForJob(m_job, 60000);
    EXPECT_TRUE(state == zvcups::kCanceled || state == zvcups::kAborted) << "job-state " << state;
    EXPECT_LT(destroy, 20.0);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(EndToEnd, WithLoggingOnTheSessionIsLogged) {
    if (m_facts.IppQueue().empty()) ZV_SKIP("no IPP Everywhere queue: " + m_facts.IppAbsent());
    const std::string title = Title("logged");
    JobSpec spec;
    spec.queue = m_facts.IppQueue();
    spec.pages = 1;
    spec.logging = true;
    Session(spec, title);
    ExpectOneEcho();
    ExpectPrinted(title, spec.pages);
    // The plug-in leaves its log document open; unloading the library closes the file.
    dlclose(m_lib);
    m_lib = nullptr;
    auto files = zvtest::ListDir(LogFolder(m_home.path()));
    ASSERT_EQ(files.size(), 1u);
    auto lines = LogMessages(LogFolder(m_home.path()) + "/" + files[0]);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("ZVClient::ProcessBlock => Received: start doc port 5"));
    EXPECT_TRUE(has("CPrintJobQMF_RenderThread => rendering..."));
    EXPECT_TRUE(has("ZVClient::~ZVClient => destruction complete"));
}

}  // namespace
