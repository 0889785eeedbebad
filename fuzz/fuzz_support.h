// What the fuzz targets share: one server in the process (a Bank manager on
// the root POA, accounts made on demand by a servant activator, a POA whose
// default servant answers every id, a POA with system ids), a small GIOP
// writer for seeds, and the checks every target makes.
#ifndef ORBPOA_FUZZ_SUPPORT_H
#define ORBPOA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"
#include "poa.h"

// Stops the run with a finding when a property does not hold.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond))                                                                       \
            fuzzsup::check_failed(#cond, __FILE__, __LINE__);                              \
    } while (0)

namespace fuzzsup {

[[noreturn]] void check_failed(const char* what, const char* file, int line);

struct Server {
    CORBA::ORB* orb = nullptr;
    PortableServer::POA* root = nullptr;
    PortableServer::POA* accounts = nullptr;   // USER_ID, servant activator
    PortableServer::POA* defaults = nullptr;   // USER_ID, NON_RETAIN, default servant
    PortableServer::POA* system = nullptr;     // SYSTEM_ID, explicit activation
    // References of live objects: the manager, an account, an object of the
    // default servant, a system-id object, the root POA itself.
    std::vector<CORBA::Object*> objects;
    std::vector<std::vector<uint8_t>> keys;    // their core object keys
    int port = 0;                              // the listening port (0: none)
};

// Starts the ORB and the server once; later calls return the same.
Server& server();

// The core's reference data of a reference.
std::vector<uint8_t> reference_data(void* core_ref);

// GIOP requests as a client writes them.
struct RequestSpec {
    uint8_t minor = 2;          // GIOP 1.minor
    bool little = true;         // byte order
    uint32_t request_id = 1;
    bool response_expected = true;
    std::vector<uint8_t> key;
    std::string operation;
    std::vector<uint8_t> args;  // already in the stream's byte order, aligned from 0
};
std::vector<uint8_t> giop_request(const RequestSpec& spec);
// Splits a message into a first part and fragments of at most `chunk` body
// bytes (GIOP 1.1 and 1.2).
std::vector<uint8_t> giop_fragmented(const std::vector<uint8_t>& message, size_t chunk);
std::vector<uint8_t> giop_locate_request(uint8_t minor, bool little, uint32_t id,
                                         const std::vector<uint8_t>& key);
std::vector<uint8_t> giop_simple(uint8_t minor, uint8_t type);
// CDR pieces in little-endian order from alignment origin 0 of `out`.
void put_ulong(std::vector<uint8_t>& out, uint32_t v, bool little = true);
void put_string(std::vector<uint8_t>& out, const std::string& s, bool little = true);

// A reply's shape as the core's control interface reports it. One this
// process made: status 0..3 and, for a system exception, a core exception
// id and a completion status. One read from outside: a status the reader
// accepts (0..5).
void check_reply(const ORBCTL_reply& reply, bool made_here = true);

// Writes a seed file (used by fuzz_seeds).
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace fuzzsup

#endif
