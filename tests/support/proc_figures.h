// Figures of a running process read from /proc: one field of its status
// file, the CPU time it has used and the descriptors it holds open. Shared
// by the hostile-clients tests and the idle-connections benchmark. No locks.
#ifndef ORBPOA_TESTS_PROC_FIGURES_H
#define ORBPOA_TESTS_PROC_FIGURES_H

#include <sys/types.h>

namespace procinfo {

// One "Name: value" field of /proc/<pid>/status (its number), -1 when
// there is none or the file cannot be read.
long status_field(pid_t pid, const char* name);
// User and system CPU time the process has used, in milliseconds; -1 when
// it cannot be read.
long cpu_ms(pid_t pid);
// Descriptors the process has open; -1 when they cannot be listed.
long open_files(pid_t pid);

}  // namespace procinfo

#endif
