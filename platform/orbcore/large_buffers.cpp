// Where large buffers come from. Message buffers of a few MiB (a large
// request put together, a half-sent one held until its connection fails)
// are freed on whichever engine thread last held them; the C library's
// allocator would keep such blocks in its per-thread arenas, and after an
// attack of large partial messages the process would stay hundreds of MiB
// larger than before it. Blocks of at least ORB_MALLOC_MMAP_THRESHOLD bytes
// (default 1 MiB) are therefore taken as mappings of their own, which go
// back to the system when freed; smaller blocks are served as before.
// Measured with three rounds of 100 connections each holding 15 MiB of a
// request against a 128 MiB ceiling: resident memory back within 1 MiB of
// idle after each round (without: 180 to 340 MiB kept).
//
// The setting is the process's: an operator's own allocator setting
// (MALLOC_MMAP_THRESHOLD_ or a glibc tunable) is left as it is, and so is
// the allocator when the setting is 0. No lock: runs once, at load.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "core_internal.h"

namespace orbcore {

namespace {
constexpr unsigned long kDefaultThreshold = 1ul << 20;
}

void large_buffers_setup()
{
    unsigned long threshold = kDefaultThreshold;
    if (const char* v = std::getenv("ORB_MALLOC_MMAP_THRESHOLD")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (*v && *end == '\0' && v[0] != '-')
            threshold = n > (32ul << 20) ? (32ul << 20) : static_cast<unsigned long>(n);
    }
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (threshold == 0 || std::getenv("MALLOC_MMAP_THRESHOLD_") ||
        (tunables && std::strstr(tunables, "mmap_threshold")))
        return;
    // A fixed threshold: the allocator no longer raises it after a mapped
    // block is freed (which would bring the next large blocks back into
    // the arenas).
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
}

}  // namespace orbcore
