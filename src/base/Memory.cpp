#include "base/Memory.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrin::memory {

void returnLargeBuffersToTheSystem()
{
#if defined(__GLIBC__)
    // Setting it also keeps glibc from moving it, or the trim threshold, later.
    mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
#endif
}

} // namespace kestrin::memory
