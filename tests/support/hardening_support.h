// Helpers of the fault and soak tests: a raw GIOP 1.2 client over loopback
// TCP (so that a test can drop a connection in the middle of a request and
// read exactly what the server answered), and servants whose deletions are
// counted and checked for double deletes.
#ifndef ORBPOA_TESTS_HARDENING_SUPPORT_H
#define ORBPOA_TESTS_HARDENING_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"
#include "poa.h"

namespace hardtest {

// What came back for one request.
struct Answer {
    enum Kind { NONE, NORMAL, USER, SYSTEM, FORWARD, OTHER } kind = NONE;
    std::string id;        // system exception: the core id "IDL:CORBA/StExcep/NAME:1.0"
    uint32_t minor = 0;
    std::string name() const;  // "NORMAL", "NONE", or the exception's NAME
};

// A GIOP request message (1.2, machine byte order, no arguments).
std::vector<uint8_t> request_message(uint32_t request_id, const std::vector<uint8_t>& key,
                                     const char* operation, bool response_expected = true);
// The core object key of a reference.
std::vector<uint8_t> key_of(void* core_ref);

// One client connection to the ORB's port.
class Connection {
public:
    Connection();                  // connects to 127.0.0.1:ORBCTL_listen_port()
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool open() const { return fd_ >= 0; }
    bool send(const std::vector<uint8_t>& bytes);
    bool send_part(const std::vector<uint8_t>& bytes, size_t n);  // the first n bytes
    // Reads one reply message within timeout_ms; NONE when the connection
    // closed or the time ran out.
    Answer read_reply(int timeout_ms = 30000);
    // Sends a request and reads its reply.
    Answer call(const std::vector<uint8_t>& key, const char* operation);
    void drop();                   // closes at once (with a reset)

private:
    int fd_ = -1;
    uint32_t next_id_ = 1;
};

// A servant answering "ping"; it counts its constructions and destructions
// and reports a second destruction of one servant.
class CountedServant : public PortableServer::ServantBase {
public:
    // `origin` says who made it (shown for servants still alive).
    explicit CountedServant(char origin = '?');
    ~CountedServant() override;
    CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override;

    // What happened to it last (shown for servants still alive).
    void mark(char what) { last_ = what; }
    // One line per servant alive now: origin, last mark, request count,
    // condemned and deleted flags, timer.
    static std::vector<std::string> alive();

    static std::atomic<long> made;
    static std::atomic<long> deleted;
    static std::atomic<long> deleted_twice;

private:
    std::atomic<uint32_t> alive_;
    char origin_;
    std::atomic<char> last_{'-'};
};

// Peak and current resident set of the process in KiB (VmHWM, VmRSS).
long peak_rss_kib();
long rss_kib();

}  // namespace hardtest

#endif
