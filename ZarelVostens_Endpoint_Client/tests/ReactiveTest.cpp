// Observable values, bindings, content actions and the queues.
#include "zvsettings/Config.h"
#include "zvsettings/Reactive.h"
#include "zvsettings/TaskQueue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace zvsettings {
namespace {

TEST(Observable, AnnouncesOnlyChangesComparedByValue) {
    Observable<Config> config;
    std::vector<bool> seen;
    Subscription sub = config.subscribe([&](const Config& c) { seen.push_back(c.log.enable); });
    Config on;
    on.log.enable = true;
    EXPECT_FALSE(config.set(Config{})) << "an equal value is no change";
    EXPECT_TRUE(config.set(on));
    EXPECT_FALSE(config.set(on));
    EXPECT_TRUE(config.set(Config{}));
    // Four calls to set give two announcements: the first and third repeat the current value.
    // Subscribing itself announces nothing, or the list would start with an extra false.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(Observable, DroppedSubscriptionIsNotCalled) {
    Observable<int> value(0);
    int calls = 0;
    {
        Subscription sub = value.subscribe([&](const int&) { ++calls; });
        value.set(1);
    }
    // The subscription ended with its scope, so only the 1 was counted.
    value.set(2);
    EXPECT_EQ(calls, 1);
}

TEST(Observable, ObserverMayLeaveDuringAnnouncement) {
    Observable<int> value(0);
    int second = 0;
    // b is declared before a because a's callback captures it by reference; destruction runs in
    // reverse, so the callback never outlives what it refers to.
    Subscription b;
    // This observer was added first and is called first. It removes b in the middle of the
    // announcement, so the announcing loop has to notice that an observer it was about to call has
    // gone.
    Subscription a = value.subscribe([&](const int&) { b.reset(); });
    b = value.subscribe([&](const int&) { ++second; });
    value.set(1);
    EXPECT_EQ(second, 0);
}

TEST(Binding, MemberBindingWritesThroughAndWatches) {
    Observable<Config> config;
    // Each member() step narrows the binding to a part of the same Config, so a write to the flag
    // is a write to the whole observable value.
    auto enable = Binding<Config>::to(config).member(&Config::log).member(&Config::Log::enable);
    int watched = 0;
    Subscription sub = enable.watch([&] { ++watched; });
    EXPECT_FALSE(enable.get());
    enable.set(true);
    EXPECT_TRUE(config.get().log.enable);
    EXPECT_EQ(watched, 1);
    Config off;
    config.set(off);
    EXPECT_FALSE(enable.get());
    EXPECT_EQ(watched, 2);
    enable.set(false);
    EXPECT_EQ(watched, 2) << "writing the same value is no change";
}

TEST(ContentActions, AppearAndChangeActions) {
    Observable<int> value(0);
    std::vector<int> log;
    ContentActions actions;
    actions.onAppear([&] { log.push_back(-1); });
    actions.onChange<int>(value, [&](const int& v) { log.push_back(v); });
    value.set(3);
    actions.appeared();
    value.set(3);
    value.set(4);
    // The change action works before appeared() is called, and appeared() adds only its own -1.
    // The second 3 equals the current value and is not logged.
    EXPECT_EQ(log, (std::vector<int>{3, -1, 4}));
}

TEST(SerialQueue, RunsInOrderOnOneThreadAndFinishesOnShutdown) {
    std::vector<int> order;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    {
        SerialQueue queue;
        for (int i = 0; i < 50; ++i)
            queue.post([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    }  // destruction finishes the queued tasks
    // The queue's thread has finished by now, so the vectors can be read without the lock.
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(SerialQueue, DrainWaitsForTasksQueuedByTasks) {
    SerialQueue queue;
    int value = 0;
    // The inner task cannot start until the outer one ends, as one thread runs both, so value goes
    // 1 and then 2. A drain that waited only for the tasks present when it was called could return
    // with 1.
    queue.post([&] { queue.post([&] { value = 2; }); value = 1; });
    queue.drain();
    EXPECT_EQ(value, 2);
}

TEST(ManualQueue, TasksWaitForTheOwnerAndNeverRunInsidePost) {
    ManualQueue queue;
    int ran = 0;
    queue.post([&] { ++ran; queue.post([&] { ++ran; }); });
    EXPECT_EQ(ran, 0);
    // runPending runs only the tasks that were waiting when it was called and returns how many, so
    // a task that keeps reposting itself cannot trap the caller. Emptying the queue takes repeated
    // calls.
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, 1) << "a task queued by a task waits for the next turn";
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace zvsettings
