// The threads of a process that only calls others, and of one that also
// serves: reading a reference and calling it starts no thread (no listener,
// no engine thread); the first reference of the process's own that goes
// out starts the listener and the engine threads, and ORB::destroy joins
// every thread the ORB started. The thread counts are the process's own
// (/proc/self/task), so the client is a process of its own: this program
// started again, calling a server in the test's process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"
#include "orbcpp.h"
#include "poa.h"
#include "requests_support.h"

namespace {

const char kClientMarker[] = "CLIENT_THREADS_CHILD";

int thread_count()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The names of the process's threads (the core names its own "orbcore-...").
std::string thread_names()
{
    std::string names;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char name[64] = "";
            if (FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
                if (!std::fgets(name, sizeof name, f))
                    name[0] = 0;
                std::fclose(f);
            }
            std::string n(name);
            n.erase(n.find_last_not_of('\n') + 1);
            names += (names.empty() ? "" : ",") + n;
        }
        ::closedir(d);
    }
    return names;
}

// A thread that pthread_join has seen end may still be listed for a moment,
// until the kernel has let it go; one that has not ended stays listed.
int thread_count_settled(int expected)
{
    int n = thread_count();
    for (int i = 0; i < 100 && n > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    return n;
}

// In the child: thread counts at the start, after calls on the server's
// reference, once it serves an object of its own, and after destroy.
TEST(ClientThreadsChild, CallThenServeThenDestroy)
{
    if (!std::getenv(kClientMarker))
        GTEST_SKIP() << "runs only as the client process of ClientThreads";
    const char* ior = std::getenv("CLIENT_THREADS_IOR");
    ASSERT_NE(ior, nullptr);
    alarm(60);   // a child that hangs ends, and its parent sees it fail
    // A sanitizer's runtime may start a thread of its own with the first
    // thread of the process: that one is there before counting starts.
    std::thread([] {}).join();
    const int at_start = thread_count();
    int argc = 1;
    char arg0[] = "client";
    char* argv[] = {arg0, nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    {
        CORBA::Object_var server = orb->string_to_object(ior);
        CORBA::Environment env;
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(server->_non_existent(env));
    }
    const int after_calls = thread_count();
    int serving = 0;
    {
        reqtest::PingServant servant;
        PortableServer::POA_var root = PortableServer::POA::_duplicate(reqtest::root_poa());
        PortableServer::ObjectId_var oid = root->activate_object(&servant);
        CORBA::Object_var own = root->id_to_reference(oid.in());
        CORBA::String_var text = orb->object_to_string(own);
        serving = thread_count();
        root->deactivate_object(oid.in());
    }
    orb->destroy();
    const int after_destroy = thread_count_settled(at_start);
    std::printf("THREADS %d %d %d %d %s\n", at_start, after_calls, serving, after_destroy,
                thread_names().c_str());
    std::fflush(stdout);
}

TEST(ClientThreads, AClientStartsNoThreadAndDestroyJoinsWhatTheOrbStarted)
{
    // Lives as long as the process: its requests came over sockets, which
    // the thread checker does not count as ordering them before a destructor.
    static reqtest::PingServant* const servant = new reqtest::PingServant;
    PortableServer::POA* root = reqtest::root_poa();
    PortableServer::ObjectId_var oid = root->activate_object(servant);
    CORBA::Object_var obj = root->id_to_reference(oid.in());
    int argc = 1;
    char arg0[] = "server";
    char* argv[] = {arg0, nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    CORBA::String_var ior = orb->object_to_string(obj);

    childtest::Child client = childtest::start_self("ClientThreadsChild.*", kClientMarker,
                                                    {{"CLIENT_THREADS_IOR", ior.in()}});
    ASSERT_GT(client.pid, 0);
    std::string output;   // all of it, shown when the child failed
    char buf[1024];
    while (std::fgets(buf, sizeof buf, client.from_child))
        output += buf;
    EXPECT_TRUE(childtest::exited_ok(childtest::finish(client))) << output;
    int at_start = -1, after_calls = -1, serving = -1, after_destroy = -1;
    const size_t at = output.find("THREADS ");
    ASSERT_NE(at, std::string::npos) << output;
    ASSERT_EQ(std::sscanf(output.c_str() + at, "THREADS %d %d %d %d", &at_start, &after_calls, &serving,
                          &after_destroy),
              4);
    const std::string left = output.substr(at, output.find('\n', at) - at);
    EXPECT_EQ(after_calls, at_start) << "reading a reference and calling it start no thread";
    EXPECT_GT(serving, at_start) << "serving starts the listener and the engine threads";
    EXPECT_EQ(after_destroy, at_start) << "destroy joins every thread the ORB started; left: " << left;
    root->deactivate_object(oid.in());
}

}  // namespace
