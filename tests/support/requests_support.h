// Helpers of the request-side tests: one ORB and root POA per test program,
// requests through the core's collocated server side, and a servant that
// answers "ping" and notes what the POA Current reported during the call.
#ifndef ORBPOA_TESTS_REQUESTS_SUPPORT_H
#define ORBPOA_TESTS_REQUESTS_SUPPORT_H

#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "orbcore.h"
#include "orbcore_control.h"
#include "poa.h"

namespace reqtest {

// The root POA's facade (owned by the helper; do not release). Starts the ORB
// on first use.
PortableServer::POA* root_poa();
// The POA Current (owned by the helper).
PortableServer::Current* poa_current();

// One finished request's reply.
struct Reply {
    int ran = 0;
    ORBCTL_reply r{};
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply(Reply&& o) noexcept : ran(o.ran), r(o.r) { o.r.body = nullptr; }
    ~Reply() { ORBCTL_reply_free(&r); }
    bool ok() const { return ran && r.replied && r.status == 0; }
    bool system_exception(const char* name) const;  // e.g. "TRANSIENT"
    std::string describe() const;
};

// A request of `operation` (no arguments, response expected) on `obj`,
// optionally on the simulated connection `fd`; waits for the reply.
Reply call(CORBA::Object* obj, const char* operation = "ping", int32_t fd = 0);
Reply call_ref(void* core_ref, const char* operation = "ping", int32_t fd = 0);

// An ObjectId holding the bytes of `text`.
PortableServer::ObjectId make_oid(const char* text);
std::string oid_text(const PortableServer::ObjectId& oid);

// A child POA of `parent` with policies given as (kind, value) pairs, kind one
// of 't','l','u','a','i','r','p' (thread, lifespan, uniqueness, assignment,
// implicit activation, retention, processing) and the enum value. A nil
// manager means the default manager.
PortableServer::POA* make_poa(PortableServer::POA* parent, const char* name,
                              std::initializer_list<std::pair<char, int>> policies,
                              PortableServer::POAManager* manager = nullptr);

// A servant answering "ping" with an empty normal reply; any other operation
// goes to the base (and unknown ones make invoke report failure).
class PingServant : public PortableServer::ServantBase {
public:
    PingServant();
    ~PingServant() override;
    CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override;

    std::atomic<int> calls{0};
    // What PortableServer::Current reported inside the last call.
    std::mutex seen_mutex;
    std::string seen_poa;  // name of the POA, "" when Current raised
    std::string seen_oid;  // object id, "" when Current raised
    // Called inside each "ping" before the reply is written.
    std::function<void()> during_call;
    // Counts destructor calls of all PingServants (for deletion checks).
    static std::atomic<int> destroyed;
};

// Names of the POA and object id the Current reports on this thread, or
// empty strings when it raises NoContext.
std::pair<std::string, std::string> current_context();

}  // namespace reqtest

#endif
