#include "base/Dispatch.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <map>

namespace kestrin {

namespace {

// Tasks run at thread boundaries must not let an exception escape; one that does is a
// programming error, reported once on standard error rather than terminating the process.
void runGuarded(const Task& task)
{
    try {
        task();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrin: task failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "kestrin: task failed\n");
    }
}

class WorkerPool
{
public:
    static WorkerPool& shared()
    {
        // Never destroyed: workers may still be blocked in device calls when the process exits.
        static auto* pool = new WorkerPool(16);
        return *pool;
    }
    static WorkerPool& interactive()
    {
        static auto* pool = new WorkerPool(4);
        return *pool;
    }

    explicit WorkerPool(int maxWorkers) : m_maxWorkers(maxWorkers) {}

    void submit(Priority priority, Task task)
    {
        std::unique_lock lock(m_lock);
        (priority == Priority::utility ? m_low : m_high).push_back(std::move(task));
        // Device calls block for seconds, so grow instead of letting a slow call starve the rest.
        if (m_idle == 0 && m_workers < m_maxWorkers) {
            ++m_workers;
            std::thread([this] { work(); }).detach();
        } else {
            m_wake.notify_one();
        }
    }

private:
    const int m_maxWorkers;

    void work()
    {
        setCurrentThreadName("kestrin worker");
        std::unique_lock lock(m_lock);
        while (true) {
            ++m_idle;
            m_wake.wait(lock, [this] { return !m_high.empty() || !m_low.empty(); });
            --m_idle;
            auto& queue = m_high.empty() ? m_low : m_high;
            Task task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            runGuarded(task);
            lock.lock();
        }
    }

    std::mutex m_lock; // guards m_high, m_low, m_workers, m_idle
    std::condition_variable m_wake;
    std::deque<Task> m_high;
    std::deque<Task> m_low;
    int m_workers = 0;
    int m_idle = 0;
};

// Holds delayed tasks on one sleeping thread and hands each to the worker pool when it is due,
// so that a wait never occupies a worker.
class Timer
{
public:
    static Timer& shared()
    {
        // Never destroyed, like the pool it feeds.
        static auto* timer = new Timer();
        return *timer;
    }

    void schedule(std::chrono::steady_clock::time_point due, Priority priority, Task task)
    {
        {
            std::lock_guard lock(m_lock);
            m_due.emplace(due, Entry{priority, std::move(task)});
            if (!m_started) {
                m_started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        m_wake.notify_one();
    }

private:
    struct Entry {
        Priority priority;
        Task task;
    };

    void run()
    {
        setCurrentThreadName("kestrin timer");
        std::unique_lock lock(m_lock);
        while (true) {
            if (m_due.empty()) {
                m_wake.wait(lock, [this] { return !m_due.empty(); });
                continue;
            }
            const auto first = m_due.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                m_wake.wait_until(lock, first->first);
                continue; // an earlier task may have arrived meanwhile
            }
            Entry entry = std::move(first->second);
            m_due.erase(first);
            lock.unlock();
            WorkerPool::shared().submit(entry.priority, std::move(entry.task));
            lock.lock();
        }
    }

    std::mutex m_lock; // guards m_due, m_started
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, Entry> m_due; // equal times keep order
    bool m_started = false;
};

std::mutex g_executorLock; // guards g_mainExecutor
std::function<void(Task)> g_mainExecutor;

} // namespace

void Dispatch::main(Task task)
{
    std::function<void(Task)> executor;
    {
        std::lock_guard lock(g_executorLock);
        executor = g_mainExecutor;
    }
    if (executor) {
        executor(std::move(task));
    } else {
        RunLoop::main().post(std::move(task));
    }
}

void Dispatch::main(Lifetime::Token token, Task task)
{
    main([token = std::move(token), task = std::move(task)] {
        if (!token.expired()) task();
    });
}

void Dispatch::background(Priority priority, Task task)
{
    auto& pool =
        priority == Priority::interactive ? WorkerPool::interactive() : WorkerPool::shared();
    pool.submit(priority, std::move(task));
}

void Dispatch::backgroundAfter(std::chrono::steady_clock::duration delay, Priority priority,
                               Task task)
{
    Timer::shared().schedule(std::chrono::steady_clock::now() + delay, priority, std::move(task));
}

void Dispatch::setMainExecutor(std::function<void(Task)> executor)
{
    std::lock_guard lock(g_executorLock);
    g_mainExecutor = std::move(executor);
}

RunLoop& RunLoop::main()
{
    static auto* loop = new RunLoop();
    return *loop;
}

void RunLoop::post(Task task)
{
    {
        std::lock_guard lock(m_lock);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void RunLoop::runUntil(std::chrono::steady_clock::time_point deadline)
{
    runUntil([] { return false; }, deadline);
}

bool RunLoop::runUntil(const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        if (done()) return true;
        Task task;
        {
            std::unique_lock lock(m_lock);
            if (!m_wake.wait_until(lock, deadline, [this] { return !m_tasks.empty(); })) {
                return done();
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        runGuarded(task);
    }
}

SerialQueue::SerialQueue(std::string name) : m_name(std::move(name))
{
    m_thread = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_lock);
        m_closing = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialQueue::async(Task task)
{
    {
        std::lock_guard lock(m_lock);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void SerialQueue::run()
{
    setCurrentThreadName(m_name);
    std::unique_lock lock(m_lock);
    while (true) {
        m_wake.wait(lock, [this] { return m_closing || !m_tasks.empty(); });
        if (m_tasks.empty()) return; // closing and drained
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        runGuarded(task);
        lock.lock();
    }
}

void setCurrentThreadName(const std::string& name)
{
    std::size_t length = name.size() < 15 ? name.size() : 15;
    // Do not cut inside a multi-byte character.
    while (length > 0 && length < name.size() &&
           (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    pthread_setname_np(pthread_self(), name.substr(0, length).c_str());
}

} // namespace kestrin
