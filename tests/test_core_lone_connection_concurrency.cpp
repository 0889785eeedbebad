// A connection alone on its ring: once a request of it has been served,
// the ring's thread waits for the next one in recv on the socket (a short,
// bounded wait) instead of on the ring. Whatever comes next, at whatever
// moment — at once, around the end of the wait, in pieces, several at
// once, in fragments — is answered; a hang-up or a close from the server's
// side during the wait is reported once, and a descriptor reused at once
// by a new connection is read for the new one only; a connection that
// joins the ring of a waiting thread is served as well.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "hostile_support.h"
#include "orbcore.h"
#include "orbcore_control.h"

namespace {

using hostile::Bytes;

// Answers every request normally, without a body.
void handler(void*, void* request, CORBA_Environment*)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0);
}

std::mutex g_m;
std::vector<int32_t> g_closed;
void on_disconnect(long fd, void*, unsigned char)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_closed.push_back(static_cast<int32_t>(fd));
}

uint32_t le32(const Bytes& m, size_t at)
{
    return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 | uint32_t(m[at + 3]) << 24;
}

// One write of a client, after a pause.
struct Write {
    int pause_ms;
    Bytes bytes;
};

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000)
{
    for (int i = 0; i < timeout_ms; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class LoneConnection : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        _call_cpp_ = handler;
        _call_disconnect_cpp_ = on_disconnect;
    }
    void SetUp() override
    {
        ORBCTL_reset();
        port_ = ORBCTL_listen_port();
        ASSERT_GT(port_, 0);
        CORBA_Environment env{};
        unsigned char d[] = {'l', 1};
        CORBA_sequence_octet seq{2, 2, d};
        target_ = QJ_create_object_reference(&seq, "IDL:Lone/Thing:1.0", "loneimpl", &env);
        key_ = hardtest::key_of(target_);
        // Connections of earlier cases are gone: each one here is alone on its ring.
        ASSERT_TRUE(wait_until([] { return ORBCTL_server_connections() == 0; }));
    }
    void TearDown() override
    {
        CORBA_object_release(target_, nullptr);
        ORBCTL_reset();
    }
    Bytes req(uint32_t id) const { return hardtest::request_message(id, key_, "ping"); }
    // Sends a request and reads its reply: the server's thread then waits
    // alone for the next request of this connection.
    void served(int fd, hostile::MessageReader& in, uint32_t id)
    {
        Bytes r = req(id);
        ASSERT_EQ(hostile::send_within(fd, r.data(), r.size(), 5000), r.size());
        Bytes reply = in.next(5000);
        ASSERT_EQ(hostile::reply_outcome(reply), "NORMAL") << "request " << id;
        EXPECT_EQ(le32(reply, 12), id);
    }
    int port_ = 0;
    void* target_ = nullptr;
    Bytes key_;
};

TEST_F(LoneConnection, WhatComesAfterAServedRequestIsAnswered)
{
    const Bytes r2 = req(2), r3 = req(3), r4 = req(4);
    const size_t half = r2.size() / 2;
    const Bytes r2_head(r2.begin(), r2.begin() + static_cast<long>(half));
    const Bytes r2_tail(r2.begin() + static_cast<long>(half), r2.end());
    const Bytes locate = [&] {
        // A LocateRequest of the same key: request id, then the target.
        Bytes l = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
        l.push_back(static_cast<uint8_t>(key_.size()));
        l.insert(l.end(), {0, 0, 0});
        l.insert(l.end(), key_.begin(), key_.end());
        uint32_t size = static_cast<uint32_t>(l.size() - 12);
        for (int i = 0; i < 4; ++i)
            l[8 + i] = static_cast<uint8_t>(size >> (8 * i));
        return l;
    }();
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<uint32_t> ids;   // the requests answered
        bool locate_reply = false;   // a LocateReply comes first
    } cases[] = {
        {"at once", {{0, r2}}, {2}},
        {"long after the wait", {{40, r2}}, {2}},
        {"just before the wait ends", {{8, r2}}, {2}},
        {"as the wait ends", {{10, r2}}, {2}},
        {"just after the wait", {{12, r2}}, {2}},
        {"three in one write", {{0, joined({r2, r3, r4})}}, {2, 3, 4}},
        {"in two writes", {{0, r2_head}, {20, r2_tail}}, {2}},
        {"with the start of the next", {{0, joined({r2, r2_head})}, {20, r2_tail}}, {2, 2}},
        {"in fragments",
         {{0, hostile::first_fragment(5, key_, "ping")}, {20, hostile::fragment(5, 8, false)}},
         {5}},
        {"a locate request first", {{0, joined({locate, r2})}}, {2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = hostile::connect_to(port_);
        ASSERT_GE(fd, 0);
        hostile::MessageReader in(fd);
        served(fd, in, 1);
        for (const Write& w : c.writes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(w.pause_ms));
            ASSERT_EQ(hostile::send_within(fd, w.bytes.data(), w.bytes.size(), 5000), w.bytes.size());
        }
        if (c.locate_reply) {
            Bytes l = in.next(5000);
            ASSERT_GE(l.size(), 20u);
            EXPECT_EQ(l[7], 4) << "LocateReply";
            EXPECT_EQ(le32(l, 16), 1u) << "OBJECT_HERE";
        }
        std::vector<uint32_t> got;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            Bytes reply = in.next(5000);
            ASSERT_EQ(hostile::reply_outcome(reply), "NORMAL") << "reply " << i;
            got.push_back(le32(reply, 12));
        }
        // Requests read together run on several threads: replies come as they finish.
        std::vector<uint32_t> want = c.ids;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        // And the connection is still served the usual way.
        served(fd, in, 7);
        ::close(fd);
    }
}

// Disconnect reports so far.
size_t reports()
{
    std::lock_guard<std::mutex> lock(g_m);
    return g_closed.size();
}

TEST_F(LoneConnection, HangUpDuringTheWaitIsReportedOnce)
{
    for (int pause_ms : {0, 5, 20}) {
        SCOPED_TRACE(pause_ms);
        const size_t before = reports();
        const int fd = hostile::connect_to(port_);
        ASSERT_GE(fd, 0);
        hostile::MessageReader in(fd);
        served(fd, in, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        ::close(fd);
        EXPECT_TRUE(wait_until([] { return ORBCTL_server_connections() == 0; }));
        EXPECT_TRUE(wait_until([&] { return reports() == before + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(reports(), before + 1);
    }
}

// The idle timeout closes the connection from the watch while the ring's
// thread waits in recv on it (a timeout shorter than the wait, looked at
// more often than it); a new connection that gets the descriptor number at
// once is read for itself only, and every request of it is answered on it.
TEST_F(LoneConnection, CloseDuringTheWaitLeavesTheReusedDescriptorToItsNewConnection)
{
    struct Restore {
        ~Restore()
        {
            ORBCTL_set_engine_setting("ORB_IDLE_TIMEOUT_MS", 600000);
            ORBCTL_set_engine_setting("ORB_MESSAGE_TIMEOUT_MS", 30000);
        }
    } restore;
    // The scan of the timeouts then runs every few milliseconds, from its
    // next turn on.
    ASSERT_TRUE(ORBCTL_set_engine_setting("ORB_MESSAGE_TIMEOUT_MS", 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const size_t before = reports();
        const int fd = hostile::connect_to(port_);
        ASSERT_GE(fd, 0);
        hostile::MessageReader in(fd);
        served(fd, in, 1);
        // Short only from now on: a test thread held back between connect
        // and its first request must not see its connection closed as idle.
        ASSERT_TRUE(ORBCTL_set_engine_setting("ORB_IDLE_TIMEOUT_MS", 3));
        hostile::Ending end = hostile::wait_for_close(fd, 5000);
        EXPECT_TRUE(end.closed);
        EXPECT_EQ(end.types, std::vector<uint8_t>{5}) << "CloseConnection, then the end";
        ::close(fd);
        ASSERT_TRUE(ORBCTL_set_engine_setting("ORB_IDLE_TIMEOUT_MS", 600000));
        // Connected while the closed one may still be on its way out.
        const int next = hostile::connect_to(port_);
        ASSERT_GE(next, 0);
        hostile::MessageReader next_in(next);
        for (uint32_t id = 10; id < 13; ++id)
            served(next, next_in, id);
        EXPECT_TRUE(wait_until([&] { return reports() >= before + 1; }));
        ::close(next);
        EXPECT_TRUE(wait_until([] { return ORBCTL_server_connections() == 0; }));
    }
}

// Client threads keep one connection each busy while more connections
// are opened, one more than there are rings, so that one of them joins the
// ring of a thread that waits alone: every request of all of them is
// answered.
TEST_F(LoneConnection, ConnectionJoiningAWaitingRingIsServed)
{
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread busy([&] {
        const int fd = hostile::connect_to(port_);
        if (fd < 0) {
            ++wrong;
            return;
        }
        hostile::MessageReader in(fd);
        for (uint32_t id = 1; !stop.load(); ++id) {
            Bytes r = req(id);
            Bytes reply;
            if (hostile::send_within(fd, r.data(), r.size(), 5000) != r.size() ||
                hostile::reply_outcome(reply = in.next(5000)) != "NORMAL" || le32(reply, 12) != id) {
                ++wrong;
                break;
            }
        }
        ::close(fd);
    });
    const size_t rings = WZ_sys_params.request_threads;
    std::vector<int> fds;
    for (size_t i = 0; i < rings + 1; ++i) {
        const int fd = hostile::connect_to(port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    for (uint32_t id = 100; id < 110; ++id)
        for (int fd : fds) {
            hostile::MessageReader in(fd);
            served(fd, in, id);
        }
    stop.store(true);
    busy.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int fd : fds)
        ::close(fd);
}

}  // namespace
