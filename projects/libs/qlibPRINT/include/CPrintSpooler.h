// The print spooler of the client plug-in: a table of jobs by id, a queue of jobs waiting to be
// started, one spooler thread that starts them in arrival order and one render thread per job.
#pragma once
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CPrintJob.h"
#include "qlibLOG.h"
#include "qlibPRINT_devmode.h"
#include "qlib_events.h"
#include "qlib_types.h"
#include "qlib_version.h"

class CQMFResourceManager;

// Kinds of job named by the spool type of a start-document record.
enum : qlib_dword {
    SPOOL_TYPE_RAW = 1,
    SPOOL_TYPE_PDF = 5,
    SPOOL_TYPE_QMF = 7,
    SPOOL_TYPE_EXPORT_BMP = 8,
    SPOOL_TYPE_PDF_MOBILE = 9,
    SPOOL_TYPE_PDF_MOBILE2 = 10,
    SPOOL_TYPE_PDF_MOBILE3 = 11,
};

// The job id that stands for no job.
constexpr qlib_dword PRINTJOB_INVALID_ID = 0xFFFFFFFFu;

class CPrintSpooler {
public:
    // An empty manager makes the spooler create its own.
    explicit CPrintSpooler(std::shared_ptr<CQMFResourceManager> resources);
    // Stops the spooler thread (waiting for the job table to empty), ends the data of every job
    // still in the table and joins every render thread.
    virtual ~CPrintSpooler();
    CPrintSpooler(const CPrintSpooler&) = delete;
    CPrintSpooler& operator=(const CPrintSpooler&) = delete;

    // Creates the events and starts the spooler thread; called once.
    void Start();

    // Creates a job of the spool type and registers it; the id, or PRINTJOB_INVALID_ID.
    qlib_dword CreateJob(qlib_dword dwSpoolType, ZARELDEVMODE408A devmode, qlib_tstr printer, qlib_tstr document,
                         qlib_tstr user, qlib_tstr server, qlib_datetime submitted,
                         qlib::qlib_ProductVersion& serverVersion, qlib_dword extra, HANDLE context);
    void QueueJobForPrinting(qlib_dword dwJobId);
    void SpoolJobData(qlib_dword dwJobId, qlib_byte* pData, qlib_dword dwLength);
    void JobSpoolingComplete(qlib_dword dwJobId);
    // The job can no longer be completed: gives it up (CPrintJob::GiveUp), so that its render
    // thread stops at the next rune and cancels its printer job. A job still in the print queue
    // leaves the queue and the table at once: it is never started.
    void GiveUpJob(qlib_dword dwJobId);
    void RemoveJob(qlib_dword dwJobId);
    // Notification hook; nothing to notify on this platform.
    void SendJobMessage(std::shared_ptr<CPrintJob> job, const bool bComplete);
    void SpoolerThread();

    // Registers a job made by the caller under its own id; false when the id is taken.
    bool InsertJob(const std::shared_ptr<CPrintJob>& job);
    // How long a stopping spooler waits for its job table to empty: checks, and the longest
    // pause between two of them (30 and 10000 ms by default). The pause ends early when the
    // table empties. Set before the spooler is destroyed.
    void SetStopWait(qlib_dword dwChecks, qlib_dword dwIntervalMs);

    size_t GetJobCount();
    // The job of that id while it is in the table, else empty.
    std::shared_ptr<CPrintJob> FindJob(qlib_dword dwJobId);
    size_t GetQueueLength();
    const std::shared_ptr<CQMFResourceManager>& GetResourceManager() const { return m_pResources; }

    // The last job id handed out, process-wide; changed only by an atomic increment.
    static QLIB_EXPORT qlib_dword m_dwLastUsedID;

private:
    struct RenderThread {
        std::thread thread;
        std::shared_ptr<bool> done;  // written under m_csThreads
    };

    void RenderThreadBody(std::shared_ptr<CPrintJob> job, std::shared_ptr<bool> done);
    bool StartRenderThread(const std::shared_ptr<CPrintJob>& job);
    // Joins render threads that have finished.
    void ReapRenderThreads();

    std::map<qlib_dword, std::shared_ptr<CPrintJob>> m_jobs;
    std::deque<std::shared_ptr<CPrintJob>> m_queue;
    std::mutex m_csSpooler;  // the spooler lock: job table, print queue, queue-ready event
    std::condition_variable m_cvTableEmpty;
    std::thread m_spoolerThread;
    qlib::qlib_event_t m_hQueueReady = nullptr;
    qlib::qlib_event_t m_hStop = nullptr;
    qlib::qlib_event_t m_hStopped = nullptr;
    std::string m_strMessagePipe;
    std::shared_ptr<CQMFResourceManager> m_pResources;
    bool m_bOwnsResources = false;

    std::mutex m_csThreads;
    std::list<RenderThread> m_renderThreads;

    qlib_dword m_dwStopChecks = 30;
    qlib_dword m_dwStopIntervalMs = 10000;
};
