/*
 * Implements a queue with its own worker thread and one pumped by its owner. Both guard their task
 * list with a mutex but run tasks outside it, so a task may post further work to its own queue.
 * The worker runs tasks one at a time in posting order and, once stopping, empties the list before
 * it ends.
 */
#include "zvsettings/TaskQueue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zvsettings {

// m_thread is declared last, so the mutex and the condition variables exist before run uses them.
SerialQueue::SerialQueue() : m_thread([this] { run(); }) {}

SerialQueue::~SerialQueue() { shutdown(); }

void SerialQueue::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void SerialQueue::drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_tasks.empty() && !m_busy; });
}

void SerialQueue::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // A thread cannot join itself, so a call from one of the tasks skips the join.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void SerialQueue::run() {
    // Lowest priority for this thread only; a refusal leaves the default.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_tasks.empty() || m_stopping; });
        if (m_tasks.empty())
            break;  // stopping, and nothing left
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_busy = true;
        lock.unlock();
        task();
        // Destroys the captures outside the lock and before the queue counts as idle, so drain
        // covers them too.
        task = nullptr;
        lock.lock();
        m_busy = false;
        if (m_tasks.empty())
            m_idle.notify_all();
    }
    m_idle.notify_all();
}

void ManualQueue::post(Task task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(task));
}

size_t ManualQueue::runPending() {
    std::deque<Task> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tasks posted while the batch runs land in m_tasks and wait for the next call.
        batch.swap(m_tasks);
    }
    for (auto& task : batch)
        task();
    return batch.size();
}

bool ManualQueue::empty() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.empty();
}

}  // namespace zvsettings
