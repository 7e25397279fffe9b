// Events over pthreads. Lock order: an event's mutex, then a waiter's mutex; a multi-event
// wait never holds its waiter's mutex while it takes an event's mutex.
#include "qlib_events.h"

#include <cerrno>
#include <ctime>
#include <limits>

namespace qlib {

namespace {

bool IsInfinite(uint64_t ms) { return ms == QLIB_WAIT_INFINITE || ms == QLIB_WAIT_INFINITE32; }

void InitCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Absolute monotonic deadline; false when it lies beyond what a timespec holds (wait without end).
bool MakeDeadline(uint64_t ms, timespec& ts) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t sec = ms / 1000;
    long nsec = static_cast<long>(ms % 1000) * 1000000L + now.tv_nsec;
    if (nsec >= 1000000000L) {
        nsec -= 1000000000L;
        ++sec;
    }
    const uint64_t room = static_cast<uint64_t>(std::numeric_limits<time_t>::max()) - static_cast<uint64_t>(now.tv_sec);
    if (sec > room) return false;
    ts.tv_sec = now.tv_sec + static_cast<time_t>(sec);
    ts.tv_nsec = nsec;
    return true;
}

int MapWaitError(int rc) { return rc == ETIMEDOUT ? QLIB_WAIT_TIMEOUT : rc; }

bool WaiterDone(const qlib_wfmo_t_* w) { return !w->StillWaiting || (w->WaitAll && w->Status <= 0); }

void FreeWaiter(qlib_wfmo_t_* w) {
    pthread_cond_destroy(&w->CVariable);
    pthread_mutex_destroy(&w->Mutex);
    delete w;
}

// Drops one registration's reference; the last reference frees the waiter. Caller holds w->Mutex,
// which this releases.
void DropReferenceAndUnlock(qlib_wfmo_t_* w) {
    const bool destroy = --w->RefCount == 0;
    pthread_mutex_unlock(&w->Mutex);
    if (destroy) FreeWaiter(w);
}

// Removes the registrations whose waiters no longer wait. Caller holds the event's mutex.
void RemoveExpiredWaits(qlib_event_t event) {
    auto& waits = event->RegisteredWaits;
    for (auto it = waits.begin(); it != waits.end();) {
        qlib_wfmo_t_* w = it->Waiter;
        pthread_mutex_lock(&w->Mutex);
        if (WaiterDone(w)) {
            it = waits.erase(it);
            DropReferenceAndUnlock(w);
        } else {
            pthread_mutex_unlock(&w->Mutex);
            ++it;
        }
    }
}

// Hands the event's signal to a registered waiter. Caller holds the event's and the waiter's mutex.
void FireWaiter(qlib_wfmo_t_* w, int index) {
    if (w->WaitAll) {
        --w->Status;
        if (w->Status <= 0) w->StillWaiting = false;
    } else {
        w->Status = index;
        w->StillWaiting = false;
    }
    // Signalled before the waiter's mutex is released: the waiter cannot free itself meanwhile.
    pthread_cond_signal(&w->CVariable);
}

}  // namespace

qlib_event_t CreateEvent(bool manualReset, bool initialState) {
    qlib_event_t event = new qlib_event_t_;
    InitCond(&event->CVariable);
    pthread_mutex_init(&event->Mutex, nullptr);
    event->AutoReset = !manualReset;
    event->State = false;
    if (initialState) SetEvent(event);
    return event;
}

int SetEvent(qlib_event_t event) {
    pthread_mutex_lock(&event->Mutex);
    event->State = true;
    auto& waits = event->RegisteredWaits;
    if (event->AutoReset) {
        while (!waits.empty()) {
            const qlib_wfmo_info_t_ info = waits.front();
            waits.pop_front();
            qlib_wfmo_t_* w = info.Waiter;
            pthread_mutex_lock(&w->Mutex);
            if (WaiterDone(w)) {
                DropReferenceAndUnlock(w);
                continue;
            }
            event->State = false;
            FireWaiter(w, info.WaitIndex);
            DropReferenceAndUnlock(w);
            pthread_mutex_unlock(&event->Mutex);
            return 0;
        }
        pthread_cond_signal(&event->CVariable);
    } else {
        while (!waits.empty()) {
            const qlib_wfmo_info_t_ info = waits.front();
            waits.pop_front();
            qlib_wfmo_t_* w = info.Waiter;
            pthread_mutex_lock(&w->Mutex);
            if (!WaiterDone(w)) FireWaiter(w, info.WaitIndex);
            DropReferenceAndUnlock(w);
        }
        pthread_cond_broadcast(&event->CVariable);
    }
    pthread_mutex_unlock(&event->Mutex);
    return 0;
}

int ResetEvent(qlib_event_t event) {
    pthread_mutex_lock(&event->Mutex);
    event->State = false;
    pthread_mutex_unlock(&event->Mutex);
    return 0;
}

int WaitForEvent(qlib_event_t event, uint64_t milliseconds) {
    if (milliseconds == 0) {
        if (pthread_mutex_trylock(&event->Mutex) != 0) return QLIB_WAIT_TIMEOUT;
    } else {
        pthread_mutex_lock(&event->Mutex);
    }
    const int result = UnlockedWaitForEvent(event, milliseconds);
    pthread_mutex_unlock(&event->Mutex);
    return result;
}

int UnlockedWaitForEvent(qlib_event_t event, uint64_t milliseconds) {
    if (!event->State) {
        if (milliseconds == 0) return QLIB_WAIT_TIMEOUT;
        timespec deadline{};
        const bool timed = !IsInfinite(milliseconds) && MakeDeadline(milliseconds, deadline);
        int rc = 0;
        while (!event->State) {
            rc = timed ? pthread_cond_timedwait(&event->CVariable, &event->Mutex, &deadline)
                       : pthread_cond_wait(&event->CVariable, &event->Mutex);
            if (rc != 0) break;
        }
        // A signal that arrived together with the deadline is still taken.
        if (!event->State) return MapWaitError(rc);
    }
    if (event->AutoReset) event->State = false;
    return 0;
}

int WaitForMultipleEvents(qlib_event_t* events, int count, bool waitAll, uint64_t milliseconds, int& index) {
    qlib_wfmo_t_* w = new qlib_wfmo_t_;
    pthread_mutex_init(&w->Mutex, nullptr);
    InitCond(&w->CVariable);
    w->RefCount = 1;
    w->WaitAll = waitAll;
    w->StillWaiting = true;
    w->Status = waitAll ? count : -1;
    index = -1;

    for (int i = 0; i < count; ++i) {
        qlib_event_t event = events[i];
        pthread_mutex_lock(&event->Mutex);
        RemoveExpiredWaits(event);
        pthread_mutex_lock(&w->Mutex);
        // An earlier registration may already have ended the wait.
        if (!WaiterDone(w)) {
            if (UnlockedWaitForEvent(event, 0) == 0) {
                if (waitAll) {
                    if (--w->Status <= 0) w->StillWaiting = false;
                } else {
                    w->Status = i;
                    w->StillWaiting = false;
                }
            } else {
                event->RegisteredWaits.push_back(qlib_wfmo_info_t_{w, i});
                ++w->RefCount;
            }
        }
        const bool done = WaiterDone(w);
        pthread_mutex_unlock(&w->Mutex);
        pthread_mutex_unlock(&event->Mutex);
        if (done) break;
    }

    pthread_mutex_lock(&w->Mutex);
    int result = 0;
    if (!WaiterDone(w)) {
        if (milliseconds == 0) {
            result = QLIB_WAIT_TIMEOUT;
        } else {
            timespec deadline{};
            const bool timed = !IsInfinite(milliseconds) && MakeDeadline(milliseconds, deadline);
            int rc = 0;
            while (!WaiterDone(w)) {
                rc = timed ? pthread_cond_timedwait(&w->CVariable, &w->Mutex, &deadline)
                           : pthread_cond_wait(&w->CVariable, &w->Mutex);
                if (rc != 0) break;
            }
            // A signal handed over at the deadline was consumed for this wait: report it.
            if (!WaiterDone(w)) result = MapWaitError(rc);
        }
    }
    index = w->Status;
    w->StillWaiting = false;
    DropReferenceAndUnlock(w);
    return result;
}

int WaitForMultipleEvents(qlib_event_t* events, int count, bool waitAll, uint64_t milliseconds) {
    int index = -1;
    return WaitForMultipleEvents(events, count, waitAll, milliseconds, index);
}

int DestroyEvent(qlib_event_t event) {
    pthread_mutex_lock(&event->Mutex);
    // Every registration goes, live ones too: such a wait is no longer woken by this event, and
    // its waiter is freed by whoever drops the last reference.
    while (!event->RegisteredWaits.empty()) {
        qlib_wfmo_t_* w = event->RegisteredWaits.front().Waiter;
        event->RegisteredWaits.pop_front();
        pthread_mutex_lock(&w->Mutex);
        DropReferenceAndUnlock(w);
    }
    pthread_mutex_unlock(&event->Mutex);
    pthread_cond_destroy(&event->CVariable);
    pthread_mutex_destroy(&event->Mutex);
    delete event;
    return 0;
}

}  // namespace qlib
