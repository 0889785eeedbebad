// Who may connect (ORB_ALLOW): a server process with address rules, and
// clients connecting from 127.0.0.1 and from 127.0.0.2 (both loopback).
// A client that no rule covers is closed before any GIOP of it is read, and
// the server traces why.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "orbcore.h"
#include "orbcore_control.h"

namespace {

TEST(AllowServerChild, Serve)
{
    if (!std::getenv("ALLOW_SERVER_CHILD"))
        GTEST_SKIP() << "runs only as the server process of AccessRules";
    WZ_orb_start(nullptr, nullptr);
    std::printf("PORT %d\n", ORBCTL_listen_port());
    std::fflush(stdout);
    childtest::serve_until_input_closes();
}

// A LocateRequest from `source` to 127.0.0.1:port: true when its reply came.
bool located_from(const char* source, int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    bool served = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const unsigned char locate[] = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 12, 0, 0, 0,
                                        1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        unsigned char reply[20];
        served = ::send(fd, locate, sizeof locate, MSG_NOSIGNAL) == ssize_t(sizeof locate) &&
                 ::recv(fd, reply, sizeof reply, MSG_WAITALL) == ssize_t(sizeof reply) && reply[7] == 4;
    }
    ::close(fd);
    return served;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each rule list against the two client addresses; a list that cannot be
// read lets nobody in (the server does not listen at all).
TEST(AccessRules, OnlyAddressesTheRulesCoverAreServed)
{
    if (std::getenv("ALLOW_SERVER_CHILD"))
        GTEST_SKIP();
    struct Case {
        const char* allow;   // null: unset
        bool listens, first, second;   // served from 127.0.0.1, from 127.0.0.2
    };
    const Case cases[] = {
        {nullptr, true, true, true},
        {"127.0.0.1", true, true, false},
        {"10.0.0.0/8, 127.0.0.0/31", true, true, false},
        {"127.0.0.0/30", true, true, true},
        {"::1 127.0.0.2/32", true, false, true},
        {"127.0.0.300", false, false, false},
    };
    char dir[] = "/tmp/orbpoa-allow-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/trace";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allow ? c.allow : "(unset)");
        std::remove(trace.c_str());
        childtest::Child server = childtest::start_self(
            "AllowServerChild.*", "ALLOW_SERVER_CHILD",
            {{"ORB_ALLOW", c.allow}, {"ORB_TRACE", "1"}, {"ORB_TRACE_FILE", trace.c_str()}});
        ASSERT_GT(server.pid, 0);
        const int port = std::atoi(childtest::line_after(server.from_child, "PORT ").c_str());
        EXPECT_EQ(port > 0, c.listens);
        if (port > 0) {
            EXPECT_EQ(located_from("127.0.0.1", port), c.first);
            EXPECT_EQ(located_from("127.0.0.2", port), c.second);
        }
        EXPECT_TRUE(childtest::exited_ok(childtest::finish(server)));
        const std::string lines = slurp(trace);
        for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
            const bool refused = c.listens && !(std::string(from) == "127.0.0.1" ? c.first : c.second);
            EXPECT_EQ(lines.find(std::string("connection from ") + from + " refused by ORB_ALLOW") !=
                          std::string::npos,
                      refused)
                << from;
        }
    }
    ::rmdir(dir);
}

}  // namespace
