// Queues of work: the main queue of the program and one serial background queue for file work.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zvsettings {

using Task = std::function<void()>;

class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    // Queues the task; it never runs inside this call. Safe from any thread.
    virtual void post(Task task) = 0;
};

// One background thread of the lowest priority running its tasks in the order they were queued.
class SerialQueue : public TaskQueue {
public:
    SerialQueue();
    ~SerialQueue() override;  // finishes the queued tasks, then stops
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task) override;
    // Waits until every task queued so far, and any they queue here, has run.
    void drain();
    // Finishes the queued tasks and stops the thread; later posts are dropped.
    void shutdown();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Task> m_tasks;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

// A queue run by its owner's thread: tasks wait until runPending is called.
class ManualQueue : public TaskQueue {
public:
    void post(Task task) override;
    // Runs the tasks queued before the call; returns how many ran.
    size_t runPending();
    bool empty();

private:
    std::mutex m_mutex;
    std::deque<Task> m_tasks;
};

}  // namespace zvsettings
