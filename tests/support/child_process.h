// Test programs that run some of their own tests in a second process: the
// child is the same program, started with a marker variable set in its
// environment and a test filter, its standard input and output piped to the
// parent. A server child prints what the parent needs on its output and
// serves until its input closes. Takes no lock.
#ifndef ORBPOA_TEST_CHILD_PROCESS_H
#define ORBPOA_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

namespace childtest {

struct Child {
    pid_t pid = -1;               // < 0: not started
    int to_child = -1;            // the child's standard input
    FILE* from_child = nullptr;   // its standard output
};

// Starts this program again with `marker`=1 and the further `settings`
// (name, value; a null value sets nothing) in the child's environment only,
// running the tests that `filter` selects.
Child start_self(const char* filter, const char* marker,
                 std::initializer_list<std::pair<const char*, const char*>> settings = {});

// The rest of the next line of the child's output that starts with `tag`,
// without its line end; empty when the output ends first.
std::string line_after(FILE* from_child, const char* tag);

// Closes the child's input and output and waits for it: its wait status,
// or -1 when it was not started.
int finish(Child& child);
// Whether a wait status is that of a child that exited with 0.
bool exited_ok(int status);

// In a server child: serves the core's requests until the standard input
// closes, then shuts the ORB down.
void serve_until_input_closes();

}  // namespace childtest

#endif
