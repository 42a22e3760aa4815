#pragma once

#include "base/Dispatch.h"

namespace kestrin::window {

// Where the window's logic sends work that may block (device calls, decoding a snapshot,
// reading a picture). Answers come back with `Dispatch::main` and the sender's `Lifetime`, so
// they are dropped once the sender is gone.
class Executor
{
public:
    virtual ~Executor() = default;
    virtual void background(Priority priority, Task task) = 0;
};

// The process's worker pools.
Executor& workerPool();

} // namespace kestrin::window
