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

#endif
