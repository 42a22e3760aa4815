/*
 * Hands each task on to the process-wide Dispatch through one shared, stateless executor, created
 * at first use.
 */
#include "window/Executor.h"

namespace kestrin::window {

namespace {

class WorkerPoolExecutor final : public Executor
{
public:
    void background(Priority priority, Task task) override
    {
        Dispatch::background(priority, std::move(task));
    }
};

} // namespace

Executor& workerPool()
{
    static WorkerPoolExecutor pool;
    return pool;
}

} // namespace kestrin::window
