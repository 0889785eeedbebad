#include "requests_support.h"

#include <cstdio>
#include <cstring>

namespace reqtest {

// Grows for the whole process, so a test compares it with a value read earlier, as LifecycleTest
// does with destroyed_before.
std::atomic<int> PingServant::destroyed{0};

namespace {
// Written only inside start(), and read after it, so readers see finished pointers. The references
// are kept for the rest of the process.
CORBA::ORB* the_orb = nullptr;
PortableServer::POA* the_root = nullptr;
PortableServer::Current* the_current = nullptr;
std::once_flag started;

void start() {
    // Threads that arrive together wait until the first has finished. If the start throws, the
    // flag stays unset and a later call tries again.
    std::call_once(started, [] {
        int argc = 0;
        CORBA::Environment env;
        the_orb = CORBA::ORB_init(argc, nullptr, nullptr, env);
        CORBA::Object* root = the_orb->resolve_initial_references("RootPOA", env);
        the_root = PortableServer::POA::_narrow(root);
        // _narrow returned a reference of its own, so the generic one can go.
        CORBA::release(root);
        CORBA::Object* cur = the_orb->resolve_initial_references("POACurrent", env);
        the_current = PortableServer::Current::_narrow(cur);
        CORBA::release(cur);
    });
}
}  // namespace

PortableServer::POA* root_poa() {
    start();
    return the_root;
}

PortableServer::Current* poa_current() {
    start();
    return the_current;
}

// Status 2 is GIOP's SYSTEM_EXCEPTION. The id must match in full: "TRANSIENT" is compared as
// "IDL:CORBA/StExcep/TRANSIENT:1.0", so an id with another prefix does not count.
bool Reply::system_exception(const char* name) const {
    std::string id = std::string("IDL:CORBA/StExcep/") + name + ":1.0";
    return ran && r.replied && r.status == 2 && id == r.exception_id;
}

std::string Reply::describe() const {
    char text[256];
    std::snprintf(text, sizeof text, "ran=%d replied=%d status=%u id=%s minor=0x%x", ran,
                  r.replied, r.status, r.exception_id, r.minor);
    return text;
}

Reply call_ref(void* core_ref, const char* operation, int32_t fd) {
    Reply reply;
    // The reply is filled in place and freed by Reply's destructor; a move nulls the source's
    // body, so it is not freed twice.
    reply.ran = ORBCTL_request(fd, core_ref, operation, 1, nullptr, 0, &reply.r);
    return reply;
}

Reply call(CORBA::Object* obj, const char* operation, int32_t fd) {
    return call_ref(obj->get_ref(), operation, fd);
}

PortableServer::ObjectId make_oid(const char* text) {
    // The id ends at the first zero byte of `text`, unlike rectest::oid, which takes a
    // std::string's full length.
    CORBA::ULong n = (CORBA::ULong)std::strlen(text);
    PortableServer::ObjectId oid(n);
    oid.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) oid[i] = (CORBA::Octet)text[i];
    return oid;
}

std::string oid_text(const PortableServer::ObjectId& oid) {
    std::string s;
    for (CORBA::ULong i = 0; i < oid.length(); ++i) s += (char)oid[i];
    return s;
}

PortableServer::POA* make_poa(PortableServer::POA* parent, const char* name,
                              std::initializer_list<std::pair<char, int>> policies,
                              PortableServer::POAManager* manager) {
    return make_poa(parent, name, std::vector<std::pair<char, int>>(policies), manager);
}

PortableServer::POA* make_poa(PortableServer::POA* parent, const char* name,
                              const std::vector<std::pair<char, int>>& policies,
                              PortableServer::POAManager* manager) {
    CORBA::Environment env;
    CORBA::PolicyList list((CORBA::ULong)policies.size());
    list.length((CORBA::ULong)policies.size());
    CORBA::ULong i = 0;
    for (const auto& p : policies) {
        CORBA::Policy* policy = nullptr;
        switch (p.first) {
        case 't':
            policy = parent->create_thread_policy((PortableServer::ThreadPolicyValue)p.second, env);
            break;
        case 'l':
            policy = parent->create_lifespan_policy((PortableServer::LifespanPolicyValue)p.second, env);
            break;
        case 'u':
            policy = parent->create_id_uniqueness_policy(
                (PortableServer::IdUniquenessPolicyValue)p.second, env);
            break;
        case 'a':
            policy = parent->create_id_assignment_policy(
                (PortableServer::IdAssignmentPolicyValue)p.second, env);
            break;
        case 'i':
            policy = parent->create_implicit_activation_policy(
                (PortableServer::ImplicitActivationPolicyValue)p.second, env);
            break;
        case 'r':
            policy = parent->create_servant_retention_policy(
                (PortableServer::ServantRetentionPolicyValue)p.second, env);
            break;
        case 'p':
            policy = parent->create_request_processing_policy(
                (PortableServer::RequestProcessingPolicyValue)p.second, env);
            break;
        }
        list[i++] = policy;
    }
    return parent->create_POA(name, manager, list, env);
}

std::pair<std::string, std::string> current_context() {
    std::pair<std::string, std::string> result;
    PortableServer::Current* current = poa_current();
    // The name and the id are fetched in separate try blocks, so a failure of one leaves the other
    // intact. Outside a request both raise, and the pair stays empty.
    try {
        CORBA::Environment env;
        PortableServer::POA_var poa = current->get_POA(env);  // released however the_name ends
        CORBA::String_var name = poa->the_name(env);
        result.first = (const char*)name;
    } catch (CORBA::Exception&) {
    }
    try {
        CORBA::Environment env;
        PortableServer::ObjectId_var oid = current->get_object_id(env);
        result.second = oid_text(*oid);
    } catch (CORBA::Exception&) {
    }
    return result;
}

PingServant::PingServant() { _intf = const_cast<char*>("IDL:reqtest/Ping:1.0"); }
PingServant::~PingServant() {
    // Entries the dispatcher recorded hold a reference and an id each.
    deactivate_ObjectReference();
    // Counted after the deactivation above, so a test that sees the count rise knows that step is
    // over.
    ++destroyed;
}

CORBA::Boolean PingServant::invoke(CORBA::ServerRequest* request, CORBA::Environment& env) {
    CORBA_Environment cenv;
    std::memset(&cenv, 0, sizeof cenv);
    // The operation name is a copy to be freed; only the result of the comparison is kept.
    char* op = server_CORBA_ServerRequest_operation(request->get_ref(), &cenv);
    bool ping = op != nullptr && std::strcmp(op, "ping") == 0;
    CORBA_free(op);
    if (!ping) return PortableServer::ServantBase::invoke(request, env);
    ++calls;
    // Read on the thread that runs the request, as the Current's context belongs to that thread.
    auto seen = current_context();
    {
        // The lock covers just the two strings. It is gone before during_call runs, so a hook may
        // block or take seen_mutex itself.
        std::lock_guard<std::mutex> g(seen_mutex);
        seen_poa = seen.first;
        seen_oid = seen.second;
    }
    // Comes before the reply header, so a hook that blocks holds back the caller's reply.
    if (during_call) during_call();
    void* req = server_CORBA_ServerRequest_request(request->get_ref(), &cenv);
    // A oneway request expects no answer and gets no header. Status 0 is a normal reply, here
    // without a body.
    if (server_CORBA_ServerRequest_response_expected(request->get_ref(), &cenv))
        WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);
    return 1;
}

}  // namespace reqtest
