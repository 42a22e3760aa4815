#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrin {

using Task = std::function<void()>;

// What an object that receives late answers on the main thread holds: while it lives, the
// answers run; once it is gone, whatever is still queued for it is dropped. Both ends are on
// the main thread, so an answer never runs into an owner in the middle of its destruction.
class Lifetime
{
public:
    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // What a task carries to another thread and back.
    using Token = std::weak_ptr<const void>;
    Token token() const { return m_alive; }
    // Ends it before the owner's destruction is over: for a destructor that still has work to
    // do which could otherwise call back into the half-destroyed owner.
    void end() { m_alive.reset(); }

    // `action` wrapped so that it does nothing once this has ended: for callbacks handed to a
    // service that calls them later (a question's answer, a timer).
    template <typename Action> auto guard(Action action) const
    {
        return [token = token(), action = std::move(action)](auto&&... arguments) {
            if (!token.expired()) action(std::forward<decltype(arguments)>(arguments)...);
        };
    }

private:
    std::shared_ptr<const void> m_alive = std::make_shared<char>();
};

// `interactive`: short actions a user stands waiting for (opening a door). They run on workers
// of their own, so that long or stuck work on the shared pool (name lookups, recording searches,
// device readings) can never hold them up.
enum class Priority { interactive, userInitiated, utility };

// Process-wide hops between threads. The main thread is whatever executor the program
// installs: the GUI a queued Qt invocation, the command line the main RunLoop (the default).
class Dispatch
{
public:
    // Runs `task` later on the main thread. Safe from any thread.
    static void main(Task task);
    // Runs `task` later on the main thread unless the owner of `token` has ended by then.
    // Safe from any thread.
    static void main(Lifetime::Token token, Task task);
    // Runs `task` on the shared worker pool; user-initiated work is taken before utility work.
    static void background(Priority priority, Task task);
    // Runs `task` on the shared worker pool once `delay` has passed. Safe from any thread.
    // The task is kept until then: capture owners weakly if they may go away meanwhile.
    static void backgroundAfter(std::chrono::steady_clock::duration delay, Priority priority,
                                Task task);
    // Installs the main-thread executor; pass an empty function to restore the RunLoop default.
    static void setMainExecutor(std::function<void(Task)> executor);
};

// A queue of tasks run in order on the thread that calls `runUntil`. The command-line modes
// use the main one as their main-thread run loop; tests may create their own.
class RunLoop
{
public:
    static RunLoop& main();

    void post(Task task);
    // Runs posted tasks until `deadline`, sleeping while there are none. Returns at the deadline
    // (tasks posted before it are run first, so events that arrive during a wait are not lost).
    void runUntil(std::chrono::steady_clock::time_point deadline);
    // Runs until `done` returns true or `deadline` passes; true when `done` was met.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_lock; // guards m_tasks
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
};

// One worker thread that runs tasks in submission order, each to its end before the next.
// The destructor lets queued tasks finish, then joins the thread.
class SerialQueue
{
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);

private:
    void run();

    std::string m_name;
    std::mutex m_lock; // guards m_tasks, m_closing
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    bool m_closing = false;
    std::thread m_thread;
};

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut
// (on a UTF-8 character boundary).
void setCurrentThreadName(const std::string& name);

} // namespace kestrin
