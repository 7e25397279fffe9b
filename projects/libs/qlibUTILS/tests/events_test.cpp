/*
 * Checks the event functions: manual and auto reset, single waits, wait-any and wait-all,
 * time-outs, and destruction during a wait. Cases that need one thread are rows of a table run by
 * EventTable; the others start threads and use the state and registration count inside the event
 * to know when to act. Threads are joined before their events are destroyed, except where
 * destruction during a wait is the subject. A stress test at the end counts signals across
 * competing waiters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qlib_events.h"

using namespace std::chrono_literals;
using qlib::QLIB_WAIT_INFINITE;
using qlib::QLIB_WAIT_TIMEOUT;

namespace {

constexpr int kTimeout = QLIB_WAIT_TIMEOUT;

// Reads the field under the event's own mutex and, unlike a zero wait, does not consume the signal
// of an auto-reset event.
bool StateOf(qlib::qlib_event_t e) {
    pthread_mutex_lock(&e->Mutex);
    const bool state = e->State;
    pthread_mutex_unlock(&e->Mutex);
    return state;
}

// Lets a test see that a multi wait in another thread has registered itself, which a fixed sleep
// could not guarantee.
size_t RegisteredOf(qlib::qlib_event_t e) {
    pthread_mutex_lock(&e->Mutex);
    const size_t n = e->RegisteredWaits.size();
    pthread_mutex_unlock(&e->Mutex);
    return n;
}

// Polls until pred holds or a generous limit passes.
template <class Pred>
bool Eventually(Pred pred) {
    // 1000 rounds of 5 ms make a limit of at least 5 seconds. The call after the loop gives pred
    // one last chance.
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Owns a set of events for one case.
struct Events {
    std::vector<qlib::qlib_event_t> ev;
    // Runs at the end of the test body, so threads using these events must have been joined by
    // then.
    ~Events() {
        for (auto e : ev) qlib::DestroyEvent(e);
    }
};

// ---- single-threaded cases as a table ----

enum class Op { Set, Reset, Wait, WaitAny, WaitAll, ExpectState };

struct Step {
    Op op;
    std::vector<int> events;  // indices into the case's events
    uint64_t timeout = 0;
    int result = 0;           // expected result, or expected state (1/0) for ExpectState
    int index = -1;           // expected index for multi waits
};

struct EventCase {
    const char* name;
    std::vector<std::pair<bool, bool>> events;  // manual reset, initial state
    std::vector<Step> steps;
};

// GoogleTest finds this overload and prints the case name instead of the raw bytes of the struct.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventTable : public ::testing::TestWithParam<EventCase> {};

// Creates the events of the case in order, so that a step's indices refer to their positions, then
// runs the steps one after another. Each step sees the state the previous ones left.
TEST_P(EventTable, Runs) {
    const EventCase& c = GetParam();
    Events es;
    for (auto [manual, initial] : c.events) es.ev.push_back(qlib::CreateEvent(manual, initial));
    int n = 0;
    for (const Step& s : c.steps) {
        // Adds the step number to failure messages, as the same EXPECT lines serve all rows.
        SCOPED_TRACE("step " + std::to_string(n++));
        std::vector<qlib::qlib_event_t> arr;
        for (int i : s.events) arr.push_back(es.ev[i]);
        // No row expects -7, so finding it afterwards means the wait did not write the index.
        int index = -7;
        switch (s.op) {
            case Op::Set: EXPECT_EQ(0, qlib::SetEvent(arr[0])); break;
            case Op::Reset: EXPECT_EQ(0, qlib::ResetEvent(arr[0])); break;
            case Op::Wait: EXPECT_EQ(s.result, qlib::WaitForEvent(arr[0], s.timeout)); break;
            case Op::WaitAny:
            case Op::WaitAll:
                EXPECT_EQ(s.result, qlib::WaitForMultipleEvents(arr.data(), static_cast<int>(arr.size()),
                                                                s.op == Op::WaitAll, s.timeout, index));
                EXPECT_EQ(s.index, index);
                break;
            // Looks at the state directly, so that checking an auto-reset event does not change
            // what the next step sees.
            case Op::ExpectState: EXPECT_EQ(s.result != 0, StateOf(arr[0])); break;
        }
    }
}

const bool kManual = true, kAuto = false, kOn = true, kOff = false;

// A row reads operation, event indices, time-out in milliseconds, expected result, expected index.
// {Op::WaitAny, {0, 1}, 30, kTimeout, -1} waits up to 30 ms on both events and expects a time-out
// with index -1. For wait-all a success expects index 0, while the timed-out rows expect 2 with
// neither event set and 1 with one of the two set. Steps that leave out the trailing values use
// the defaults in Step. The last argument turns the case name into the test name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventTable,
    ::testing::Values(
        EventCase{"ManualSignalledSatisfiesEveryWaitUntilReset",
                  {{kManual, kOn}},
                  {{Op::Wait, {0}, 0, 0}, {Op::Wait, {0}, 100, 0}, {Op::Wait, {0}, QLIB_WAIT_INFINITE, 0},
                   {Op::WaitAny, {0}, 0, 0, 0}, {Op::ExpectState, {0}, 0, 1}, {Op::Reset, {0}},
                   {Op::Wait, {0}, 0, kTimeout}, {Op::ExpectState, {0}, 0, 0}}},
        EventCase{"AutoSignalledTakenOnceByZeroWait",
                  {{kAuto, kOn}},
                  {{Op::Wait, {0}, 0, 0}, {Op::ExpectState, {0}, 0, 0}, {Op::Wait, {0}, 0, kTimeout}}},
        EventCase{"UnsignalledZeroWaitTimesOut", {{kAuto, kOff}}, {{Op::Wait, {0}, 0, kTimeout}}},
        EventCase{"SetThenResetLeavesNothing",
                  {{kAuto, kOff}},
                  {{Op::Set, {0}}, {Op::Reset, {0}}, {Op::Wait, {0}, 0, kTimeout}}},
        EventCase{"AutoSetTwiceIsOneSignal",
                  {{kAuto, kOff}},
                  {{Op::Set, {0}}, {Op::Set, {0}}, {Op::Wait, {0}, 0, 0}, {Op::Wait, {0}, 0, kTimeout}}},
        EventCase{"TimedWaitTimesOut", {{kAuto, kOff}}, {{Op::Wait, {0}, 30, kTimeout}}},
        EventCase{"WaitAnyOnlySecondSignalled",
                  {{kAuto, kOff}, {kAuto, kOff}},
                  {{Op::Set, {1}}, {Op::WaitAny, {0, 1}, QLIB_WAIT_INFINITE, 0, 1},
                   {Op::ExpectState, {1}, 0, 0}}},
        EventCase{"WaitAnyBothSignalledTakesFirstLeavesSecond",
                  {{kAuto, kOn}, {kAuto, kOn}},
                  {{Op::WaitAny, {0, 1}, QLIB_WAIT_INFINITE, 0, 0}, {Op::ExpectState, {0}, 0, 0},
                   {Op::ExpectState, {1}, 0, 1}}},
        EventCase{"WaitAnyManualStaysSignalled",
                  {{kAuto, kOff}, {kManual, kOn}},
                  {{Op::WaitAny, {0, 1}, 0, 0, 1}, {Op::ExpectState, {1}, 0, 1},
                   {Op::WaitAny, {0, 1}, 0, 0, 1}}},
        EventCase{"WaitAnyNoneSignalledZeroTimeout",
                  {{kAuto, kOff}, {kAuto, kOff}},
                  {{Op::WaitAny, {0, 1}, 0, kTimeout, -1}}},
        EventCase{"WaitAnyTimedOut",
                  {{kAuto, kOff}, {kManual, kOff}},
                  {{Op::WaitAny, {0, 1}, 30, kTimeout, -1}}},
        // A wait that ended leaves a registration behind; it must not swallow the next signal.
        EventCase{"ExpiredRegistrationDoesNotTakeSignal",
                  {{kAuto, kOff}, {kAuto, kOff}},
                  {{Op::WaitAny, {0, 1}, 0, kTimeout, -1}, {Op::WaitAll, {0, 1}, 10, kTimeout, 2},
                   {Op::Set, {0}}, {Op::ExpectState, {0}, 0, 1}, {Op::Wait, {0}, 0, 0},
                   {Op::Set, {1}}, {Op::ExpectState, {1}, 0, 1}}},
        EventCase{"WaitAllBothSignalledResetsBoth",
                  {{kAuto, kOff}, {kAuto, kOff}},
                  {{Op::Set, {0}}, {Op::Set, {1}}, {Op::WaitAll, {0, 1}, QLIB_WAIT_INFINITE, 0, 0},
                   {Op::ExpectState, {0}, 0, 0}, {Op::ExpectState, {1}, 0, 0}}},
        EventCase{"WaitAllOneMissingZeroTimeout",
                  {{kAuto, kOn}, {kAuto, kOff}},
                  {{Op::WaitAll, {0, 1}, 0, kTimeout, 1}}},
        EventCase{"WaitAllMixedManualAuto",
                  {{kManual, kOn}, {kAuto, kOn}},
                  {{Op::WaitAll, {0, 1}, 0, 0, 0}, {Op::ExpectState, {0}, 0, 1}, {Op::ExpectState, {1}, 0, 0}}}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// ---- threaded cases ----

TEST(Events, TimedWaitLastsAtLeastItsTimeOut) {
    Events es;
    es.ev.push_back(qlib::CreateEvent(false, false));
    // Taken before the wait begins, so the measured span covers all of it. Only the lower bound is
    // checked, since a busy machine may wake the thread late.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kTimeout, qlib::WaitForEvent(es.ev[0], 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Events, AutoResetSetOnceReleasesExactlyOneOfTwo) {
    Events es;
    es.ev.push_back(qlib::CreateEvent(false, false));
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            EXPECT_EQ(0, qlib::WaitForEvent(es.ev[0], QLIB_WAIT_INFINITE));
            ++released;
        });
    // Gives both threads time to block. A late thread does not break the test, because a signal
    // nobody has taken stays in the event.
    std::this_thread::sleep_for(30ms);
    qlib::SetEvent(es.ev[0]);
    ASSERT_TRUE(Eventually([&] { return released == 1; }));
    // Time for a second thread to get through by mistake before the count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, released.load());
    EXPECT_FALSE(StateOf(es.ev[0]));
    // Frees the remaining thread; without it the join below would never return.
    qlib::SetEvent(es.ev[0]);
    for (auto& t : threads) t.join();
    EXPECT_EQ(2, released.load());
}

TEST(Events, ManualSetReleasesEveryBlockedWaiter) {
    Events es;
    es.ev.push_back(qlib::CreateEvent(true, false));
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            EXPECT_EQ(0, qlib::WaitForEvent(es.ev[0], 0xFFFFFFFFu));
            ++released;
        });
    // Lets the threads block first, so the set has to wake all four and not merely be found by
    // them on arrival.
    std::this_thread::sleep_for(30ms);
    qlib::SetEvent(es.ev[0]);
    for (auto& t : threads) t.join();
    EXPECT_EQ(4, released.load());
    // A manual event stays set however many waiters it has released.
    EXPECT_TRUE(StateOf(es.ev[0]));
}

TEST(Events, WaitAnyWokenBySecondEventGivesItsIndex) {
    Events es;
    es.ev = {qlib::CreateEvent(false, false), qlib::CreateEvent(false, false)};
    // Plain ints are enough here: they are read after join, which orders the thread's writes
    // before the reads.
    int index = -7, result = -7;
    std::thread t([&] { result = qlib::WaitForMultipleEvents(es.ev.data(), 2, false, QLIB_WAIT_INFINITE, index); });
    // Once the second event shows a registration, the set below meets a wait that is under way.
    ASSERT_TRUE(Eventually([&] { return RegisteredOf(es.ev[1]) == 1; }));
    qlib::SetEvent(es.ev[1]);
    t.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(1, index);
    // The auto-reset signal was used up by the wait that it ended.
    EXPECT_FALSE(StateOf(es.ev[1]));
    // The stale registration on the first event does not eat its next signal.
    qlib::SetEvent(es.ev[0]);
    EXPECT_TRUE(StateOf(es.ev[0]));
}

TEST(Events, WaitAllReturnsOnlyAfterBothWereSet) {
    Events es;
    es.ev = {qlib::CreateEvent(false, false), qlib::CreateEvent(false, false)};
    std::atomic<bool> returned{false};
    int index = -7, result = -7;
    std::thread t([&] {
        result = qlib::WaitForMultipleEvents(es.ev.data(), 2, true, QLIB_WAIT_INFINITE, index);
        returned = true;
    });
    // Both registrations must exist first, so that the two signals arrive one by one during the
    // wait.
    ASSERT_TRUE(Eventually([&] { return RegisteredOf(es.ev[0]) == 1 && RegisteredOf(es.ev[1]) == 1; }));
    qlib::SetEvent(es.ev[0]);
    // With one of two events set the wait must go on; the pause gives a wrong early return time to
    // show.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    qlib::SetEvent(es.ev[1]);
    t.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, index);
    // Completing the wait takes the signal from both auto-reset events.
    EXPECT_FALSE(StateOf(es.ev[0]));
    EXPECT_FALSE(StateOf(es.ev[1]));
}

TEST(Events, RegisteredMultiWaitTakesSignalBeforeSingleWaiter) {
    Events es;
    es.ev = {qlib::CreateEvent(false, false), qlib::CreateEvent(false, false)};
    std::atomic<bool> multiDone{false}, singleDone{false};
    int index = -7;
    std::thread multi([&] {
        EXPECT_EQ(0, qlib::WaitForMultipleEvents(es.ev.data(), 2, false, QLIB_WAIT_INFINITE, index));
        multiDone = true;
    });
    // The single waiter starts only after the multi wait is registered, which fixes the order the
    // test relies on.
    ASSERT_TRUE(Eventually([&] { return RegisteredOf(es.ev[0]) == 1; }));
    std::thread single([&] {
        EXPECT_EQ(0, qlib::WaitForEvent(es.ev[0], QLIB_WAIT_INFINITE));
        singleDone = true;
    });
    // Gives the second thread time to block, so that both compete for the one signal.
    std::this_thread::sleep_for(30ms);
    qlib::SetEvent(es.ev[0]);
    multi.join();
    EXPECT_EQ(0, index);
    std::this_thread::sleep_for(50ms);
    // The multi wait took the signal, so the single waiter is still blocked and needs the second
    // set below.
    EXPECT_FALSE(singleDone.load());
    EXPECT_FALSE(StateOf(es.ev[0]));
    qlib::SetEvent(es.ev[0]);
    single.join();
    EXPECT_TRUE(singleDone.load());
}

TEST(Events, DestroyWhileWaitedOnWaitAnyEndsThroughOtherEvent) {
    // A plain array instead of Events, because the first event is destroyed in mid-test and the
    // helper would destroy it again.
    qlib::qlib_event_t ev[2] = {qlib::CreateEvent(false, false), qlib::CreateEvent(true, false)};
    int index = -7, result = -7;
    std::thread t([&] { result = qlib::WaitForMultipleEvents(ev, 2, false, QLIB_WAIT_INFINITE, index); });
    ASSERT_TRUE(Eventually([&] { return RegisteredOf(ev[1]) == 1; }));
    // The wait still has this event in its list. It must carry on with the other one, whose signal
    // then ends it with index 1.
    qlib::DestroyEvent(ev[0]);
    qlib::SetEvent(ev[1]);
    t.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(1, index);
    qlib::DestroyEvent(ev[1]);
}

TEST(Events, DestroyWhileWaitedOnWaitAllEndsByTimeOut) {
    qlib::qlib_event_t ev[2] = {qlib::CreateEvent(false, false), qlib::CreateEvent(false, false)};
    int index = -7, result = -7;
    // Wait-all can no longer complete once the first event is gone, so a finite time-out has to
    // end it. The 300 ms leave room for the destroy and the set to happen during the wait.
    std::thread t([&] { result = qlib::WaitForMultipleEvents(ev, 2, true, 300, index); });
    ASSERT_TRUE(Eventually([&] { return RegisteredOf(ev[1]) == 1; }));
    qlib::DestroyEvent(ev[0]);
    qlib::SetEvent(ev[1]);
    t.join();
    EXPECT_EQ(kTimeout, result);
    // One of the two events was still outstanding when the time ran out, as in the table row with
    // one event missing.
    EXPECT_EQ(1, index);
    qlib::DestroyEvent(ev[1]);
}

TEST(Events, DestroyAfterTimedOutMultiWaitFreesItsRegistration) {
    // Leak checking under AddressSanitizer shows a registration that outlives both sides.
    qlib::qlib_event_t ev[2] = {qlib::CreateEvent(false, false), qlib::CreateEvent(false, false)};
    EXPECT_EQ(kTimeout, qlib::WaitForMultipleEvents(ev, 2, false, 5));
    // The wait has returned, yet its registration is still attached to the event, so destroying
    // the event has to release it.
    EXPECT_EQ(1u, RegisteredOf(ev[0]));
    qlib::DestroyEvent(ev[0]);
    qlib::DestroyEvent(ev[1]);
}

// Very long and "infinite" time-outs block until the event is set; none may wrap into a past deadline.
class LongTimeOut : public ::testing::TestWithParam<uint64_t> {};

// Runs the same time-out through both kinds of wait at once, the multi wait with a single event.
TEST_P(LongTimeOut, SingleAndMultiWaitBlockUntilSet) {
    Events es;
    es.ev = {qlib::CreateEvent(false, false), qlib::CreateEvent(false, false)};
    std::atomic<int> done{0};
    int single = -7, multi = -7, index = -7;
    std::thread a([&] {
        single = qlib::WaitForEvent(es.ev[0], GetParam());
        ++done;
    });
    std::thread b([&] {
        multi = qlib::WaitForMultipleEvents(&es.ev[1], 1, false, GetParam(), index);
        ++done;
    });
    // A deadline that had wrapped into the past would have ended a wait by now, and done would not
    // be 0.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(0, done.load());
    qlib::SetEvent(es.ev[0]);
    qlib::SetEvent(es.ev[1]);
    a.join();
    b.join();
    EXPECT_EQ(0, single);
    EXPECT_EQ(0, multi);
    EXPECT_EQ(0, index);
}

// The values sit just below, at and just above the 32-bit limit, then go on to 2 to the power of
// 62 and 2 less than 2 to the power of 64. Turning the larger ones from milliseconds into
// nanoseconds would overflow 64 bits.
INSTANTIATE_TEST_SUITE_P(Values, LongTimeOut,
                         ::testing::Values(0xFFFFFFFFull, 0xFFFFFFFEull, 0x100000000ull, 1ull << 62,
                                           0xFFFFFFFFFFFFFFFEull, QLIB_WAIT_INFINITE));

// Every signal of an auto-reset event is taken by exactly one of several waiters of both kinds.
TEST(EventsStress, EverySignalTakenExactlyOnce) {
    constexpr int kSignals = 10000;
    qlib::qlib_event_t work = qlib::CreateEvent(false, false);
    qlib::qlib_event_t ack = qlib::CreateEvent(false, false);
    // Manual reset, so that one set ends both consumers that wait on it.
    qlib::qlib_event_t stop = qlib::CreateEvent(true, false);
    std::atomic<int> taken{0};
    std::atomic<bool> finished{false};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i) {
        // Consumers 0 and 2 use wait-any, 1 and 3 use short single waits, so both kinds compete
        // for the same signals.
        if (i % 2 == 0) {
            consumers.emplace_back([&] {
                // stop comes first because wait-any takes the lowest signalled index. The loop
                // runs on index 1, a work signal, and ends on index 0.
                qlib::qlib_event_t pair[2] = {stop, work};
                int index = -1;
                while (qlib::WaitForMultipleEvents(pair, 2, false, QLIB_WAIT_INFINITE, index) == 0 && index == 1) {
                    // Counted before the acknowledgement, so the producer cannot move on ahead of
                    // the count.
                    ++taken;
                    qlib::SetEvent(ack);
                }
            });
        } else {
            consumers.emplace_back([&] {
                while (!finished) {
                    // These consumers do not watch stop; the 2 ms time-out brings them back to
                    // test finished.
                    if (qlib::WaitForEvent(work, 2) == 0) {
                        ++taken;
                        qlib::SetEvent(ack);
                    }
                }
            });
        }
    }
    int acked = 0;
    for (int i = 0; i < kSignals; ++i) {
        qlib::SetEvent(work);
        // The next signal is sent only after this one is acknowledged, since two sets in a row on
        // an auto-reset event merge into one. A lost signal ends the loop after 10 seconds instead
        // of hanging the test.
        if (qlib::WaitForEvent(ack, 10000) != 0) break;
        ++acked;
    }
    // The flag ends the polling consumers and stop ends the wait-any ones; both are needed before
    // the joins.
    finished = true;
    qlib::SetEvent(stop);
    for (auto& t : consumers) t.join();
    EXPECT_EQ(kSignals, acked);
    // A higher count would mean that one signal was taken twice, a lower one that a signal was
    // lost.
    EXPECT_EQ(kSignals, taken.load());
    EXPECT_FALSE(StateOf(work));
    qlib::DestroyEvent(work);
    qlib::DestroyEvent(ack);
    qlib::DestroyEvent(stop);
}

}  // namespace
