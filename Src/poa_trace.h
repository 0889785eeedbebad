// Tracing of the POA layer: every line goes through the core's trace facility
// at level 1, and only while the core's logging switch is on.
#ifndef ORBPOA_POA_TRACE_H
#define ORBPOA_POA_TRACE_H

#include "orbcore.h"

#define POA_TRACE(...)                                  \
    do {                                                \
        if (WZ_sys_params.logging)                      \
            WZ_trace_select(1, __VA_ARGS__);            \
    } while (0)

// The same where a function on the request path read the switch once, on
// entry, into `tracing`: its lines are then written for the whole call or
// not at all, and each costs no read of the switch.
#define POA_TRACE_IF(tracing, ...)                      \
    do {                                                \
        if (tracing)                                    \
            WZ_trace_select(1, __VA_ARGS__);            \
    } while (0)

#endif
