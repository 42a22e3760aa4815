#include "base/Memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestrin::memory {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// In a child process, whose allocator state no other test has touched since the fork: after a
// freed 8 MiB picture, how many of 32 blocks of 256 KiB got mappings of their own.
int mappedAfterALargeFree(bool fixed)
{
    if (fixed) returnLargeBuffersToTheSystem();
    const auto allocate = [](std::size_t size) {
        auto* block = static_cast<char*>(std::malloc(size));
        std::memset(block, 1, size);
        // Seen from outside, so that the compiler cannot leave the allocation out.
        __asm__ volatile("" : : "r"(block) : "memory");
        return block;
    };
    std::free(allocate(8 << 20));
    const auto before = mallinfo2().hblks;
    for (int i = 0; i < 32; ++i)
        allocate(256 << 10); // kept: the child ends right after
    return static_cast<int>(mallinfo2().hblks - before);
}

int inChild(bool fixed)
{
    const pid_t child = fork();
    if (child == 0) _exit(mappedAfterALargeFree(fixed));
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the program relies on: with glibc's own moving threshold, a freed large picture sends the
// next ones into a heap that keeps their space for good; with the fixed one they are mapped (a
// few may still fit the heap's free top).
TEST(MemoryTest, LargeBuffersAreMappedEvenAfterALargerOneWasFreed)
{
    EXPECT_EQ(inChild(false), 0) << "glibc's default, for comparison";
    EXPECT_GE(inChild(true), 28);
}

#endif

} // namespace
} // namespace kestrin::memory
