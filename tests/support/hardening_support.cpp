#include "hardening_support.h"

#include "hostile_support.h"
#include "proc_figures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace hardtest {

namespace {

// alive_ holds this from construction until the destructor swaps in 0; another value met there or
// in invoke adds to deleted_twice.
constexpr uint32_t kAlive = 0x53564e54u;

// Alignment counts from the start of the vector, so m must begin with the GIOP header. A value of
// 5 put after 13 bytes adds three zeros, then 05 00 00 00.
void put_ulong(std::vector<uint8_t>& m, uint32_t v)
{
    while (m.size() % 4)
        m.push_back(0);
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Moves *at up to a multiple of 4 (13 becomes 16) before reading. *ok is cleared on a short
// message and never set again, so a caller can do several reads and test it once.
uint32_t get_ulong(const std::vector<uint8_t>& m, size_t* at, bool* ok)
{
    *at = (*at + 3) & ~size_t(3);
    if (*at + 4 > m.size()) {
        *ok = false;
        return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(m[*at + i]) << (8 * i);
    *at += 4;
    return v;
}

}  // namespace

std::string Answer::name() const
{
    switch (kind) {
    case NONE: return "NONE";
    case NORMAL: return "NORMAL";
    case USER: return "USER:" + id;
    case FORWARD: return "FORWARD";
    case OTHER: return "OTHER";
    case SYSTEM: break;
    }
    // "IDL:CORBA/StExcep/BAD_OPERATION:1.0" loses the prefix, then everything from the colon on,
    // and gives "BAD_OPERATION".
    const char* prefix = "IDL:CORBA/StExcep/";
    std::string n = id;
    if (n.compare(0, std::strlen(prefix), prefix) == 0)
        n = n.substr(std::strlen(prefix));
    size_t colon = n.find(':');
    return colon == std::string::npos ? n : n.substr(0, colon);
}

std::vector<uint8_t> request_message(uint32_t request_id, const std::vector<uint8_t>& key,
                                     const char* operation, bool response_expected)
{
    // Byte 6 says little-endian, matching put_ulong; byte 7 is type 0, a request. The size in
    // bytes 8 to 11 is filled in at the end, once the length is known.
    std::vector<uint8_t> m = {'G', 'I', 'O', 'P', 1, 2, 1, 0, 0, 0, 0, 0};
    put_ulong(m, request_id);
    m.push_back(response_expected ? 3 : 0);
    m.insert(m.end(), 3, 0);
    m.push_back(0);   // KeyAddr
    // Second byte of the two-byte address kind. The message is now 22 bytes long, and put_ulong
    // pads it to 24 before the key length.
    m.push_back(0);
    put_ulong(m, static_cast<uint32_t>(key.size()));
    m.insert(m.end(), key.begin(), key.end());
    size_t oplen = std::strlen(operation);
    // The length counts the closing zero, which is sent too: "ping" goes out as 5 and five bytes.
    put_ulong(m, static_cast<uint32_t>(oplen + 1));
    m.insert(m.end(), operation, operation + oplen + 1);
    put_ulong(m, 0);  // no service contexts
    // The size leaves out the header: a 4-byte key and "ping" make 48 bytes in all and a size of
    // 36.
    uint32_t size = static_cast<uint32_t>(m.size() - 12);
    std::memcpy(&m[8], &size, 4);
    return m;
}

std::vector<uint8_t> key_of(void* core_ref)
{
    uint32_t len = 0;
    unsigned char* k = ORBCTL_object_key(core_ref, &len);
    std::vector<uint8_t> key(k, k + len);
    CORBA_free(k);
    return key;
}

Connection::Connection()
{
    // Without a listening port fd_ stays -1; failure shows only through open(), never as an
    // exception.
    int port = ORBCTL_listen_port();
    if (port <= 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Many short connections can use up the loopback ports for a while
    // (EADDRNOTAVAIL): wait a moment and try again.
    for (int attempt = 0; attempt < 200; ++attempt) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return;
        // Saved first, because close may change errno.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err != EADDRNOTAVAIL && err != EAGAIN)
            return;
        ::usleep(50 * 1000);
    }
}

Connection::~Connection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool Connection::send(const std::vector<uint8_t>& bytes) { return send_part(bytes, bytes.size()); }

// n must not exceed bytes.size(). True means all n bytes were handed to the socket, not that the
// server read them.
bool Connection::send_part(const std::vector<uint8_t>& bytes, size_t n)
{
    size_t at = 0;
    while (fd_ >= 0 && at < n) {
        // The socket may take only part, hence the loop. MSG_NOSIGNAL turns a connection closed by
        // the server into an error return; SIGPIPE would end the test process.
        ssize_t w = ::send(fd_, bytes.data() + at, n - at, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        at += static_cast<size_t>(w);
    }
    return fd_ >= 0;
}

Answer Connection::read_reply(int timeout_ms)
{
    Answer a;
    std::vector<uint8_t> m;
    // Grows m to exactly `want` bytes and reads no further, so a following reply stays in the
    // socket for the next call. timeout_ms bounds each single wait.
    auto fill = [&](size_t want) {
        uint8_t buf[4096];
        while (m.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) != 1)
                return false;
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, want - m.size()), 0);
            if (r <= 0)
                return false;
            m.insert(m.end(), buf, buf + r);
        }
        return true;
    };
    if (fd_ < 0 || !fill(12))
        return a;
    uint32_t size = 0;
    std::memcpy(&size, &m[8], 4);   // the server answers in our byte order
    // The 16 MiB limit is tested before the body is awaited, so a nonsense size does not cost a
    // timeout. A body cut short gives OTHER, a missing header NONE.
    if (std::memcmp(m.data(), "GIOP", 4) != 0 || size > (1u << 24) || !fill(12 + size)) {
        a.kind = Answer::OTHER;
        return a;
    }
    if (m[7] != 1) {
        a.kind = Answer::OTHER;
        return a;
    }
    bool ok = true;
    size_t at = 12;
    get_ulong(m, &at, &ok);                 // request id
    uint32_t status = get_ulong(m, &at, &ok);
    get_ulong(m, &at, &ok);                 // service contexts (none)
    // One test covers the three reads above. Status 0 is normal, 1 a user exception, 2 a system
    // exception, 3 a forward.
    if (!ok || status > 3) {
        a.kind = Answer::OTHER;
        return a;
    }
    if (status == 0) {
        a.kind = Answer::NORMAL;
        return a;
    }
    if (status == 3) {
        a.kind = Answer::FORWARD;
        return a;
    }
    // GIOP 1.2 aligns the reply body to 8; without service contexts `at` is already 24 here.
    at = (at + 7) & ~size_t(7);
    uint32_t len = get_ulong(m, &at, &ok);
    // The length includes the closing zero, so 0 cannot be a string and len - 1 below drops the
    // zero.
    if (!ok || len == 0 || at + len > m.size()) {
        a.kind = Answer::OTHER;
        return a;
    }
    std::string wire(reinterpret_cast<const char*>(&m[at]), len - 1);
    at += len;
    if (status == 1) {
        a.kind = Answer::USER;
        a.id = wire;
        return a;
    }
    a.kind = Answer::SYSTEM;
    // name() strips the core's prefix, so the id on the wire is first turned into the core's form.
    a.id = WZ_exception_id_from_wire(wire.c_str());
    a.minor = get_ulong(m, &at, &ok);
    if (!ok)
        a.kind = Answer::OTHER;
    return a;
}

Answer Connection::call(const std::vector<uint8_t>& key, const char* operation)
{
    if (!send(request_message(next_id_++, key, operation)))
        return Answer();
    return read_reply();
}

void Connection::drop()
{
    if (fd_ < 0)
        return;
    linger l{1, 0};   // a reset, not an orderly close
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which may belong to another
    // descriptor by then.
    fd_ = -1;
}

std::atomic<long> CountedServant::made{0};
std::atomic<long> CountedServant::deleted{0};
std::atomic<long> CountedServant::deleted_twice{0};

namespace {
// The mutex and the set are never deleted, so servants destroyed during process exit still find
// them.
std::mutex& registry_mutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<CountedServant*>& registry()
{
    static auto* s = new std::set<CountedServant*>;
    return *s;
}
}  // namespace

CountedServant::CountedServant(char origin) : alive_(kAlive), origin_(origin)
{
    ++made;
    std::lock_guard<std::mutex> g(registry_mutex());
    registry().insert(this);
}

CountedServant::~CountedServant()
{
    if (alive_.exchange(0) != kAlive)
        ++deleted_twice;
    ++deleted;
    std::lock_guard<std::mutex> g(registry_mutex());
    registry().erase(this);
}

std::vector<std::string> CountedServant::alive()
{
    std::vector<std::string> out;
    // A destructor has to take this lock before it can finish, so a listed servant stays in place
    // while its line is written.
    std::lock_guard<std::mutex> g(registry_mutex());
    for (CountedServant* s : registry()) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "servant %p origin %c last %c requests %u condemned %u deleted %u timer %d",
                      static_cast<void*>(s), s->origin_, s->last_.load(),
                      static_cast<unsigned>(s->get_ref_counter()), s->get_to_be_deleted(),
                      s->get_deleted(), s->get_timer());
        out.push_back(line);
    }
    return out;
}

CORBA::Boolean CountedServant::invoke(CORBA::ServerRequest* request, CORBA::Environment& env)
{
    CORBA_Environment cenv{};
    char* op = server_CORBA_ServerRequest_operation(request->get_ref(), &cenv);
    bool ping = op != nullptr && std::strcmp(op, "ping") == 0;
    CORBA_free(op);
    if (!ping)
        return PortableServer::ServantBase::invoke(request, env);
    if (alive_.load() != kAlive)
        ++deleted_twice;   // a request ran in a deleted servant
    void* req = server_CORBA_ServerRequest_request(request->get_ref(), &cenv);
    // A request sent with response_expected false gets no reply header.
    if (server_CORBA_ServerRequest_response_expected(request->get_ref(), &cenv))
        WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);
    return 1;
}

long peak_rss_kib() { return procinfo::status_field(::getpid(), "VmHWM"); }
long rss_kib() { return procinfo::status_field(::getpid(), "VmRSS"); }

}  // namespace hardtest
