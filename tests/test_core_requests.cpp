// The core's server side and its collocated request library: the server
// request record, replies of every status, unreadable object keys, the
// client path through the request library (location forward included),
// client connections with their information and disconnect report, nested
// requests and the tick.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Handler = std::function<void(void* target, void* request)>;

// Exercises the core's request path from both ends inside one process. A request sent with the
// control interface or the request library, once dispatched, reaches call_handler through the
// _call_cpp_ hook and runs the g_handler that the test installed. A handler reads its arguments
// from the request's CDR, then encodes a reply header and results into that same CDR. The hook and
// g_handler are process-wide, so the fixture swaps them in and out around each test; tests that
// replace other hooks restore those themselves.
Handler g_handler;
// Clears _major first, so a handler that returns normally reports no exception through env. A C++
// exception is not caught here but passes to the core, which the "handler escaping" case depends
// on. The request path must not run while g_handler is empty, since calling an empty std::function
// throws too.
void call_handler(void* target, void* request, CORBA_Environment* env)
{
    env->_major = 0;
    g_handler(target, request);
}

// The sequence borrows the literal's bytes and leaves out the terminator, so "obj-1" becomes
// object data of length 5. The caller owns the returned reference and releases it.
void* make_ref(const char* data, const char* intf, const char* impl)
{
    CORBA_Environment env{};
    CORBA_sequence_octet seq;
    seq._maximum = seq._length = static_cast<uint32_t>(std::strlen(data));
    seq._buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(data));
    return QJ_create_object_reference(&seq, intf, impl, &env);
}

// Builds an argument body in a temporary encoder. The bytes are copied into the vector before the
// encoder is destroyed, because the data pointer belongs to the encoder.
Bytes encode(const std::function<void(CDR*)>& fill)
{
    CDR* e = WZ_cdr_create_encoder(0);
    fill(e);
    uint32_t n = 0;
    const unsigned char* p = WZ_cdr_data(e, &n);
    Bytes out(p, p + n);
    WZ_cdr_destroy(e);
    return out;
}

// The same CDR serves for the arguments and for the reply, so a handler has to finish reading its
// arguments before it encodes a reply header.
CDR* cdr_of(void* request)
{
    CDR* cdr = nullptr;
    EXPECT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(WZ_server_request_record(request)->req_lib_req, &cdr));
    return cdr;
}

void* lib(void* request) { return WZ_server_request_record(request)->req_lib_req; }

class CoreRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before the target is made, so each test starts with a fresh core and its
        // own reference.
        ORBCTL_reset();
        saved_ = _call_cpp_;
        _call_cpp_ = call_handler;
        target_ = make_ref("obj-1", "IDL:Test/Thing:1.0", "implT");
    }
    void TearDown() override
    {
        CORBA_object_release(target_, nullptr);
        _call_cpp_ = saved_;
        // Handlers capture locals of the test body by reference, and those are gone by now;
        // dropping the handler keeps a later request from reaching them.
        g_handler = nullptr;
        ORBCTL_reset();
    }
    // Sends to target_ and waits for the outcome. With response 0 the request is oneway, and fd 0
    // means that it belongs to no client connection. The caller must pass the result to
    // ORBCTL_reply_free.
    ORBCTL_reply request(const char* op, const Bytes& args = {}, unsigned char response = 1, int32_t fd = 0)
    {
        ORBCTL_reply r;
        EXPECT_TRUE(ORBCTL_request(fd, target_, op, response, args.data(),
                                   static_cast<uint32_t>(args.size()), &r));
        return r;
    }
    void send_and_free(int32_t fd)
    {
        ORBCTL_reply r = request("op", {}, 1, fd);
        ORBCTL_reply_free(&r);
    }
    void (*saved_)(void*, void*, CORBA_Environment*) = nullptr;
    void* target_ = nullptr;
};

TEST_F(CoreRequests, ServerRequestRecordCarriesWhatTheClientSent)
{
    std::string seen_op, seen_intf, seen_impl, seen_data, seen_text;
    uint32_t seen_number = 0, seen_type = 0;
    int seen_response = -1;
    // A failed ASSERT in here leaves only the lambda, not the test. The captured variables then
    // keep their starting values, such as -1 for seen_response, and the checks after the call fail
    // as well.
    g_handler = [&](void* target, void* request) {
        ref_id_type1* rec = WZ_server_request_record(request);
        ASSERT_NE(rec, nullptr);
        seen_op = rec->operation;
        seen_type = rec->req_lib_type;
        seen_response = rec->response_expected;
        EXPECT_EQ(rec->target, target);
        CORBA_Environment env{};
        seen_intf = QJ_object_get_IntfID(target, 0, &env);
        seen_impl = QJ_object_get_ImplID(target, 0, &env);
        CORBA_sequence_octet* d = CORBA_BOA_get_id(nullptr, target, &env);
        // Object data is a counted run of octets, so it is copied by length rather than as a
        // terminated string.
        seen_data.assign(reinterpret_cast<char*>(d->_buffer), d->_length);
        CORBA_free(d);
        CDR* cdr = cdr_of(request);
        char* text = nullptr;
        // Arguments have to be read in the order in which the client encoded them, here the number
        // and then the string.
        ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &seen_number));
        ASSERT_TRUE(WZ_cdr_string(cdr, &text));
        seen_text = text;
        CORBA_free(text);
        // A oneway request gets no header and no result. For the first call the result is 41 + 1 =
        // 42.
        if (rec->response_expected) {
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0));
            uint32_t result = seen_number + 1;
            ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &result));
        }
    };
    Bytes args = encode([](CDR* c) {
        uint32_t n = 41;
        char* s = const_cast<char*>("text");
        WZ_cdr_unsigned_long(c, &n);
        WZ_cdr_string(c, &s);
    });
    ORBCTL_reply r = request("do_it", args);
    EXPECT_EQ(seen_op, "do_it");
    EXPECT_EQ(seen_type, 2u);
    EXPECT_EQ(seen_response, 1);
    EXPECT_EQ(seen_intf, "IDL:Test/Thing:1.0");
    EXPECT_EQ(seen_impl, "implT");
    EXPECT_EQ(seen_data, "obj-1");
    EXPECT_EQ(seen_number, 41u);
    EXPECT_EQ(seen_text, "text");
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.body_length, 4u);
    // The body is one unsigned long of four bytes. Finding 42 in the first byte means that the low
    // byte comes first: 42, 0, 0, 0.
    EXPECT_EQ(r.body[0], 42);
    ORBCTL_reply_free(&r);

    // The same arguments go out as oneway: the handler still runs and records response_expected as
    // 0, but nothing comes back.
    ORBCTL_reply oneway = request("do_it", args, 0);
    EXPECT_EQ(seen_response, 0);
    EXPECT_FALSE(oneway.replied);
    ORBCTL_reply_free(&oneway);
}

// One way for a handler to answer, with what the client must then see. If replied is 0, the
// remaining expectations are not compared.
struct ReplyCase {
    const char* what;
    std::function<void(void* request)> answer;
    int replied;
    uint32_t status;
    const char* exception_id;
    uint32_t minor, completed;
};

class CoreReplies : public CoreRequests, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CoreReplies, EveryAnswerReachesTheClientAsEncoded)
{
    const ReplyCase& c = GetParam();
    // Capturing c by reference works because the parameter outlives the test body, and TearDown
    // clears the handler.
    g_handler = [&](void*, void* request) { c.answer(request); };
    ORBCTL_reply r = request("op");
    EXPECT_EQ(r.replied, c.replied);
    if (c.replied) {
        EXPECT_EQ(r.status, c.status);
        EXPECT_STREQ(r.exception_id, c.exception_id);
        EXPECT_EQ(r.minor, c.minor);
        EXPECT_EQ(r.completed, c.completed);
    }
    ORBCTL_reply_free(&r);
}

// Answers with a system exception: the status 2 header goes first, then the exception taken from a
// filled environment. It returns void because the ASSERT macros need that.
void system_exception(void* request, const char* id, uint32_t minor, uint32_t completed)
{
    CORBA_Environment env{};
    CORBA_BOA_set_standard_exception(&env, id, minor, completed);
    ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 2));
    ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_standard_excep(lib(request), &env));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CoreReplies,
    ::testing::Values(
        ReplyCase{"user exception with a member",
                  [](void* request) {
                      CORBA_Environment env{};
                      WZ_set_user_exception(&env, "IDL:Test/Oops:1.0");
                      ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 1));
                      ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(lib(request), &env));
                      // The member follows the exception header, as it would in a real user
                      // exception. The test compares the id only, not this value.
                      uint16_t index = 3;
                      ASSERT_TRUE(WZ_cdr_unsigned_short(cdr_of(request), &index));
                  },
                  1, 1, "IDL:Test/Oops:1.0", 0, 0},
        ReplyCase{"system exception",
                  [](void* request) {
                      system_exception(request, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0x5A580301, 1);
                  },
                  1, 2, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0x5A580301, 1},
        ReplyCase{"a second header starts the reply again",
                  [](void* request) {
                      // Begins a normal reply with one result and then changes its mind. The
                      // client must see status 2 and the exception id, so the status 0 header and
                      // the 7 already written may not remain in front of them.
                      ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 0));
                      uint32_t partial = 7;
                      WZ_cdr_unsigned_long(cdr_of(request), &partial);
                      system_exception(request, "IDL:CORBA/StExcep/BAD_OPERATION:1.0", 0x5A580306, 0);
                  },
                  1, 2, "IDL:CORBA/StExcep/BAD_OPERATION:1.0", 0x5A580306, 0},
        ReplyCase{"handler escaping with a C++ exception",
                  [](void*) { throw 42; }, 1, 2, "IDL:CORBA/StExcep/UNKNOWN:1.0", 0, 2},
        ReplyCase{"handler answering nothing", [](void*) {}, 0, 0, "", 0, 0}));

TEST_F(CoreRequests, UnreadableObjectKeyIsAnsweredWithObjectNotExist)
{
    bool called = false;
    g_handler = [&](void*, void*) { called = true; };
    // The raw keys go in without passing through a reference: an empty one, one that breaks off
    // after two 0xff bytes, and one with a different beginning.
    for (const Bytes& key : {Bytes{}, Bytes{'W', 'Z', 'K', '1', 0xff, 0xff}, Bytes{'n', 'o', 'p', 'e'}}) {
        ORBCTL_reply r;
        ASSERT_TRUE(ORBCTL_request_key(0, key.data(), static_cast<uint32_t>(key.size()), "op", 1, nullptr, 0, &r));
        EXPECT_EQ(r.status, 2u);
        EXPECT_STREQ(r.exception_id, "IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0");
        ORBCTL_reply_free(&r);
    }
    // The exception came from the core itself; with no object to be found, the handler must not
    // run.
    EXPECT_FALSE(called);
}

// A client call through the request library, as a stub makes it.
struct ClientCall {
    // 99 is none of the reply statuses handled below, so a header that was never decoded shows up
    // in the comparison.
    uint32_t status = 99;
    uint32_t result = 0;
    CORBA_Environment env{};
    // Set only for status 3; the caller then owns the reference and must release it.
    void* forward = nullptr;
};

// Runs the whole client sequence: create the request, encode the argument, send, receive, decode
// the header, then decode whatever body the status calls for. The steps depend on each other and
// can't be reordered.
ClientCall call_through_library(void* target, const char* op, uint32_t arg)
{
    ClientCall out;
    void* req = nullptr;
    uint32_t type = 0;
    EXPECT_TRUE(WZ_req_lib_initiator_request_create(target, op, 1, &req, &type));
    EXPECT_EQ(type, 2u);
    CDR* cdr = nullptr;
    EXPECT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr));
    EXPECT_TRUE(WZ_cdr_unsigned_long(cdr, &arg));
    EXPECT_TRUE(WZ_req_lib_UNO_IIOP_send_request(req));
    EXPECT_TRUE(WZ_req_lib_UNO_IIOP_recv_reply(req));
    EXPECT_TRUE(WZ_req_lib_UNO_IIOP_decode_reply_header(req, &out.status));
    // This CDR carried the argument out. Switching its action makes the same WZ_cdr calls read the
    // reply instead of writing.
    cdr->action = CDR_DECODE;
    if (out.status == 0)
        EXPECT_TRUE(WZ_cdr_unsigned_long(cdr, &out.result));
    else if (out.status == 1)
        EXPECT_TRUE(WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(req, &out.env));
    else if (out.status == 2)
        EXPECT_TRUE(WZ_req_lib_UNO_IIOP_decode_standard_excep(req, &out.env));
    else if (out.status == 3)
        EXPECT_TRUE(WZ_cdr_object(cdr, &out.forward));
    // Comes last, because the CDR belongs to the request and the reply must be read from it before
    // the request is completed.
    WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    return out;
}

TEST_F(CoreRequests, CollocatedClientPathWithEveryReplyStatus)
{
    void* elsewhere = make_ref("obj-2", "IDL:Test/Thing:1.0", "implOther");
    g_handler = [&](void* target, void* request) {
        CDR* cdr = cdr_of(request);
        uint32_t arg = 0;
        ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &arg));
        std::string impl = QJ_object_get_ImplID(target, 0, nullptr);
        // Both conditions matter. The forwarded call also carries 3, but it arrives at implOther
        // and must fall through to the normal answer; testing arg alone would forward it again.
        if (arg == 3 && impl == "implT") {
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 3));
            ASSERT_TRUE(WZ_cdr_object(cdr, &elsewhere));
        } else if (arg == 2) {
            system_exception(request, "IDL:CORBA/StExcep/NO_RESOURCES:1.0", 0x5A580304, 1);
        } else if (arg == 1) {
            CORBA_Environment env{};
            WZ_set_user_exception(&env, "IDL:Test/Oops:1.0");
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 1));
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(lib(request), &env));
        } else {
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 0));
            // The base tells which object answered: 0 sent to implT gives 100, while 3 sent to
            // implOther gives 1003.
            uint32_t r = impl == "implOther" ? 1000 + arg : 100 + arg;
            ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &r));
        }
    };
    ClientCall ok = call_through_library(target_, "op", 0);
    EXPECT_EQ(ok.status, 0u);
    EXPECT_EQ(ok.result, 100u);
    ClientCall user = call_through_library(target_, "op", 1);
    EXPECT_EQ(user.status, 1u);
    EXPECT_EQ(user.env._major, 1u);
    EXPECT_STREQ(CORBA_exception_id(&user.env), "IDL:Test/Oops:1.0");
    ClientCall sys = call_through_library(target_, "op", 2);
    EXPECT_EQ(sys.status, 2u);
    EXPECT_EQ(sys.env._major, 2u);
    EXPECT_STREQ(CORBA_exception_id(&sys.env), "IDL:CORBA/StExcep/NO_RESOURCES:1.0");
    EXPECT_EQ(sys.env._minor, 0x5A580304u);
    EXPECT_EQ(sys.env._status, 1u);

    ClientCall fwd = call_through_library(target_, "op", 3);
    ASSERT_EQ(fwd.status, 3u);
    ASSERT_NE(fwd.forward, nullptr);
    // The duplicate is made before the forward is set on target_, so the call through it shows
    // that duplicates share the location.
    void* dup = CORBA_object_duplicate(target_, nullptr);
    WZ_req_lib_set_locate_object(target_, fwd.forward);
    // The test gives up its own reference at once. The next call still has to reach the new
    // location, so the forward can't depend on this one.
    CORBA_object_release(fwd.forward, nullptr);
    ClientCall again = call_through_library(dup, "op", 3);
    EXPECT_EQ(again.status, 0u) << "the forward holds for every duplicate";
    EXPECT_EQ(again.result, 1003u);
    // A null location removes the forward, and the next call is answered by implT again with 100.
    WZ_req_lib_set_locate_object(target_, nullptr);
    EXPECT_EQ(call_through_library(target_, "op", 0).result, 100u);
    CORBA_object_release(dup, nullptr);
    CORBA_object_release(elsewhere, nullptr);
}

TEST_F(CoreRequests, RequestLibraryFailuresAreReportedThroughSetStdExReqLib)
{
    void* req = nullptr;
    uint32_t type = 0;
    // The address of a plain int is no object reference, so create must refuse it.
    int dead = 0;
    EXPECT_FALSE(WZ_req_lib_initiator_request_create(&dead, "op", 1, &req, &type));
    CORBA_Environment env{};
    // Turns the library's last failure into a system exception in env, which is why _major is 2.
    SetStdExReqLib(1, &env);
    EXPECT_EQ(env._major, 2u);
    EXPECT_EQ(env._status, 1u);

    // Arranges for the send of "op" to fail. Creating the request still succeeds, and the chosen
    // exception id must come out of SetStdExReqLib.
    ORBCTL_fail(ORBCTL_CALL_SEND, "op", 2, "IDL:CORBA/StExcep/COMM_FAILURE:1.0", 0, 1);
    ASSERT_TRUE(WZ_req_lib_initiator_request_create(target_, "op", 1, &req, &type));
    EXPECT_FALSE(WZ_req_lib_UNO_IIOP_send_request(req));
    SetStdExReqLib(1, &env);
    EXPECT_STREQ(CORBA_exception_id(&env), "IDL:CORBA/StExcep/COMM_FAILURE:1.0");
    // A request that was created must be completed even though its send failed.
    WZ_req_lib_UNO_IIOP_initiator_request_complete(req);

    // In-process: only with a registered method; a forced type without one
    // fails its method lookup.
    ORBCTL_force_request_type(3);
    ASSERT_TRUE(WZ_req_lib_initiator_request_create(target_, "op", 1, &req, &type));
    EXPECT_EQ(type, 3u);
    // Starts as a non-null pointer, so that the null check below proves the failed lookup
    // overwrote it.
    void* method = &env;
    EXPECT_FALSE(WZ_req_lib_INTRA_PROCESS_get_method(req, &method));
    EXPECT_EQ(method, nullptr);
    WZ_req_lib_INTRA_PROCESS_initiator_request_complete(req);
    // Passing 0 ends the forcing; from here the type 3 result comes from the registered method
    // alone.
    ORBCTL_force_request_type(0);
    // Only its address matters: the lookup has to return exactly this pointer, and nothing calls
    // it.
    static int marker;
    WZ_req_lib_INTRA_PROCESS_register_method("IDL:Test/Thing:1.0", "op", &marker);
    ASSERT_TRUE(WZ_req_lib_initiator_request_create(target_, "op", 1, &req, &type));
    EXPECT_EQ(type, 3u);
    EXPECT_TRUE(WZ_req_lib_INTRA_PROCESS_get_method(req, &method));
    EXPECT_EQ(method, &marker);
    WZ_req_lib_INTRA_PROCESS_initiator_request_complete(req);
    // Registering null withdraws the entry, which would otherwise belong to the interface and
    // operation that other tests use.
    WZ_req_lib_INTRA_PROCESS_register_method("IDL:Test/Thing:1.0", "op", nullptr);
}

TEST_F(CoreRequests, ConnectionsReportTheirClientAndTheirClose)
{
    struct Seen {
        unsigned char got;
        int32_t fd;
        unsigned char ipv6;
        unsigned char addr[16];
    };
    // Guards seen, because requests may be handled on threads other than the test's.
    std::mutex m;
    std::vector<Seen> seen;
    g_handler = [&](void*, void*) {
        Seen s{};
        s.got = WZ_ext_get_client_info_ip6(&s.fd, &s.ipv6, s.addr, nullptr, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(s);
    };
    // Static because the disconnect hook is a plain function pointer: its lambda can't capture,
    // but it can use a static. Being static, it also has to be cleared for repeated runs.
    static std::vector<Seen> closed;
    closed.clear();
    void (*saved)(long, void*, unsigned char) = _call_disconnect_cpp_;
    _call_disconnect_cpp_ = [](long fd, void* addr, unsigned char ipv6) {
        Seen s{};
        s.fd = static_cast<int32_t>(fd);
        s.ipv6 = ipv6;
        // The address length follows from ipv6. Copying 16 bytes for an IPv4 client would read
        // past its 4-byte address.
        std::memcpy(s.addr, addr, ipv6 ? 16 : 4);
        closed.push_back(s);
    };
    const unsigned char v4[4] = {10, 0, 0, 7};
    // The remaining bytes are zero; with the last set to 1 the address reads 2001:db8::1.
    unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    int32_t c4 = ORBCTL_connection_open(0, v4);
    int32_t c6 = ORBCTL_connection_open(1, v6);
    EXPECT_GT(c4, 0);
    EXPECT_NE(c4, c6);
    send_and_free(c4);
    send_and_free(c6);
    send_and_free(0);
    const unsigned char ov[4] = {1, 2, 3, 4};
    // The override supplies client information where there is no connection: the third request, on
    // fd 0, finds none, while the fourth, also on fd 0, reports fd 99.
    ORBCTL_set_client_info(1, 99, 0, ov);
    send_and_free(0);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].got);
    EXPECT_EQ(seen[0].fd, c4);
    EXPECT_EQ(seen[0].ipv6, 0);
    EXPECT_EQ(0, std::memcmp(seen[0].addr, v4, 4));
    EXPECT_TRUE(seen[1].got);
    EXPECT_EQ(seen[1].fd, c6);
    EXPECT_EQ(seen[1].ipv6, 1);
    EXPECT_EQ(0, std::memcmp(seen[1].addr, v6, 16));
    EXPECT_FALSE(seen[2].got) << "no connection, no override";
    EXPECT_TRUE(seen[3].got);
    EXPECT_EQ(seen[3].fd, 99);

    // Closing c6 first fixes the order of the reports: closed[0] is the IPv6 client and closed[1]
    // the IPv4 one. The refused second close must not add a report.
    EXPECT_TRUE(ORBCTL_connection_close(c6));
    EXPECT_FALSE(ORBCTL_connection_close(c6)) << "closed already";
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].fd, c6);
    EXPECT_EQ(closed[0].ipv6, 1);
    EXPECT_EQ(0, std::memcmp(closed[0].addr, v6, 16));
    EXPECT_TRUE(ORBCTL_connection_close(c4));
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1].fd, c4);
    ORBCTL_reply r;
    EXPECT_FALSE(ORBCTL_request(c4, target_, "op", 1, nullptr, 0, &r)) << "no requests on a closed connection";
    _call_disconnect_cpp_ = saved;
}

TEST_F(CoreRequests, ConnectionClosedFromInsideOneOfItsRequests)
{
    static int32_t closing = 0;
    // Static so that the captureless hook below can count in it, and set to 0 again for repeated
    // runs.
    static int reports = 0;
    reports = 0;
    void (*saved)(long, void*, unsigned char) = _call_disconnect_cpp_;
    _call_disconnect_cpp_ = [](long, void*, unsigned char) { ++reports; };
    const unsigned char v4[4] = {10, 1, 1, 1};
    closing = ORBCTL_connection_open(0, v4);
    // The close happens while its own request is still running. If it waited for all requests of
    // the connection, it would wait for itself and never return.
    g_handler = [&](void*, void*) { EXPECT_TRUE(ORBCTL_connection_close(closing)); };
    send_and_free(closing);
    EXPECT_EQ(reports, 1) << "no wait for the request that closes its own connection";
    _call_disconnect_cpp_ = saved;
}

TEST_F(CoreRequests, NestedRequestRunsOnTheRequestThreadItself)
{
    std::thread::id outer_thread, inner_thread;
    g_handler = [&](void* target, void* request) {
        std::string op = WZ_server_request_record(request)->operation;
        if (op == "outer") {
            outer_thread = std::this_thread::get_id();
            // The handler is entered a second time before the outer call has replied. Each request
            // has its own record and CDR, so the outer reply can still be encoded afterwards.
            ClientCall inner = call_through_library(target, "inner", 5);
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 0));
            // The outer reply passes on the inner result, so the 55 in its body proves that the
            // nested call completed. The 5 sent inwards is not read.
            uint32_t r = inner.result;
            ASSERT_TRUE(WZ_cdr_unsigned_long(cdr_of(request), &r));
        } else {
            inner_thread = std::this_thread::get_id();
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(lib(request), 0));
            uint32_t r = 55;
            ASSERT_TRUE(WZ_cdr_unsigned_long(cdr_of(request), &r));
        }
    };
    ORBCTL_reply r = request("outer");
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.body_length, 4u);
    EXPECT_EQ(r.body[0], 55);
    // A waited-for collocated request whose group lets it through runs on
    // the calling thread; the nested one stays on that thread too.
    EXPECT_EQ(outer_thread, inner_thread);
    EXPECT_EQ(outer_thread, std::this_thread::get_id());
    ORBCTL_reply_free(&r);
}

TEST_F(CoreRequests, ServerRequestMadeByHandForASkeletonOnTheTestThread)
{
    Bytes args = encode([](CDR* c) {
        unsigned char b = 1;
        WZ_cdr_boolean(c, &b);
    });
    // Builds a server request without dispatching it, so the test takes the skeleton's part: it
    // reads the arguments, encodes the reply and collects it.
    void* req = ORBCTL_server_request_create(target_, "_non_existent", 1, args.data(),
                                             static_cast<uint32_t>(args.size()));
    ASSERT_NE(req, nullptr);
    ref_id_type1* rec = WZ_server_request_record(req);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->target, target_);
    EXPECT_STREQ(rec->operation, "_non_existent");
    CDR* cdr = cdr_of(req);
    unsigned char b = 0;
    ASSERT_TRUE(WZ_cdr_boolean(cdr, &b));
    EXPECT_EQ(b, 1);
    // The arguments were a single boolean, already consumed, so a second read has to fail rather
    // than return leftover data.
    EXPECT_FALSE(WZ_cdr_boolean(cdr, &b)) << "nothing more was sent";
    ASSERT_TRUE(WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0));
    // The reads above left off in decoding; the result has to be written, not read.
    cdr->action = CDR_ENCODE;
    b = 0;
    ASSERT_TRUE(WZ_cdr_boolean(cdr, &b));
    ORBCTL_reply r;
    // Collects what has been encoded so far, so it comes after the result and before the request
    // is destroyed.
    ORBCTL_server_request_reply(req, &r);
    EXPECT_TRUE(r.replied);
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.body_length, 1u);
    EXPECT_EQ(r.body[0], 0);
    ORBCTL_reply_free(&r);
    ORBCTL_server_request_destroy(req);
    EXPECT_EQ(WZ_server_request_record(target_), nullptr) << "an ordinary reference is no request";
}

TEST_F(CoreRequests, TickCallsTheLifespanSlotOneAtATime)
{
    // Static because the slot takes a plain function, so its lambda can't capture.
    static std::atomic<int> ticks{0};
    ticks = 0;
    void (*saved)(void) = _call_poa_inst_lifespan_;
    _call_poa_inst_lifespan_ = nullptr;
    EXPECT_FALSE(ORBCTL_tick());
    _call_poa_inst_lifespan_ = [] { ++ticks; };
    // Taken after the tick with the empty slot, so the expected difference of 2 covers only the
    // ticks that had a function to call.
    uint64_t before = ORBCTL_tick_count();
    EXPECT_TRUE(ORBCTL_tick());
    EXPECT_TRUE(ORBCTL_tick());
    EXPECT_EQ(ticks.load(), 2);
    EXPECT_EQ(ORBCTL_tick_count(), before + 2);
    _call_poa_inst_lifespan_ = saved;
}

}  // namespace
