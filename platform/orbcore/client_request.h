// The client's record of one request made through the request library
// (client.cpp), shared with the interception of requests
// (interception.cpp). No locks: a record belongs to the thread that
// made the request.
#ifndef ORBCORE_CLIENT_REQUEST_H
#define ORBCORE_CLIENT_REQUEST_H

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core_internal.h"
#include "engine.h"

namespace orbcore {

// How far a client request has come.
enum class Stage { created, served, sent, decoded };

struct ClientRequest : ReqLib {
    boa_obj_ref_type* target = nullptr;     // the reference asked for (own count)
    boa_obj_ref_type* effective = nullptr;  // where it goes (own count)
    std::string operation;
    bool response_expected = true;
    uint32_t type = WZ_REQ_TYPE_UNO_IIOP;
    uint32_t request_id = 0;
    void* method = nullptr;
    size_t header_end = 0;
    Stage stage = Stage::created;
    size_t reply_len = 0;                   // served here: reply bytes in cdr_priv.own
    ParsedReply parsed;
    std::vector<uint8_t> reply_msg;         // reply that came through a slot
    std::shared_ptr<ReplySlot> slot;        // collocated, served by a request thread
    std::shared_ptr<Connection> conn;       // control interface: simulated client
    std::shared_ptr<ClientConn> link;       // the TCP connection it went on
    ReplyWait wait;                         // its reply on that connection
    ClientRequest()
    {
        magic = REQLIB_MAGIC_CLIENT;
        std::memset(&cdr, 0, sizeof cdr);
        cdr_priv.embedded = true;
    }
    ~ClientRequest()
    {
        ref_release(target);
        ref_release(effective);
        magic = 0;
    }
};

// A request the interceptors see (magic REQLIB_MAGIC_CLIENT_INTERCEPTED):
// the usual record and what interception adds to it. Made and deleted on
// its own, never one of the spare records, so that the usual record stays
// as it is.
struct InterceptedRequest : ClientRequest {
    void* interception = nullptr;           // the interceptors' state
    ServiceContexts request_contexts;       // those they added
    bool answered = false;                  // `answer` is the interceptors' reply
    std::vector<uint8_t> answer;
    const uint8_t* reply_at = nullptr;      // the reply as received (or answered)
    size_t reply_seen = 0;
    std::string failure;                    // a request-library failure's exception name
    uint32_t failure_minor = 0;

    InterceptedRequest() { magic = REQLIB_MAGIC_CLIENT_INTERCEPTED; }
};

inline InterceptedRequest* intercepted(ClientRequest* cr)
{
    return cr && cr->magic == REQLIB_MAGIC_CLIENT_INTERCEPTED ? static_cast<InterceptedRequest*>(cr)
                                                              : nullptr;
}

// cdr_reuse_encoder(c, p, 0) for the interception's streams.
void reuse_as_encoder(CDR* c, CdrPriv* p);

// The client's interception points, while set.
const WZ_client_interception* client_interception();

// The request behind a handle of the request library, or null. The usual
// kind is recognised first, with the one comparison it always took.
inline ClientRequest* client_request(void* request)
{
    ReqLib* rl = static_cast<ReqLib*>(request);
    if (__builtin_expect(rl && rl->magic == REQLIB_MAGIC_CLIENT, 1))
        return static_cast<ClientRequest*>(rl);
    return rl && rl->magic == REQLIB_MAGIC_CLIENT_INTERCEPTED ? static_cast<ClientRequest*>(rl) : nullptr;
}

}  // namespace orbcore

#endif
