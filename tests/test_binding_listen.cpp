// A server whose endpoint cannot be listened on learns it at the first use of
// the listener: ORB_init refuses an endpoint it cannot read with BAD_PARAM,
// and an endpoint that is taken or no address of this machine makes the
// first IOR of one of its objects and ORB::run raise INITIALIZE; either way
// one line on standard error names the endpoint and the reason. The listener
// starts once per process, so each case runs in a process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "orbcpp.h"

namespace {

const char kChildMarker[] = "LISTEN_CHILD";

std::string outcome_of(const CORBA::SystemException& e)
{
    char minor[16];
    std::snprintf(minor, sizeof minor, "%x", e.minor());
    return std::string(e._name()) + " " + minor;
}

// In the child: the outcome of ORB_init, of the first IOR of an object of
// this process and, when that failed, of ORB::run, then its standard error,
// line by line.
TEST(ListenChild, UsesTheListener)
{
    if (!std::getenv(kChildMarker))
        GTEST_SKIP() << "runs only in the processes of ListenFailures";
    alarm(30);   // a run that serves instead of failing ends here
    std::vector<std::string> args = {"prog"};
    if (const char* v = std::getenv("LISTEN_OPTION")) {
        args.push_back("-ORBListen");
        args.push_back(v);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    std::string outcome;
    testing::internal::CaptureStderr();
    try {
        CORBA::ORB_var orb = CORBA::ORB_init(argc, argv.data());
        CORBA::Object_var root = orb->resolve_initial_references("RootPOA");
        try {
            CORBA::String_var ior = orb->object_to_string(root);
            outcome = "ior";
        } catch (const CORBA::SystemException& e) {
            outcome = outcome_of(e);
            try {
                orb->run();
                outcome += " / run returned";
            } catch (const CORBA::SystemException& again) {
                outcome += " / " + outcome_of(again);
            }
        }
    } catch (const CORBA::SystemException& e) {
        outcome = "ORB_init " + outcome_of(e);
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::printf("OUTCOME %s\n", outcome.c_str());
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        std::printf("STDERR %s\n", line.c_str());
    std::printf("END\n");
    std::fflush(stdout);
}

struct Seen {
    std::string outcome;
    std::vector<std::string> stderr_lines;
};

Seen run_child(const char* how, const std::string& value)
{
    const bool option = std::strcmp(how, "option") == 0;
    childtest::Child c = childtest::start_self(
        "ListenChild.*", kChildMarker,
        {{"ORB_LISTEN", option ? nullptr : value.c_str()}, {"LISTEN_OPTION", option ? value.c_str() : nullptr}});
    Seen seen;
    seen.outcome = childtest::line_after(c.from_child, "OUTCOME ");
    char line[4096];
    while (c.from_child && std::fgets(line, sizeof line, c.from_child) && std::strcmp(line, "END\n") != 0) {
        std::string l(line);
        l.erase(l.find_last_not_of('\n') + 1);
        if (l.compare(0, 7, "STDERR ") == 0)
            seen.stderr_lines.push_back(l.substr(7));
    }
    EXPECT_TRUE(childtest::exited_ok(childtest::finish(c))) << how << " " << value;
    return seen;
}

// A port that a socket of this process listens on.
int busy_port(int* fd)
{
    *fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, 1) != 0 ||
        ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

TEST(ListenFailures, FirstUseFailsAndOneLineSaysWhy)
{
    int holder = -1;
    const int port = busy_port(&holder);
    ASSERT_GT(port, 0);
    const std::string busy = "127.0.0.1:" + std::to_string(port);
    const char* const kNotListening = "INITIALIZE 5a430005 / INITIALIZE 5a430005";
    const char* const kUnreadable = "ORB_init BAD_PARAM 5a430001";
    struct Case {
        const char* how;      // "env" (ORB_LISTEN) or "option" (-ORBListen)
        std::string value;
        const char* outcome;
        const char* reason;   // in the stderr line, after the endpoint; null: no line
    };
    const Case cases[] = {
        {"env", "127.0.0.1:0", "ior", nullptr},
        {"env", busy, kNotListening, "Address already in use"},
        {"option", busy, kNotListening, "Address already in use"},
        {"env", "192.0.2.1:5", kNotListening, "Cannot assign requested address"},
        {"env", "unix:/path", kUnreadable, "\"/path\" is not a port number"},
        {"option", "999.1.1.1:5", kUnreadable, "\"999.1.1.1\" is not an IPv4 address"},
        {"option", "[::1:5", kUnreadable, "no ']'"},
        {"option", "[127.0.0.1]:5", kUnreadable, "\"127.0.0.1\" is not an IPv6 address"},
        {"option", "bad_host:5", kUnreadable, "\"bad_host\" is not a host name"},
        {"option", "localhost:70000", kUnreadable, "\"70000\" is not a port number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + c.value);
        Seen seen = run_child(c.how, c.value);
        EXPECT_EQ(seen.outcome, c.outcome);
        if (!c.reason) {
            EXPECT_TRUE(seen.stderr_lines.empty()) << seen.stderr_lines.front();
            continue;
        }
        ASSERT_EQ(seen.stderr_lines.size(), 1u) << "one line, however often the listener is used";
        const std::string& line = seen.stderr_lines[0];
        EXPECT_NE(line.find("\"" + c.value + "\""), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        if (std::strcmp(c.outcome, kUnreadable) == 0)
            EXPECT_NE(line.find(std::strcmp(c.how, "env") == 0 ? "ORB_LISTEN" : "-ORBListen"), std::string::npos)
                << line;
    }
    ::close(holder);
}

}  // namespace
