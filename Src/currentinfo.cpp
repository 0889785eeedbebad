// CurrentInfo: the record behind PortableServer::Current. One record exists for
// the process; the request context it reports is the calling thread's own,
// set by dispatch around each servant call.
//
// Locks: the record registry has a small lock of its own, below every layer
// lock; nothing else is taken while it is held.
#include "currentinfo.h"

#include <mutex>
#include <unordered_set>

#include "poa_requests_util.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "portableserver_current_impl.h"

namespace {

const char* const CURRENT_ID = "IDL:org.omg/PortableServer/Current:1.0";

// The context of the request running on this thread (nil POA and null id
// outside a request).
thread_local CurrentInfo::Context thread_ctx = {nullptr, nullptr, nullptr, false};

std::mutex& registry_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_set<const void*>& registry() {
    static auto* s = new std::unordered_set<const void*>;
    return *s;
}

}  // namespace

CurrentInfo::CurrentInfo(CORBA::Environment& _ev) : current_object(nullptr) {
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        registry().insert(this);
    }
    try {
        current_object = createObject(_ev);
    } catch (...) {
        std::lock_guard<std::mutex> g(registry_mutex());
        registry().erase(this);
        throw;
    }
}

CurrentInfo::~CurrentInfo() {
    std::lock_guard<std::mutex> g(registry_mutex());
    registry().erase(this);
}

bool CurrentInfo::is_live(const void* p) {
    if (p == nullptr) return false;
    std::lock_guard<std::mutex> g(registry_mutex());
    return registry().count(p) != 0;
}

PortableServer::Current* CurrentInfo::createObject(CORBA::Environment& _ev) {
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    void* obj = POAInfo::createRecordObject(this, CURRENT_ID, &env);
    if (obj == nullptr) {
        POA_TRACE("CurrentInfo::createObject [object is nil.]");
        poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    }
    PortableServer_Current_impl* facade = new PortableServer_Current_impl;
    if (facade == nullptr) {
        CORBA_object_release(obj, &env);
        POA_TRACE("CurrentInfo::createObject [object is nil.]");
        poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    }
    facade->set_ref(obj);
    return facade;
}

CurrentInfo* CurrentInfo::findCurrentInfo(PortableServer::Current* _this, CORBA::Environment& _ev) {
    if (_this == nullptr) return nullptr;
    void* reference = _this->get_ref();
    if (reference == nullptr) return nullptr;
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    CORBA_sequence_octet* data = CORBA_BOA_get_id(POAInfo::_boa, reference, &env);
    if (env._major != 0) {
        if (env._major == 1 || env._major == 2) poa_report_core_error(__FILE__, __LINE__, &env);
        CORBA_free(data);
        return nullptr;
    }
    void* address = poa_address_from_refdata(data);
    CORBA_free(data);
    // Only the address of a live Current record is followed; reference data
    // of any other object (or a stale or forged address) name no record.
    if (!is_live(address)) return nullptr;
    return static_cast<CurrentInfo*>(address);
}

PortableServer::POA* CurrentInfo::get_POA(CORBA::Environment& _ev) {
    // A servant may have destroyed the POA of its own request: its facade is
    // gone with the record, so there is no POA to report any more.
    if (thread_ctx.poa_ptr == nullptr ||
        (thread_ctx.poa_record != nullptr && !POAInfo::is_existent(thread_ctx.poa_record))) {
        POA_TRACE("CurrentInfo::get_POA [POA is nil.]");
        poa_raise(_ev, new PortableServer::Current::NoContext);
    }
    return thread_ctx.poa_ptr;
}

PortableServer::ObjectId* CurrentInfo::get_object_id(CORBA::Environment& _ev) {
    if (thread_ctx.objectId_ptr == nullptr) {
        POA_TRACE("CurrentInfo::get_object_id [ObjectId is nil.]");
        poa_raise(_ev, new PortableServer::Current::NoContext);
    }
    return thread_ctx.objectId_ptr;
}

CurrentInfo::Context CurrentInfo::set_context(PortableServer::POA* poa,
                                              PortableServer::ObjectId* oid, POAInfo* record,
                                              bool owns_id) {
    Context previous = thread_ctx;
    thread_ctx.poa_ptr = poa;
    thread_ctx.objectId_ptr = oid;
    thread_ctx.poa_record = record;
    thread_ctx.owns_id = owns_id;
    return previous;
}

void CurrentInfo::restore_context(const Context& previous) {
    if (thread_ctx.owns_id) delete thread_ctx.objectId_ptr;
    thread_ctx = previous;
}

CurrentInfo::Context CurrentInfo::thread_context() { return thread_ctx; }
