// A test program's second process (see child_process.h).
#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orbcore.h"

namespace childtest {

Child start_self(const char* filter, const char* marker,
                 std::initializer_list<std::pair<const char*, const char*>> settings)
{
    Child c;
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0)
        return c;
    if (pipe(from_child) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return c;
    }
    const std::string filter_arg = std::string("--gtest_filter=") + filter;
    // The child's environment is made here: between fork and exec the child
    // of a process whose other threads may hold the allocator's lock calls
    // nothing that allocates (setenv would).
    std::vector<std::string> env_text;
    auto overridden = [&](const char* entry) {
        if (std::strncmp(entry, marker, std::strlen(marker)) == 0 && entry[std::strlen(marker)] == '=')
            return true;
        for (const auto& s : settings)
            if (s.second && std::strncmp(entry, s.first, std::strlen(s.first)) == 0 &&
                entry[std::strlen(s.first)] == '=')
                return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e))
            env_text.push_back(*e);
    env_text.push_back(std::string(marker) + "=1");
    for (const auto& s : settings)
        if (s.second)
            env_text.push_back(std::string(s.first) + "=" + s.second);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* const argv[] = {program_invocation_short_name, const_cast<char*>(filter_arg.c_str()), nullptr};
    c.pid = fork();
    if (c.pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (c.pid < 0) {
        close(to_child[1]);
        close(from_child[0]);
        return c;
    }
    c.to_child = to_child[1];
    c.from_child = fdopen(from_child[0], "r");
    return c;
}

std::string line_after(FILE* from_child, const char* tag)
{
    const size_t n = std::strlen(tag);
    char line[8192];
    while (from_child && std::fgets(line, sizeof line, from_child)) {
        if (std::strncmp(line, tag, n) == 0) {
            std::string rest = line + n;
            rest.erase(rest.find_last_not_of("\r\n") + 1);
            return rest;
        }
    }
    return std::string();
}

int finish(Child& child)
{
    if (child.to_child >= 0)
        close(child.to_child);
    child.to_child = -1;
    int status = -1;
    if (child.pid > 0)
        waitpid(child.pid, &status, 0);
    child.pid = -1;
    if (child.from_child)
        std::fclose(child.from_child);
    child.from_child = nullptr;
    return status;
}

bool exited_ok(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void serve_until_input_closes()
{
    std::thread([] {
        char buf[64];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        WZ_orb_shutdown(1);
    }).detach();
    WZ_orb_run();
}

}  // namespace childtest
