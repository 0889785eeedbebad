// WZ_orb_destroy ends the ORB for good, so it has a program of its own:
// the server connections close and each one's disconnect report has
// returned before destroy returns, the tick ends with one last tick, and
// afterwards the core calls nothing in the layer any more.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

std::atomic<int> disconnects{0};
std::atomic<int> ticks{0};
std::atomic<int> requests{0};

void on_disconnect(long, void*, unsigned char)
{
    // A slow report: destroy must still wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    disconnects.fetch_add(1);
}

void on_tick() { ticks.fetch_add(1); }

void on_request(void*, void*, CORBA_Environment*) { requests.fetch_add(1); }

bool read_all(int fd, unsigned char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A client connection that the server has certainly taken up: a
// LocateRequest on it was answered.
int served_connection(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    // GIOP 1.2 LocateRequest, little-endian: id 7, key address, empty key.
    const unsigned char locate[] = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 12, 0, 0, 0,
                                    7,   0,   0,   0,   0, 0, 0, 0, 0,  0, 0, 0};
    unsigned char reply[20];
    if (::send(fd, locate, sizeof locate, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof locate) ||
        !read_all(fd, reply, sizeof reply) || reply[7] != 4)
        return -1;
    return fd;
}

TEST(CoreDestroy, ClosesConnectionsTicksOnceMoreThenLeavesTheLayerAlone)
{
    _call_cpp_ = on_request;
    _call_disconnect_cpp_ = on_disconnect;
    _call_poa_inst_lifespan_ = on_tick;
    const int port = ORBCTL_listen_port();
    ASSERT_GT(port, 0);
    int clients[2];
    for (int& fd : clients) {
        fd = served_connection(port);
        ASSERT_GE(fd, 0);
    }
    CORBA_Environment env{};
    void* ref = QJ_create_object_reference(nullptr, "IDL:Destroy/T:1.0", "destroy_test", &env);
    ORBCTL_reply r{};
    ASSERT_EQ(ORBCTL_request(0, ref, "op", 1, nullptr, 0, &r), 1);
    ORBCTL_reply_free(&r);
    ASSERT_EQ(requests.load(), 1);

    WZ_orb_destroy();

    EXPECT_EQ(disconnects.load(), 2);   // both reports returned
    EXPECT_EQ(ticks.load(), 1);         // the last tick
    for (int fd : clients) {
        unsigned char head[12];
        ASSERT_TRUE(read_all(fd, head, sizeof head));
        EXPECT_EQ(head[7], 5);          // CloseConnection
        EXPECT_EQ(::recv(fd, head, 1, 0), 0);
        ::close(fd);
    }

    // Nothing reaches the layer any more.
    EXPECT_EQ(ORBCTL_tick(), 0);
    EXPECT_EQ(ORBCTL_request(0, ref, "op", 1, nullptr, 0, &r), 0);
    ORBCTL_reply_free(&r);
    int32_t sim = ORBCTL_connection_open(0, reinterpret_cast<const unsigned char*>("\x7f\0\0\x01"));
    ORBCTL_connection_close(sim);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(ticks.load(), 1);
    EXPECT_EQ(disconnects.load(), 2);
    CORBA_object_release(ref, &env);
}

}  // namespace
