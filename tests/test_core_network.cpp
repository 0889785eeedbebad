// GIOP over TCP on loopback: requests of every GIOP version in both byte
// orders (byte vectors written from the GIOP rules), a fragmented request,
// LocateRequest, malformed input answered with MessageError, the client
// side of the request library over TCP (replies in fragments included, the
// code sets told on a new connection), stringified references, and the
// disconnect report of a real connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Guards the three globals that the server's callbacks write and the tests read: g_seen_fd,
// g_seen_addr and g_closed. The callbacks are not called by the test body, so a test takes this
// lock before it looks at them.
std::mutex g_m;
int32_t g_seen_fd = 0;
unsigned char g_seen_addr[16];

// Answers "echo" with its ulong argument plus one, "fail" with BAD_PARAM.
void handler(void*, void* request, CORBA_Environment*)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &cdr);
    {
        // Noted before a reply is encoded, so a client that has received its reply can read the
        // descriptor of its own connection here. The block ends the lock before the reply work
        // starts.
        std::lock_guard<std::mutex> lock(g_m);
        unsigned char v6 = 0;
        WZ_ext_get_client_info_ip6(&g_seen_fd, &v6, g_seen_addr, nullptr, nullptr, nullptr);
    }
    if (std::strcmp(rec->operation, "fail") == 0) {
        CORBA_Environment env{};
        CORBA_BOA_set_standard_exception(&env, "IDL:CORBA/StExcep/BAD_PARAM:1.0", 0x5A580007, 1);
        // The reply header goes first with status 2, SYSTEM_EXCEPTION, and the exception follows
        // as the body. The minor code and the completion value 1 set above must arrive at the
        // client unchanged; the client test checks both.
        WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 2);
        WZ_req_lib_UNO_IIOP_encode_standard_excep(rec->req_lib_req, &env);
        return;
    }
    // An argument that cannot be decoded becomes 0xdead, so a request without a body is still
    // answered, with 0xdead + 1. The "no body" case expects just that number.
    uint32_t v = 0;
    if (!WZ_cdr_unsigned_long(cdr, &v))
        v = 0xdead;
    // The same CDR call reads the argument above and writes the result below; encoding the reply
    // header comes in between. Sending 41 thus brings back 42. When the header cannot be encoded,
    // no result is written.
    if (WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0)) {
        ++v;
        WZ_cdr_unsigned_long(cdr, &v);
    }
}

// Descriptors of the connections reported closed, in order of report. A number can turn up again
// once the system reuses it, so a test clears the list before it counts.
std::vector<int32_t> g_closed;
// Narrows the descriptor to the type of g_seen_fd so that the two can be compared directly.
void on_disconnect(long fd, void*, unsigned char)
{
    std::lock_guard<std::mutex> lock(g_m);
    g_closed.push_back(static_cast<int32_t>(fd));
}

// Writes GIOP bytes by hand in either byte order.
struct Writer {
    Bytes b;
    bool big;
    void align(size_t n) { while (b.size() % n) b.push_back(0); }
    void octet(unsigned char v) { b.push_back(v); }
    void ulong(uint32_t v)
    {
        align(4);
        // Shifts instead of copying memory, so the output does not depend on the host's byte
        // order. For 0x01020304 the first octet is 01 when big is set (shift 24) and 04 when it is
        // not (shift 0).
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<unsigned char>(v >> (8 * (big ? 3 - i : i))));
    }
    void ushort(uint16_t v)
    {
        align(2);
        b.push_back(static_cast<unsigned char>(big ? v >> 8 : v & 0xff));
        b.push_back(static_cast<unsigned char>(big ? v & 0xff : v >> 8));
    }
    // The length is aligned to 4 but the octets after it are not padded. The next field has to
    // align itself, as ulong() and ushort() do.
    void octets(const Bytes& v) { ulong(static_cast<uint32_t>(v.size())); b.insert(b.end(), v.begin(), v.end()); }
    // The length counts the terminating NUL, which is sent too: "echo" goes out as length 5 and
    // five octets.
    void string(const char* s) { ulong(static_cast<uint32_t>(std::strlen(s) + 1)); b.insert(b.end(), s, s + std::strlen(s) + 1); }
    // Replaces whatever b held. Bit 0 of the flags octet tells little endian and is set from big;
    // the flags argument adds further bits, such as 2 for more fragments to follow. The size stays
    // zero until finish().
    void header(unsigned char minor, unsigned char type, unsigned char flags = 0)
    {
        b = {'G', 'I', 'O', 'P', 1, minor, static_cast<unsigned char>((big ? 0 : 1) | flags), type, 0, 0, 0, 0};
    }
    // Fills in the size at octets 8 to 11, in the message's own byte order, and counts what
    // follows the 12 header octets. It needs header() to have run, since a shorter buffer would
    // make the subtraction wrap.
    Bytes finish()
    {
        uint32_t size = static_cast<uint32_t>(b.size() - 12);
        for (int i = 0; i < 4; ++i)
            b[8 + i] = static_cast<unsigned char>(size >> (8 * (big ? 3 - i : i)));
        return b;
    }
};

// A service context of a kind the server does not know; it is skipped.
void unknown_context(Writer& w, bool with)
{
    w.ulong(with ? 1 : 0);
    if (with) {
        w.ulong(0x4f424a00);
        w.octets({1, 2, 3});
    }
}

// Builds a complete request for the given GIOP minor version. The layouts differ in more than the
// header octet: before 1.2 the contexts come first and a principal precedes the argument, while
// 1.2 starts with the id, puts the contexts after the operation and aligns the body to 8.
Bytes request(unsigned char minor, bool big, uint32_t id, const Bytes& key, const char* op, uint32_t arg,
              bool with_context = false)
{
    Writer w{{}, big};
    w.header(minor, 0);
    if (minor < 2) {
        unknown_context(w, with_context);
        w.ulong(id);
        w.octet(1);          // response expected
        // GIOP 1.1 added three reserved octets after the response flag. In 1.0 the padding before
        // the key's length takes up the same room, but there it is alignment, not a field.
        if (minor == 1) {
            w.octet(0); w.octet(0); w.octet(0);
        }
        w.octets(key);
        w.string(op);
        w.octets({});        // principal
        w.ulong(arg);
    } else {
        w.ulong(id);
        // Both low response flag bits are set, which asks for a reply from the target.
        w.octet(3);
        w.octet(0); w.octet(0); w.octet(0);
        w.ushort(0);         // KeyAddr
        w.octets(key);
        w.string(op);
        unknown_context(w, with_context);
        // Needed because the contexts can end on a multiple of 4 that is not one of 8. Without it
        // the server would skip four octets of padding that are not there and miss the argument.
        w.align(8);
        w.ulong(arg);
    }
    return w.finish();
}

// A plain blocking client socket that sends and reads raw octets, so the server is tested without
// the client half of the library. It owns its descriptor and closes it when it goes out of scope.
class Peer {
public:
    explicit Peer(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() { close(); }
    bool ok() const { return ok_; }
    // MSG_NOSIGNAL keeps a server that has already closed from killing the test process with
    // SIGPIPE. The result is dropped because a failed send shows up as a missing reply.
    void send(const Bytes& b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    // One whole message, or empty when the peer closed / timed out.
    Bytes receive(int timeout_ms = 5000)
    {
        Bytes head = take(12, timeout_ms);
        if (head.size() < 12)
            return {};
        // The size can be read only after the byte order is known, and that is bit 0 of the flags
        // octet. The octets 00 00 00 10 mean 16 in a big endian header.
        bool little = head[6] & 1;
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
            size |= uint32_t(head[8 + i]) << (8 * (little ? i : 3 - i));
        // If the peer stops halfway, the result is shorter than its header announces, so the
        // callers check the size before they read fields.
        Bytes body = take(size, timeout_ms);
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    // An orderly close makes the socket readable and recv returns 0. Waiting data, an error or a
    // timeout gives false. Waiting data loses one octet here, so read the expected reply first.
    bool closed_by_peer(int timeout_ms = 5000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second call harmless, such as the destructor's after an explicit close: a
        // negative descriptor is not closed again.
        fd_ = -1;
    }

private:
    // Collects up to n octets over as many reads as TCP needs. The timeout applies to each wait,
    // not to the whole, and on a timeout, close or error the octets read so far are returned.
    Bytes take(size_t n, int timeout_ms)
    {
        Bytes out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                break;
            unsigned char buf[4096];
            // Asks for no more than is still missing, so the start of the next pipelined message
            // stays in the socket for the next receive().
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    int fd_ = -1;
    bool ok_ = false;
};

// Reads a ulong at an offset counted from the start of the whole message, because the byte order
// comes from octet 6 of its header. The caller must make sure that at + 4 octets are there.
uint32_t read_ulong(const Bytes& m, size_t at)
{
    bool little = m[6] & 1;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(m[at + i]) << (8 * (little ? i : 3 - i));
    return v;
}

class CoreNetwork : public ::testing::Test {
protected:
    // The slots are filled once, before any connection exists, as the
    // layer does at its initialisation.
    static void SetUpTestSuite()
    {
        _call_cpp_ = handler;
        _call_disconnect_cpp_ = on_disconnect;
    }
    void SetUp() override
    {
        // Each test starts from a reset library and asks for the port anew; the reference and its
        // key are made after the reset and are valid for this test.
        ORBCTL_reset();
        port_ = ORBCTL_listen_port();
        ASSERT_GT(port_, 0);
        CORBA_Environment env{};
        // The reference data. The LocateRequest test uses the same two octets again, so that its
        // transient reference differs from target_ in lifetime alone.
        unsigned char d[] = {'k', 1};
        CORBA_sequence_octet seq{2, 2, d};
        target_ = QJ_create_object_reference(&seq, "IDL:Net/Thing:1.0", "netimpl", &env);
        uint32_t n = 0;
        // The key comes back in memory that CORBA_free releases, so it is copied into key_ first.
        unsigned char* k = ORBCTL_object_key(target_, &n);
        key_.assign(k, k + n);
        CORBA_free(k);
    }
    void TearDown() override
    {
        // The reference is given back before the reset clears the library's state.
        CORBA_object_release(target_, nullptr);
        ORBCTL_reset();
    }
    int port_ = 0;
    void* target_ = nullptr;
    Bytes key_;
};

// All five requests share one connection, so a request that left octets unread would spoil the one
// after it. Ids run from 101 to 105, which ties a reply to its request.
TEST_F(CoreNetwork, RequestsOfEveryVersionAndByteOrderAreServed)
{
    struct Case {
        unsigned char minor;
        bool big;
        bool context;
    } cases[] = {{0, true, true}, {0, false, false}, {1, true, false}, {2, true, false}, {2, false, true}};
    Peer peer(port_);
    ASSERT_TRUE(peer.ok());
    uint32_t id = 100;
    for (const Case& c : cases) {
        peer.send(request(c.minor, c.big, ++id, key_, "echo", 41, c.context));
        Bytes reply = peer.receive();
        ASSERT_GE(reply.size(), 24u) << "GIOP 1." << int(c.minor);
        EXPECT_EQ(reply[5], c.minor) << "answered in the request's version";
        EXPECT_EQ(reply[7], 1);
        // Offset of the request id. Before 1.2 a reply starts with the context count, so the id is
        // at 16 and the status at 20; in 1.2 they are at 12 and 16 with the count after them.
        // Either way the body starts at 24.
        size_t at = 12;
        if (c.minor < 2)
            at += 4;   // no service context
        EXPECT_EQ(read_ulong(reply, at), id);
        EXPECT_EQ(read_ulong(reply, at + 4), 0u) << "NO_EXCEPTION";
        size_t body = c.minor < 2 ? at + 8 : 24;
        ASSERT_GE(reply.size(), body + 4);
        EXPECT_EQ(read_ulong(reply, body), 42u);
    }
}

TEST_F(CoreNetwork, FragmentedRequestIsPutTogether)
{
    Bytes whole = request(2, false, 7, key_, "echo", 9);
    // First part: everything up to an 8-multiple of the body, then a
    // Fragment with the request id and the rest.
    size_t cut = 12 + ((whole.size() - 12 - 4) / 8) * 8;
    Bytes first(whole.begin(), whole.begin() + static_cast<long>(cut));
    // Sets the bit for more fragments to follow. Without it the server would take the shortened
    // request for a complete one.
    first[6] |= 2;
    uint32_t size1 = static_cast<uint32_t>(first.size() - 12);
    // The announced size must shrink with the message, or the server would take the Fragment's
    // header for the missing end of the body.
    std::memcpy(&first[8], &size1, 4);
    Writer frag{{}, false};
    frag.header(2, 7);
    // A 1.2 Fragment starts with the id of the request it continues, here the 7 given to request()
    // above.
    frag.ulong(7);
    frag.b.insert(frag.b.end(), whole.begin() + static_cast<long>(cut), whole.end());
    Peer peer(port_);
    peer.send(first);
    peer.send(frag.finish());
    Bytes reply = peer.receive();
    ASSERT_GE(reply.size(), 28u);
    EXPECT_EQ(read_ulong(reply, 16), 0u);
    EXPECT_EQ(read_ulong(reply, 24), 10u);
}

TEST_F(CoreNetwork, LocateRequestTellsWhetherTheKeyIsOurs)
{
    // The same reference as one that lives no longer than this run, and its
    // key as another run would have made it.
    CORBA_Environment env{};
    unsigned char d[] = {'k', 1};
    CORBA_sequence_octet seq{2, 2, d};
    void* transient = WZ_create_transient_object_reference(&seq, "IDL:Net/Thing:1.0", "netimpl", &env);
    uint32_t n = 0;
    unsigned char* k = ORBCTL_object_key(transient, &n);
    // Copied before the memory and the reference are released; the key must still be known to the
    // server after that.
    const Bytes this_run(k, k + n);
    CORBA_free(k);
    CORBA_object_release(transient, nullptr);
    Bytes other_run = this_run;
    other_run[3] ^= 0x80;   // the first byte of the run stamp
    const std::pair<Bytes, uint32_t> cases[] = {
        {key_, 1}, {Bytes{'x'}, 0}, {this_run, 1}, {other_run, 0}};   // 1: OBJECT_HERE
    Peer peer(port_);
    for (const auto& [key, status] : cases) {
        // Message type 3 is LocateRequest: an id and a target address, with no operation or body.
        // The answer is type 4 with the id and the status, 12 + 4 + 4 = 20 octets.
        Writer w{{}, false};
        w.header(2, 3);
        w.ulong(5);
        w.ushort(0);
        w.octets(key);
        peer.send(w.finish());
        Bytes reply = peer.receive();
        ASSERT_EQ(reply.size(), 20u);
        EXPECT_EQ(reply[7], 4);
        EXPECT_EQ(read_ulong(reply, 12), 5u);
        EXPECT_EQ(read_ulong(reply, 16), status);
    }
}

TEST_F(CoreNetwork, MalformedInputGetsMessageErrorAndTheConnectionCloses)
{
    Bytes lying = request(2, false, 1, key_, "echo", 1);
    // The operation's length claims more than the message holds.
    size_t op_len_at = 12 + 4 + 4 + 2 + 2 + 4 + key_.size();   // id, flags, KeyAddr, key
    while (op_len_at % 4)
        ++op_len_at;
    uint32_t huge = 0x7fffffff;
    std::memcpy(&lying[op_len_at], &huge, 4);
    // Lowers the limit to 1 MiB so that a header announcing 2 MiB passes it. The store is atomic
    // because the setting is shared with the running server.
    __atomic_store_n(&WZ_sys_params.max_message, 1u << 20, __ATOMIC_RELAXED);
    // In little endian the size octets 0, 0, 0x20, 0 mean 0x200000. No body is sent, so the answer
    // has to come from the header alone.
    Bytes too_long = {'G', 'I', 'O', 'P', 1, 2, 1, 0, 0, 0, 0x20, 0};   // 2 MiB announced
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {{"wrong magic", {'G', 'I', 'O', 'X', 1, 2, 1, 0, 0, 0, 0, 0}},
                 {"length past the limit", too_long},
                 {"lying string length", lying},
                 {"unknown message type", {'G', 'I', 'O', 'P', 1, 2, 1, 9, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        // Each case needs its own connection, since the server is expected to close it after the
        // MessageError.
        Peer peer(port_);
        peer.send(c.bytes);
        Bytes reply = peer.receive();
        // A MessageError is a bare header of 12 octets with type 6 and no body.
        ASSERT_EQ(reply.size(), 12u) << c.what;
        EXPECT_EQ(reply[7], 6) << c.what << ": MessageError";
        EXPECT_TRUE(peer.closed_by_peer()) << c.what;
    }
    // The limit is global and outlasts this test, so the larger value is put back for the requests
    // that follow.
    __atomic_store_n(&WZ_sys_params.max_message, 16u * 1024u * 1024u, __ATOMIC_RELAXED);
    // A truncated header followed by a close harms nothing.
    {
        Peer peer(port_);
        peer.send({'G', 'I', 'O'});
    }
    Peer after(port_);
    after.send(request(2, false, 3, key_, "echo", 1));
    EXPECT_FALSE(after.receive().empty()) << "the server still serves";
}

// GIOP 1.2 request headers at the edges of their layout: the key's and the
// operation's lengths move the alignment of what follows, the operation may
// come without its NUL, the body may be missing or lack room for its
// alignment. Each header is read alike in both byte orders, alone on its
// connection and among the others in one pipeline.
struct HeaderCase {
    const char* what;
    // The lengths 0 to 4 in the table move the end of the key through each position within a group
    // of four octets.
    int key;              // -1: the served object's key, else that many octets of no object
    const char* op;       // null: an empty string sent without its NUL
    enum Tail { arg, none, stray } tail;   // the ulong argument, no body, one octet
    bool context = false;
    bool op_nul = true;
    // The addressing kind. 0 is a plain object key; the table uses 3 as a kind the server must
    // refuse.
    uint16_t disc = 0;
    // Announces 0x1000 octets of key but sends the few that key asks for.
    bool key_too_long = false;
    // no_object is a normal reply carrying a system exception, and the connection stays open.
    // message_error means the header could not be read, and the connection is closed.
    enum Answer { served, no_object, message_error } answer;
    uint32_t result = 0;   // served: the reply's ulong
};

// Writes the same 1.2 layout as request(), but lets a case bend single fields. The size in the
// header still matches what is sent, so a refusal comes from the fields inside and not from the
// message's length.
Bytes header_case(const HeaderCase& c, bool big, uint32_t id, const Bytes& served_key)
{
    Writer w{{}, big};
    w.header(2, 0);
    w.ulong(id);
    w.octet(3);
    w.octet(0); w.octet(0); w.octet(0);
    w.ushort(c.disc);
    Bytes key = c.key < 0 ? served_key : Bytes(static_cast<size_t>(c.key), 'q');
    if (c.key_too_long) {
        w.ulong(0x1000);
        w.b.insert(w.b.end(), key.begin(), key.end());
    } else {
        w.octets(key);
    }
    if (!c.op) {
        w.ulong(0);
    } else if (!c.op_nul) {
        // Both the length and the octets leave out the NUL, so the string is consistent in itself
        // and lacks just its terminator.
        w.ulong(static_cast<uint32_t>(std::strlen(c.op)));
        w.b.insert(w.b.end(), c.op, c.op + std::strlen(c.op));
    } else {
        w.string(c.op);
    }
    unknown_context(w, c.context);
    // The padding belongs to the body: it is written when an argument follows. The stray octet
    // goes right behind the contexts, whatever the alignment there.
    if (c.tail == HeaderCase::arg) {
        w.align(8);
        w.ulong(41);
    } else if (c.tail == HeaderCase::stray) {
        w.octet(7);
    }
    return w.finish();
}

// Checks one reply against its case. A fatal assertion leaves this function but not the caller, so
// the caller's loop goes on to the next case.
void expect_answer(const HeaderCase& c, const Bytes& reply, uint32_t id, const std::string& where)
{
    ASSERT_GE(reply.size(), 12u) << where;
    // A MessageError carries no request id or status, so its type is all there is to compare.
    if (c.answer == HeaderCase::message_error) {
        EXPECT_EQ(reply[7], 6) << where;
        return;
    }
    ASSERT_EQ(reply[7], 1) << where;
    ASSERT_GE(reply.size(), 24u) << where;
    EXPECT_EQ(read_ulong(reply, 12), id) << where;
    // Status 0 is NO_EXCEPTION and 2 is SYSTEM_EXCEPTION, the answer for a key that names no
    // object.
    EXPECT_EQ(read_ulong(reply, 16), c.answer == HeaderCase::served ? 0u : 2u) << where;
    if (c.answer == HeaderCase::served) {
        ASSERT_GE(reply.size(), 28u) << where;
        EXPECT_EQ(read_ulong(reply, 24), c.result) << where;
    }
}

TEST_F(CoreNetwork, RequestHeadersAtTheEdgesOfTheirLayout)
{
    using H = HeaderCase;
    // With a key of 1 the key ends at 29, the operation runs from 32 to 41 and the context count
    // from 44 to 48, so an octet at 48 needs no padding. With a key of 5 the key ends at 33, the
    // operation runs from 36 to 45 and the count from 48 to 52; the body would start at 56, but
    // the message ends at 53.
    const H cases[] = {
        {"served key", -1, "echo", H::arg, false, true, 0, false, H::served, 42},
        {"with a service context", -1, "echo", H::arg, true, true, 0, false, H::served, 42},
        {"empty operation without NUL", -1, nullptr, H::arg, false, true, 0, false, H::served, 42},
        {"no body", -1, "echo", H::none, false, true, 0, false, H::served, 0xdead + 1},
        {"longer operation", -1, "echo-echo-echo-echo", H::arg, false, true, 0, false, H::served, 42},
        {"empty key", 0, "echo", H::arg, false, true, 0, false, H::no_object},
        {"key of 1", 1, "echo", H::arg, false, true, 0, false, H::no_object},
        {"key of 2", 2, "echo", H::arg, false, true, 0, false, H::no_object},
        {"key of 3", 3, "echo", H::arg, false, true, 0, false, H::no_object},
        {"key of 4", 4, "echo", H::arg, false, true, 0, false, H::no_object},
        // Key 1, "echo": the contexts end on 8, the octet is the body.
        {"one octet of body", 1, "echo", H::stray, false, true, 0, false, H::no_object},
        // Key 5, "echo": they end on 4, the octet leaves no room to align.
        {"body without room to align", 5, "echo", H::stray, false, true, 0, false, H::message_error},
        {"operation without NUL", -1, "echo", H::arg, false, false, 0, false, H::message_error},
        {"key longer than the message", 3, "echo", H::arg, false, true, 0, true, H::message_error},
        {"unknown addressing", -1, "echo", H::arg, false, true, 3, false, H::message_error},
    };
    for (bool big : {false, true}) {
        const std::string order = big ? " (big endian)" : " (little endian)";
        // Counts on through the single requests and the pipeline, so no id is used twice within
        // one byte order: 501 to 515 for the 15 single ones, 516 to 526 for the 11 in the
        // pipeline.
        uint32_t id = 500;
        for (const H& c : cases) {
            Peer peer(port_);
            ASSERT_TRUE(peer.ok());
            peer.send(header_case(c, big, ++id, key_));
            expect_answer(c, peer.receive(), id, c.what + order);
            if (c.answer == H::message_error) {
                EXPECT_TRUE(peer.closed_by_peer()) << c.what << order;
            }
        }
        // The readable ones in one pipeline, read from one buffer; the
        // replies come in the order the requests finish.
        Bytes all;
        std::map<uint32_t, const H*> sent;
        for (const H& c : cases) {
            // An unreadable header makes the server close the connection, which would cut off the
            // requests behind it.
            if (c.answer == H::message_error)
                continue;
            Bytes m = header_case(c, big, ++id, key_);
            all.insert(all.end(), m.begin(), m.end());
            sent[id] = &c;
        }
        Peer peer(port_);
        peer.send(all);
        for (size_t i = 0; i < sent.size(); ++i) {
            Bytes reply = peer.receive();
            ASSERT_GE(reply.size(), 16u) << "pipelined" << order;
            // Replies may overtake each other, so the id picks the case to compare with. This is
            // why at least 16 octets are required first.
            auto it = sent.find(read_ulong(reply, 12));
            ASSERT_NE(it, sent.end()) << "pipelined" << order;
            expect_answer(*it->second, reply, it->first, std::string("pipelined: ") + it->second->what + order);
        }
    }
}

TEST_F(CoreNetwork, ClientLibraryOverTcpAndStringifiedReferences)
{
    // A corbaloc naming the endpoint by another host text is a remote
    // reference: requests on it go over TCP.
    std::string loc = "corbaloc:iiop:1.2@localhost:" + std::to_string(port_) + "/";
    // Every octet of the key is escaped, printable or not, because a key is binary and may hold
    // characters with a meaning in the URL. The buffer fits a percent sign, two hex digits and the
    // NUL.
    for (unsigned char b : key_) {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02x", b);
        loc += esc;
    }
    CORBA_Environment env{};
    void* remote = WZ_string_to_object(loc.c_str(), &env);
    ASSERT_NE(remote, nullptr);
    // Both operations use the same reference. The steps keep one order: create, encode the
    // argument, send, receive, decode the reply header, read the result or exception, complete.
    for (const char* op : {"echo", "fail"}) {
        void* req = nullptr;
        uint32_t type = 0;
        ASSERT_TRUE(WZ_req_lib_initiator_request_create(remote, op, 1, &req, &type));
        EXPECT_EQ(type, 2u);
        CDR* cdr = nullptr;
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr));
        // 9 is no reply status used here, so a status the library failed to set cannot pass for
        // success.
        uint32_t arg = 5, status = 9;
        ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &arg));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_send_request(req));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_recv_reply(req));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status));
        if (std::strcmp(op, "echo") == 0) {
            EXPECT_EQ(status, 0u);
            uint32_t result = 0;
            // The CDR fetched before sending is used again to read the result: after the reply
            // header is decoded, it stands at the reply's body.
            ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &result));
            EXPECT_EQ(result, 6u);
        } else {
            ASSERT_EQ(status, 2u);
            CORBA_Environment ex{};
            // The exception takes the place of the result in the body, so it can be decoded once
            // the header is done. The values compared are the ones handler() put in.
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_decode_standard_excep(req, &ex));
            EXPECT_STREQ(CORBA_exception_id(&ex), "IDL:CORBA/StExcep/BAD_PARAM:1.0");
            EXPECT_EQ(ex._minor, 0x5A580007u);
            EXPECT_EQ(ex._status, 1u);
        }
        // Ends the request after success and after an exception alike; the loop creates a new one
        // for the next operation.
        WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    }
    CORBA_object_release(remote, nullptr);

    // Round trip through the stringified form: the reference read back must name the same object
    // and still yield the implementation id given at its creation.
    char* ior = WZ_object_to_string(target_, &env);
    ASSERT_NE(ior, nullptr);
    void* back = WZ_string_to_object(ior, &env);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(CORBA_object_is_equivalent(back, target_, &env));
    EXPECT_STREQ(QJ_object_get_ImplID(back, 0, &env), "netimpl");
    CORBA_free(ior);
    CORBA_object_release(back, nullptr);
}

TEST_F(CoreNetwork, ClosedConnectionReachesTheDisconnectSlotWithItsNumber)
{
    {
        std::lock_guard<std::mutex> lock(g_m);
        g_closed.clear();
    }
    int32_t seen = 0;
    {
        // The received reply shows that the handler has run, so g_seen_fd is this connection's
        // number. At the end of the block the lock is released before the Peer closes, since the
        // lock was taken later; on_disconnect can then take it.
        Peer peer(port_);
        peer.send(request(2, false, 1, key_, "echo", 1));
        ASSERT_FALSE(peer.receive().empty());
        std::lock_guard<std::mutex> lock(g_m);
        seen = g_seen_fd;
        EXPECT_EQ(0, std::memcmp(g_seen_addr, "\x7f\x00\x00\x01", 4));
    }
    // The report of a connection of an earlier test may come in meanwhile:
    // only this connection's own report counts.
    auto reports = [&] {
        std::lock_guard<std::mutex> lock(g_m);
        return std::count(g_closed.begin(), g_closed.end(), seen);
    };
    // The report comes from the server in its own time. The lock is taken anew for each look, so
    // the callback can get in between, and the wait ends after 500 steps of 10 ms, about 5
    // seconds.
    for (int i = 0; i < 500 && reports() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one: a closed connection must not be reported twice.
    EXPECT_EQ(reports(), 1);
}

TEST_F(CoreNetwork, BrokenConnectionFailsItsRequestAndIsOpenedAnew)
{
    // A server of our own that drops the first connection after reading a
    // request and answers on the second.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Port 0 lets the system choose a free one, and getsockname tells which. Listening starts
    // before the thread does, so a client that is quicker than accept waits in the queue instead
    // of being refused.
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::thread fake([lfd] {
        for (int round = 0; round < 2; ++round) {
            int fd = ::accept(lfd, nullptr, nullptr);
            unsigned char head[12];
            if (::recv(fd, head, 12, MSG_WAITALL) != 12) {
                ::close(fd);
                continue;
            }
            uint32_t size;
            std::memcpy(&size, head + 8, 4);
            std::vector<unsigned char> body(size);
            ::recv(fd, body.data(), size, MSG_WAITALL);
            // The first round falls through to the close without an answer. The second takes the
            // id from the first four body octets, where a 1.2 request has it, and replies with no
            // exception and 77.
            if (round == 1) {
                uint32_t id;
                std::memcpy(&id, body.data(), 4);
                Writer w{{}, false};
                w.header(2, 1);
                w.ulong(id);
                w.ulong(0);
                w.ulong(0);
                w.align(8);
                w.ulong(77);
                Bytes reply = w.finish();
                (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    });
    std::string loc = "corbaloc:iiop:127.0.0.1:" + std::to_string(port) + "/k";
    CORBA_Environment env{};
    void* remote = WZ_string_to_object(loc.c_str(), &env);
    ASSERT_NE(remote, nullptr);
    // One reference for both rounds. The first request must fail without ruining the reference,
    // and the second succeeds only if the library opens a new connection.
    for (int round = 0; round < 2; ++round) {
        void* req = nullptr;
        uint32_t type = 0;
        ASSERT_TRUE(WZ_req_lib_initiator_request_create(remote, "op", 1, &req, &type));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_send_request(req));
        bool got = WZ_req_lib_UNO_IIOP_recv_reply(req);
        if (round == 0) {
            EXPECT_FALSE(got);
            CORBA_Environment ex{};
            // Turns the failure into the exception a caller would see. The request had been sent
            // when the connection broke, so whether it ran is unknown: completion 2 is
            // COMPLETED_MAYBE.
            SetStdExReqLib(2, &ex);
            EXPECT_STREQ(CORBA_exception_id(&ex), "IDL:CORBA/StExcep/COMM_FAILURE:1.0");
            EXPECT_EQ(ex._status, 2u);
        } else {
            ASSERT_TRUE(got);
            uint32_t status = 9, result = 0;
            CDR* cdr = nullptr;
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status));
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr));
            EXPECT_EQ(status, 0u);
            ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &result));
            EXPECT_EQ(result, 77u);
        }
        WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    }
    CORBA_object_release(remote, nullptr);
    // The server thread ends after two connections, so the join depends on the client having
    // opened both.
    fake.join();
    ::close(lfd);
}

// A server of our own that answers each request with `count` ulongs
// (0, 1, 2, ...) in a reply of the request's GIOP version and the other
// byte order, cut into `pieces` messages: the Reply with more to follow,
// then Fragments. With `context`, the reply carries a service context.
void fragmenting_server(int lfd, int requests, uint32_t count, int pieces, bool context)
{
    // Accepts a single connection, so the client has to send all its requests on the one it opened
    // first.
    int fd = ::accept(lfd, nullptr, nullptr);
    for (int r = 0; r < requests; ++r) {
        unsigned char head[12];
        if (::recv(fd, head, 12, MSG_WAITALL) != 12)
            break;
        const bool little = head[6] & 1;
        const unsigned char minor = head[5];
        Bytes msg(head, head + 12);
        uint32_t size = read_ulong(msg, 8);
        Bytes body(size);
        if (::recv(fd, body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size))
            break;
        msg.insert(msg.end(), body.begin(), body.end());
        size_t at = 12;
        if (minor < 2) {   // service contexts come before the request id
            // The second initializer moves past the count once n has been read, then sets i to 0.
            // Each turn skips a context's id, its length and its data.
            for (uint32_t n = read_ulong(msg, at), i = (at += 4, 0); i < n; ++i) {
                at += 4;
                at += 4 + read_ulong(msg, at);
                // Contexts are not padded at their end, so the next field starts at the next
                // multiple of 4: 27 becomes (27 - 12 + 3) / 4 * 4 + 12 = 28.
                at = (at - 12 + 3) / 4 * 4 + 12;
            }
        }
        const uint32_t id = read_ulong(msg, at);
        Writer w{{}, !little};
        w.header(minor, 1);
        if (minor < 2)
            unknown_context(w, context);
        w.ulong(id);
        w.ulong(0);       // NO_EXCEPTION
        if (minor >= 2) {
            unknown_context(w, context);
            w.align(8);
        }
        w.ulong(count);
        for (uint32_t i = 0; i < count; ++i)
            w.ulong(i);
        Bytes whole = w.finish();
        // Octets of body per part, rounded up to a multiple of 8; the last part takes what is
        // left. For 3000 ulongs in five 1.2 parts with a context, the body is 12032 octets: 12032
        // / 5 = 2406 becomes 2408, and the last part holds 2400.
        const size_t step = ((whole.size() - 12) / pieces + 7) / 8 * 8;
        for (int k = 0; k < pieces; ++k) {
            // Offsets into the whole message. The whole's own header is skipped, as each part gets
            // a header with its own size and flags.
            const size_t from = 12 + k * step, to = k + 1 == pieces ? whole.size() : 12 + (k + 1) * step;
            const unsigned char more = k + 1 < pieces ? 2 : 0;
            Writer part{{}, !little};
            if (k == 0) {
                part.header(minor, 1, more);
            } else {
                part.header(minor, 7, more);
                // A 1.1 Fragment has no request id and continues whatever message is open on the
                // connection; 1.2 names the request.
                if (minor >= 2)
                    part.ulong(id);
            }
            part.b.insert(part.b.end(), whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(to));
            Bytes out = part.finish();
            (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
    ::close(fd);
}

TEST_F(CoreNetwork, ReplyWholeOrInFragmentsIsRead)
{
    struct Case {
        const char* version;
        int pieces;
        bool context;
    } cases[] = {{"1.2", 1, false}, {"1.2", 1, true}, {"1.2", 2, false}, {"1.2", 5, true},
                 {"1.1", 1, true},  {"1.1", 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " in " + std::to_string(c.pieces) +
                     (c.context ? ", with a service context" : ""));
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(lfd, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        const uint32_t count = 3000;
        // Told to serve two requests, to match the two rounds below; the thread then closes and
        // can be joined.
        std::thread fake(fragmenting_server, lfd, 2, count, c.pieces, c.context);
        std::string loc = std::string("corbaloc:iiop:") + c.version + "@127.0.0.1:" +
                          std::to_string(ntohs(a.sin_port)) + "/k";
        CORBA_Environment env{};
        void* remote = WZ_string_to_object(loc.c_str(), &env);
        ASSERT_NE(remote, nullptr);
        // Two requests: the second shows the connection still in step.
        for (int round = 0; round < 2; ++round) {
            void* req = nullptr;
            uint32_t type = 0, status = 9, n = 0;
            ASSERT_TRUE(WZ_req_lib_initiator_request_create(remote, "op", 1, &req, &type));
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_send_request(req));
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_recv_reply(req));
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status));
            EXPECT_EQ(status, 0u);
            CDR* cdr = nullptr;
            ASSERT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr));
            ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &n));
            ASSERT_EQ(n, count);
            bool in_order = true;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t v = ~0u;
                // The decode comes first in the chain, so every value is read even after a
                // mismatch, and one expectation reports the result for all 3000. A failed decode
                // leaves in_order false for good.
                in_order = WZ_cdr_unsigned_long(cdr, &v) && v == i && in_order;
            }
            EXPECT_TRUE(in_order);
            WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
        }
        CORBA_object_release(remote, nullptr);
        fake.join();
        ::close(lfd);
    }
}

// The first request on a client connection carries the CodeSets service
// context (ISO 8859-1, UTF-16); later ones carry none. Either way the
// argument after the header still decodes at its place.
TEST_F(CoreNetwork, FirstRequestOfAConnectionTellsTheCodeSets)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // Starts with a context count of 9, so a request that never arrived cannot look like one
    // without contexts. The thread writes these by reference, and the test reads them after the
    // join.
    struct Seen {
        uint32_t contexts = 9, context_id = 0, char_set = 0, wchar_set = 0, arg = 0;
    } seen[2];
    std::thread fake([lfd, &seen] {
        int fd = ::accept(lfd, nullptr, nullptr);
        for (Seen& s : seen) {
            unsigned char head[12];
            if (::recv(fd, head, 12, MSG_WAITALL) != 12)
                break;
            Bytes msg(head, head + 12);
            Bytes body(read_ulong(msg, 8));
            ::recv(fd, body.data(), body.size(), MSG_WAITALL);
            msg.insert(msg.end(), body.begin(), body.end());
            const uint32_t id = read_ulong(msg, 12);
            size_t at = 24;                              // the key, after the KeyAddr
            // Skips the length and the octets, then rounds up to 4. The key "key" gives (24 + 4 +
            // 3 + 3) / 4 * 4 = 32, and "operation" with its NUL then gives 48, where the context
            // count lies.
            at = (at + 4 + read_ulong(msg, at) + 3) / 4 * 4;
            at = (at + 4 + read_ulong(msg, at) + 3) / 4 * 4;   // the operation
            s.contexts = read_ulong(msg, at);
            at += 4;
            if (s.contexts == 1) {
                s.context_id = read_ulong(msg, at);
                // The context's data is an encapsulation: a byte order octet, three octets of
                // padding, then the two code sets. Counted from the context's id, they lie at 12
                // and 16.
                s.char_set = read_ulong(msg, at + 12);   // after the length and the byte order
                s.wchar_set = read_ulong(msg, at + 16);
                at += 8 + read_ulong(msg, at + 4);
            }
            // With no context, at is 52 and the argument lies at 56. With the 12 octets of code
            // sets, at is 52 + 8 + 12 = 72, already a multiple of 8.
            at = (at + 7) / 8 * 8;
            s.arg = read_ulong(msg, at);
            // Replies in the byte order of the request, with an empty body; the client needs an
            // answer before it sends its second request.
            Writer w{{}, !(msg[6] & 1)};
            w.header(2, 1);
            w.ulong(id);
            w.ulong(0);
            w.ulong(0);
            Bytes reply = w.finish();
            (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    std::string loc = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/key";
    CORBA_Environment env{};
    void* remote = WZ_string_to_object(loc.c_str(), &env);
    ASSERT_NE(remote, nullptr);
    for (uint32_t arg : {41u, 42u}) {
        void* req = nullptr;
        uint32_t type = 0;
        ASSERT_TRUE(WZ_req_lib_initiator_request_create(remote, "operation", 1, &req, &type));
        CDR* cdr = nullptr;
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr));
        ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &arg));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_send_request(req));
        EXPECT_TRUE(WZ_req_lib_UNO_IIOP_recv_reply(req));
        WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    }
    CORBA_object_release(remote, nullptr);
    fake.join();
    ::close(lfd);
    EXPECT_EQ(seen[0].contexts, 1u);
    EXPECT_EQ(seen[0].context_id, 1u);
    EXPECT_EQ(seen[0].char_set, 0x00010001u);
    EXPECT_EQ(seen[0].wchar_set, 0x00010109u);
    EXPECT_EQ(seen[0].arg, 41u);
    EXPECT_EQ(seen[1].contexts, 0u);
    EXPECT_EQ(seen[1].arg, 42u);
}

// The client side writes its trace lines: the connection it opens, each
// request sent, how each reply came back, a connection the server closes
// with a request pending, and an address nothing listens on.
TEST_F(CoreNetwork, ClientSideWritesItsTraceLines)
{
    std::string loc = "corbaloc:iiop:1.2@localhost:" + std::to_string(port_) + "/";
    for (unsigned char b : key_) {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02x", b);
        loc += esc;
    }
    // A server that reads one request and closes the connection.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t alen = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    const int closing_port = ntohs(a.sin_port);
    // Takes the message header and closes without a reply, which leaves the client's request
    // pending.
    std::thread closing([lfd] {
        int fd = ::accept(lfd, nullptr, nullptr);
        unsigned char head[12];
        (void)!::recv(fd, head, 12, MSG_WAITALL);
        ::close(fd);
    });
    // An address nothing listens on: a port taken and given back.
    int spare = ::socket(AF_INET, SOCK_STREAM, 0);
    // Copies the loopback address and clears the port, so that the system picks another one. The
    // socket is bound but never listens.
    sockaddr_in b = a;
    b.sin_port = 0;
    ASSERT_EQ(::bind(spare, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    socklen_t blen = sizeof b;
    ::getsockname(spare, reinterpret_cast<sockaddr*>(&b), &blen);
    const int refused_port = ntohs(b.sin_port);
    ::close(spare);

    struct Case {
        std::string where;
        const char* operation;
        // Other lines may stand between these. The "fail" case lists no opened connection, because
        // the one from "echo" to the same endpoint may serve it.
        std::vector<std::string> lines;  // in this order, among others
    };
    const std::string here = "localhost:" + std::to_string(port_);
    const std::string closer = "127.0.0.1:" + std::to_string(closing_port);
    const std::string nobody = "127.0.0.1:" + std::to_string(refused_port);
    const Case cases[] = {
        {loc, "echo",
         {"client: connection opened " + here, "client: request # 'echo' sent",
          "client: request # 'echo' reply received"}},
        {loc, "fail",
         {"client: request # 'fail' sent",
          "client: request # 'fail' system exception IDL:omg.org/CORBA/BAD_PARAM:1.0"}},
        {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(closing_port) + "/k", "lost",
         {"client: connection opened " + closer, "client: request # 'lost' sent",
          "client: connection closed " + closer, "client: request # 'lost' got no reply [COMM_FAILURE]"}},
        {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(refused_port) + "/k", "nowhere",
         {"client: connection refused " + nobody,
          "client: request # 'nowhere' not sent [TRANSIENT]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        CORBA_Environment env{};
        void* remote = WZ_string_to_object(c.where.c_str(), &env);
        ASSERT_NE(remote, nullptr);
        // Cleared and switched on after the reference exists, so the capture covers the request
        // alone. It stays on until the request is complete, as the last line may be written late.
        ORBCTL_trace_clear();
        ORBCTL_trace_capture(1);
        void* req = nullptr;
        uint32_t type = 0;
        ASSERT_TRUE(WZ_req_lib_initiator_request_create(remote, c.operation, 1, &req, &type));
        CDR* cdr = nullptr;
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr));
        uint32_t arg = 5;
        ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &arg));
        // A refused connection already fails the send, and then there is no reply to wait for.
        if (WZ_req_lib_UNO_IIOP_send_request(req))
            WZ_req_lib_UNO_IIOP_recv_reply(req);
        WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
        ORBCTL_trace_capture(0);
        std::vector<std::string> lines;
        for (size_t i = 0; i < ORBCTL_trace_count(); ++i) {
            char* line = ORBCTL_trace_line(i);
            std::string text = line ? line : "";
            CORBA_free(line);
            // The request id varies; it is written as '#' here.
            const size_t id = text.find("request ");
            // 8 is the length of "request " with its space, so the text from there to the next
            // space is the id: "client: request 17 'echo' sent" becomes "client: request # 'echo'
            // sent".
            if (id != std::string::npos) {
                const size_t end = text.find(' ', id + 8);
                text.replace(id + 8, end - id - 8, "#");
            }
            lines.push_back(text);
        }
        ORBCTL_trace_clear();
        size_t next = 0;
        for (const std::string& want : c.lines) {
            // The search starts behind the last match, which enforces the order. A missing line is
            // reported and leaves the position alone, so the lines after it are still looked for.
            auto it = std::find(lines.begin() + next, lines.end(), want);
            EXPECT_NE(it, lines.end()) << want;
            if (it != lines.end())
                next = static_cast<size_t>(it - lines.begin()) + 1;
        }
        CORBA_object_release(remote, nullptr);
    }
    closing.join();
    ::close(lfd);
}

}  // namespace
