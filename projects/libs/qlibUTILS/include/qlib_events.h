// Win32-style events over POSIX threads: single waits and waits for any or all of several events.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <deque>

namespace qlib {

// Time-outs in milliseconds: 0 only tests; both values below wait without end.
constexpr uint64_t QLIB_WAIT_INFINITE = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t QLIB_WAIT_INFINITE32 = 0xFFFFFFFFull;
// Result of a wait that timed out (the value callers compare against on every platform).
constexpr int QLIB_WAIT_TIMEOUT = 60;

// One pending multi-event wait, shared by the waiting call and the events it registered with.
struct qlib_wfmo_t_ {
    pthread_mutex_t Mutex;
    pthread_cond_t CVariable;
    int RefCount;
    bool WaitAll;
    bool StillWaiting;
    int Status;  // fired index (wait-any, -1 while none) or events not yet signalled (wait-all)
};

struct qlib_wfmo_info_t_ {
    qlib_wfmo_t_* Waiter;
    int WaitIndex;
};

struct qlib_event_t_ {
    pthread_cond_t CVariable;
    pthread_mutex_t Mutex;
    bool AutoReset;
    bool State;
    std::deque<qlib_wfmo_info_t_> RegisteredWaits;
};

typedef qlib_event_t_* qlib_event_t;

qlib_event_t CreateEvent(bool manualReset = false, bool initialState = false);
int SetEvent(qlib_event_t event);
int ResetEvent(qlib_event_t event);
// 0 when signalled, QLIB_WAIT_TIMEOUT on time-out; another wait error passes through.
int WaitForEvent(qlib_event_t event, uint64_t milliseconds);
// The caller holds event->Mutex.
int UnlockedWaitForEvent(qlib_event_t event, uint64_t milliseconds);
int WaitForMultipleEvents(qlib_event_t* events, int count, bool waitAll, uint64_t milliseconds, int& index);
int WaitForMultipleEvents(qlib_event_t* events, int count, bool waitAll, uint64_t milliseconds);
int DestroyEvent(qlib_event_t event);

}  // namespace qlib
