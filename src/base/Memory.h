#pragma once

namespace kestrin::memory {

// Called first thing in main, before any other thread exists.
//
// Large buffers (decoded pictures, key frames, scaled tile pictures) come and go with every
// stream that starts and stops. glibc's allocator raises its mmap threshold, and with it the
// threshold for giving free heap back, each time such a buffer is freed; from then on they are
// carved from the heaps of the threads that use them, and the space they leave is kept: with
// tiles reconnecting after camera restarts and network cuts, the resident size grew by 6–12 MiB
// every ten minutes for as long as the program ran. Fixed thresholds give a buffer of
// kLargeBuffer bytes or more that the heap cannot hold a mapping of its own, handed back when
// freed, and return free heap beyond kLargeBuffer to the system. The bench of seventeen tiles
// shows no cost in CPU time (bench/tile-wall.py); bench/soak.py shows the memory.
void returnLargeBuffersToTheSystem();

inline constexpr int kLargeBuffer = 128 * 1024;

} // namespace kestrin::memory
