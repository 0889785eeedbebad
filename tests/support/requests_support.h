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
#include "portableserver_servantactivator_impl.h"

#include <gtest/gtest.h>
#include <vector>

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
PortableServer::POA* make_poa(PortableServer::POA* parent, const char* name,
                              const std::vector<std::pair<char, int>>& policies,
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

// ---- Lifecycle helpers ------------------------------------------------------

// Incarnates a new PingServant for every object; the servants are the POA
// runtime's to delete once condemned (by a disconnect, or when the POA is
// destroyed with etherealization).
class MakingActivator : public PortableServer_ServantActivator_impl {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* poa,
                                           CORBA::Environment& env) override {
        ++made;
        return new PingServant;
    }
    // The POA's objects go with it: their servants are condemned, and the
    // tick deletes them.
    void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA* poa,
                     PortableServer::ServantBase* servant, CORBA::Boolean cleanup,
                     CORBA::Boolean remaining, CORBA::Environment& env) override {
        servant->servant_delete();
    }
    std::atomic<int> made{0};
};

// Releases, keeps, or throws, as told.
class TestDisconnect : public PortableServer::POAdisconnect {
public:
    enum Mode { RELEASE, KEEP, THROW };
    Mode mode = RELEASE;
    std::atomic<int> offers{0};
    std::mutex mutex;
    std::vector<std::string> offered_ids;
    CORBA::Boolean release_instance(PortableServer::POA* poa, PortableServer::ServantBase* servant,
                                    PortableServer::ObjectId& oid, CORBA::Environment& env) override {
        ++offers;
        {
            std::lock_guard<std::mutex> g(mutex);
            offered_ids.push_back(oid_text(oid));
        }
        if (mode == THROW) throw CORBA::StExcep::INTERNAL();
        return mode == RELEASE;
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
        ORBCTL_tick();  // start from an empty delete list
        destroyed_before = PingServant::destroyed.load();
    }
    void TearDown() override {
        PortableServer::POAdisconnect::setDisconnect(nullptr, env);
        for (PortableServer::POA* p : poas) {
            try {
                p->destroy(1, 0, env);
            } catch (CORBA::Exception&) {
            }
            CORBA::release(p);
        }
        ORBCTL_tick();
    }
    PortableServer::POA* activator_poa(const char* base, MakingActivator* activator) {
        static int n = 0;
        std::string name = std::string(base) + std::to_string(++n);
        PortableServer::POA* poa =
            make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID},
                                          {'p', PortableServer::USE_SERVANT_MANAGER}});
        poa->set_servant_manager(activator, env);
        poas.push_back(poa);
        return poa;
    }
    int destroyed() { return PingServant::destroyed.load() - destroyed_before; }

    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
    // Outlives the POAs, which TearDown destroys.
    MakingActivator activator;
    std::vector<PortableServer::POA*> poas;
    int destroyed_before = 0;
};

}  // namespace reqtest

#endif
