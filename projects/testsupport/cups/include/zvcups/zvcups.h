// Client side of the private CUPS scheduler that the CTest fixture "cups" starts
// (scripts/cups/start.sh). A test that names FIXTURES cups reads the fixture's facts, points
// libcups at the private scheduler and checks jobs, their attributes and their documents.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zvcups {

// What the fixture started, from its "facts.txt" (KEY=VALUE lines). Keys:
// CUPS_SERVER (localhost:PORT), CUPS_PORT, CUPS_SOCKET, ROOT, SERVER_ROOT, REQUEST_ROOT, LOG_DIR,
// HOME, TMPDIR, PPD_QUEUE, PPD_FILE, PPD_OUTPUT, IPP_QUEUE, IPP_PRINTER_URI, IPP_SPOOL_DIR,
// IPP_ABSENT, RUN_USER, MAX_COPIES (the most copies every queue takes). IPP_QUEUE is empty, and
// IPP_ABSENT says why, when the scheduler runs as a user who could not start the IPP Everywhere
// printer's DNS-SD daemon, or was asked not to.
struct Facts {
    std::map<std::string, std::string> values;

    std::string Get(const std::string& key) const;  // empty when missing
    std::string Server() const { return Get("CUPS_SERVER"); }
    std::string PpdQueue() const { return Get("PPD_QUEUE"); }
    std::string IppQueue() const { return Get("IPP_QUEUE"); }
    // Why there is no IPP Everywhere queue; empty when there is one.
    std::string IppAbsent() const { return Get("IPP_ABSENT"); }
    // The queue for a job that needs just a printer: the IPP Everywhere queue, or the PPD
    // queue when there is none.
    std::string PrintQueue() const { return IppQueue().empty() ? PpdQueue() : IppQueue(); }
    // What the PPD queue printed for a job: the fixture's backend writes each job's filtered
    // output to a file named by its job id in the folder PPD_OUTPUT, whole once the job has
    // completed.
    std::string PpdOutput(int job_id) const;
    // The document CUPS kept for a job (PreserveJobFiles): exactly what the client sent.
    std::string SpooledDocument(int job_id, int doc = 1) const;
    // Documents the IPP Everywhere printer kept for jobs of that name, oldest first.
    std::vector<std::string> IppDocuments(const std::string& job_name) const;
};

// facts.PrintQueue(); the first call in a process that gets the PPD queue says so, and why, in
// one line on standard error.
std::string ChoosePrintQueue(const Facts& facts);

// Absolute path of one of the scheduler's administration tools (lpadmin, cupsdisable, ...): the
// first on PATH, else in /usr/sbin or /sbin, where Debian puts them and a normal user's login
// PATH does not reach; the name itself when none is found.
std::string AdminTool(const std::string& name);

// Path of the facts file: $ZV_CUPS_FACTS, else the one in this build tree.
std::string FactsPath();
// Path of the facts file of the second scheduler, whose queues take at most 100 copies (the
// CTest fixture "cups_copies100"; it has no IPP Everywhere queue): $ZV_CUPS_COPIES100_FACTS,
// else the one in this build tree.
std::string Copies100FactsPath();
// Reads the facts (of the file at path, FactsPath() when empty); false (with a reason) when the
// fixture is not running.
bool LoadFacts(Facts* facts, std::string* error = nullptr, const std::string& path = std::string());

// Points this process at the private scheduler for the scope: CUPS_SERVER and the calling
// thread's libcups server (other threads read CUPS_SERVER when they first use libcups), and
// keeps the machine's own client files and DNS-SD out: CUPS_SERVERROOT is the scheduler's
// SERVER_ROOT (libcups reads client.conf and the system lpoptions there, not in /etc/cups), and
// DBUS_SYSTEM_BUS_ADDRESS names a socket nobody listens on, so libcups finds no printers on the
// network (a test that wants the fixture's DNS-SD daemon sets the facts' bus after this);
// LPDEST and PRINTER are unset. Make it before starting threads that use libcups; HOME is the
// test's own business (TempHome).
class ScopedServer {
public:
    explicit ScopedServer(const Facts& facts);
    ~ScopedServer();
    ScopedServer(const ScopedServer&) = delete;
    ScopedServer& operator=(const ScopedServer&) = delete;

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    void Set(const char* name, const char* value);  // null: unset
    std::vector<Saved> m_saved;
};

// A private scheduler of the caller's own, for a program run outside CTest's fixtures (a
// benchmark): scripts/cups/start.sh DIR ARGS, its facts loaded; stopped in the destructor.
class OwnScheduler {
public:
    OwnScheduler(const std::string& dir, const std::string& args);
    ~OwnScheduler();
    OwnScheduler(const OwnScheduler&) = delete;
    OwnScheduler& operator=(const OwnScheduler&) = delete;
    bool ok() const { return m_ok; }
    const Facts& facts() const { return m_facts; }
    std::string FactsFile() const { return m_dir + "/facts.txt"; }

private:
    std::string m_dir;
    Facts m_facts;
    bool m_ok = false;
};

// IPP job states (ipp_jstate_t values).
enum JobState { kPending = 3, kHeld = 4, kProcessing = 5, kStopped = 6, kCanceled = 7, kAborted = 8, kCompleted = 9 };

// Job attributes from Get-Job-Attributes, each as text: numbers in decimal, enums by keyword
// where IPP names them (job-state "completed", orientation-requested "portrait"), several
// values joined by ",". Empty when the job is unknown.
std::map<std::string, std::string> JobAttributes(int job_id);
// Waits until the job has ended (canceled, aborted or completed); returns its job-state, or 0
// when it has not ended within timeout_ms or is unknown.
int WaitForJob(int job_id, int timeout_ms = 30000);
// Ids of the queue's jobs in every state, ascending.
std::vector<int> JobIds(const std::string& queue);


// Checks on a PDF file with the poppler and qpdf tools.
struct PdfFacts {
    int pages = -1;  // -1: pdfinfo failed
    struct Size {
        double width, height;  // points
        std::string text;      // as pdfinfo writes it: "612 x 792"
    };
    std::vector<Size> sizes;  // one per page
    std::string error;        // the tool's output when it failed
};
PdfFacts PdfInfo(const std::string& path);
// qpdf --check passes; its output goes to *output.
bool QpdfCheck(const std::string& path, std::string* output = nullptr);

// One page rendered to RGB pixels (pdftoppm).
struct Raster {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows top-down, 3 bytes a pixel
    // Colour at (x, y) as 0xRRGGBB; -1 outside.
    long Pixel(int x, int y) const;
};
// Renders page (from 1) at dpi; false with a reason when the tool fails.
bool RenderPage(const std::string& path, int page, int dpi, Raster* out, std::string* error = nullptr);

}  // namespace zvcups
