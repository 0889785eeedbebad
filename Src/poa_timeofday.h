// The layer's clock for lifespans: calendar seconds and the milliseconds of
// the current second. It lives in its own namespace so that it never stands
// in for the C library's gettimeofday elsewhere in the process.
#ifndef ORBPOA_POA_TIMEOFDAY_H
#define ORBPOA_POA_TIMEOFDAY_H

#include <cstdint>

namespace poa_runtime {

struct timeval {
    int32_t tv_sec;   // seconds since 1970-01-01 00:00 UTC
    int32_t tv_usec;  // milliseconds of the current second, 0 to 999
};

// Fills `tp` (ignored when null); `ptr` is not used. Returns 0.
int gettimeofday(timeval* tp, void* ptr);

}  // namespace poa_runtime

#endif
