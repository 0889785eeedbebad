// Raw bytes on a client connection to the ORB's TCP port: the transport's
// framing (message headers, sizes, fragments, LocateRequest, CancelRequest,
// CloseConnection, MessageError) and everything behind it. Holds: what the
// server writes back is a sequence of whole GIOP messages of the kinds a
// server sends (Reply, LocateReply, CloseConnection, MessageError), it
// closes the connection once the client has, and it keeps serving others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

// Waits up to `ms` for `events` on fd. A signal (libFuzzer's own timer
// among them) ends poll early with EINTR: the wait goes on for the rest of
// the time, so that only a silent server counts as one.
int poll_for(int fd, short events, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p{fd, events, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

// Connects to the server. Every input is a connection of its own: when the
// loopback ports are all waiting out their closes (EADDRNOTAVAIL), wait a
// moment and try again.
int connect_server()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(fuzzsup::server().port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        FUZZ_CHECK(fd >= 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        int err = errno;
        if (err == EINTR) {   // the connection goes on being made: wait for it
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (poll_for(fd, POLLOUT, 20000) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
                return fd;
            err = soerr;
        }
        ::close(fd);
        FUZZ_CHECK(err == EADDRNOTAVAIL || err == EAGAIN);
        ::usleep(50 * 1000);
    }
    FUZZ_CHECK(!"no loopback port became free");
    return -1;
}

// With FUZZ_STACKS_ON_HANG=FILE set, a server that does not answer in time
// gets the stacks of all its threads written to FILE before the run stops.
void stacks_on_hang()
{
    const char* file = std::getenv("FUZZ_STACKS_ON_HANG");
    if (!file)
        return;
    std::string cmd = "gdb -p " + std::to_string(::getpid()) +
                      " -batch -ex 'thread apply all bt' >" + file + " 2>&1";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not run gdb\n");
}

// Sends everything (the server may stop reading and close: that is fine),
// ends the sending side and reads what comes back until the server closes.
std::vector<uint8_t> exchange(const uint8_t* data, size_t size)
{
    int fd = connect_server();
    size_t at = 0;
    while (at < size) {
        ssize_t w = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        at += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (;;) {
        int ready = poll_for(fd, POLLIN, 20000);
        if (ready != 1)
            stacks_on_hang();
        FUZZ_CHECK(ready == 1);   // the server must close within the time
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    ::close(fd);
    return got;
}

uint32_t size_of(const uint8_t* h)
{
    bool little = (h[6] & 1) != 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(h[8 + (little ? i : 3 - i)]) << (8 * i);
    return v;
}

// Every byte the server wrote belongs to one whole message of a kind the
// server sends. The stream may stop after a whole message only.
void check_answers(const std::vector<uint8_t>& got)
{
    size_t at = 0;
    while (at < got.size()) {
        FUZZ_CHECK(got.size() - at >= 12);
        const uint8_t* h = got.data() + at;
        FUZZ_CHECK(std::memcmp(h, "GIOP", 4) == 0 && h[4] == 1 && h[5] <= 2);
        uint8_t type = h[7];
        FUZZ_CHECK(type == 1 || type == 4 || type == 5 || type == 6);
        uint32_t n = size_of(h);
        FUZZ_CHECK(n <= got.size() - at - 12);
        if (type == 1) {
            std::vector<uint8_t> msg(h, h + 12 + n);
            ORBCTL_message_info info;
            ORBCTL_reply reply;
            FUZZ_CHECK(ORBCTL_message_serve(msg.data(), msg.size(), &info, &reply) == 1);
            FUZZ_CHECK(info.kind == 2 && reply.replied);
            fuzzsup::check_reply(reply);
            ORBCTL_reply_free(&reply);
        } else if (type == 4) {
            FUZZ_CHECK(n == 8);
        } else {
            FUZZ_CHECK(n == 0);
        }
        at += 12 + n;
    }
}

// A valid request on a fresh connection still gets its answer (the
// connection stays open until the reply is in: a client that closes gives up
// its replies).
void check_still_serving()
{
    fuzzsup::RequestSpec spec;
    spec.key = fuzzsup::server().keys[1];
    spec.operation = "balance";
    spec.request_id = 77;
    std::vector<uint8_t> msg = fuzzsup::giop_request(spec);
    int fd = connect_server();
    FUZZ_CHECK(::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size()));
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < 12 || got.size() < 12 + size_of(got.data())) {
        FUZZ_CHECK(poll_for(fd, POLLIN, 20000) == 1);
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        FUZZ_CHECK(r > 0);
        got.insert(got.end(), buf, buf + r);
    }
    ::close(fd);
    check_answers(got);
    FUZZ_CHECK(got[7] == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FUZZ_CHECK(fuzzsup::server().port > 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static unsigned runs = 0;
    check_answers(exchange(data, size));
    if (++runs % 256 == 0)
        check_still_serving();
    return 0;
}
