// The standard forms of the dynamic skeleton servant: how the environment
// forms the layer calls reach invoke(CORBA::ServerRequest_ptr) and
// _primary_interface(oid, poa), and the kept copies of the primary
// interfaces the standard form gives. The servant base's _primary_interface
// and _is_a come here only for a servant without _intf, so that the calls
// of the layer on other servants see the base's own answer alone.
//
// Locks: a servant's kept ids (PrimaryIds::lock, a leaf: nothing is taken
// under it and no application code runs while it is held).
#include <cstring>
#include <forward_list>
#include <mutex>
#include <string>

#include "dynamic_skeleton.h"

#include "currentinfo.h"
#include "poa_trace.h"

namespace {

const CORBA::ULong MINOR_NO_IMPLEMENT = 0x5A580308;

// The servant whose environment-form _primary_interface is asking its
// standard form on this thread: the standard form's default then has
// nothing to ask in turn.
thread_local const void* asking_standard_form = nullptr;

struct AskingStandardForm {
    const void* saved;
    explicit AskingStandardForm(const void* servant) : saved(asking_standard_form) {
        asking_standard_form = servant;
    }
    ~AskingStandardForm() { asking_standard_form = saved; }
};

// The operations every object has, which the servant base answers.
bool is_base_operation(const char* op) {
    return op && op[0] == '_' &&
           (std::strcmp(op, "_is_a") == 0 || std::strcmp(op, "_non_existent") == 0 ||
            std::strcmp(op, "_get_interface") == 0);
}

}  // namespace

namespace PortableServer {

struct DynamicImplementation::PrimaryIds {
    std::mutex lock;
    std::forward_list<std::string> ids;
};

DynamicImplementation::~DynamicImplementation()
{
    delete _primary_ids.load(std::memory_order_acquire);
}

CORBA::Boolean DynamicImplementation::invoke(CORBA::ServerRequest* request, CORBA::Environment& _ev)
{
    if (is_base_operation(request->operation())) return ServantBase::invoke(request, _ev);
    POA_TRACE("DynamicImplementation::invoke [standard form]");
    CORBA::DynamicServerRequest standard(request->get_ref());
    invoke(&standard);
    standard.reply();
    return 1;
}

void DynamicImplementation::invoke(CORBA::ServerRequest_ptr)
{
    throw CORBA::NO_IMPLEMENT(MINOR_NO_IMPLEMENT, CORBA::COMPLETED_NO);
}

char* DynamicImplementation::_kept_primary_interface(const ObjectId& oid, POA_ptr poa)
{
    CORBA::String_var id;
    {
        AskingStandardForm asking(this);
        id = _primary_interface(oid, poa);
    }
    if (!id.in()) return nullptr;
    PrimaryIds* kept = _primary_ids.load(std::memory_order_acquire);
    if (!kept) {
        PrimaryIds* fresh = new PrimaryIds;
        if (_primary_ids.compare_exchange_strong(kept, fresh, std::memory_order_acq_rel))
            kept = fresh;
        else
            delete fresh;  // another thread made them first: `kept` holds its
    }
    std::lock_guard<std::mutex> lock(kept->lock);
    for (std::string& known : kept->ids)
        if (known == id.in()) return &known[0];
    kept->ids.emplace_front(id.in());
    return &kept->ids.front()[0];
}

char* DynamicImplementation::_primary_interface(const ObjectId& oid, POA_ptr poa)
{
    // Asked by the servant base for the environment form: neither form is
    // the servant's.
    if (asking_standard_form == this)
        throw CORBA::NO_IMPLEMENT(MINOR_NO_IMPLEMENT, CORBA::COMPLETED_NO);
    CORBA::Environment env;
    const char* id = _primary_interface(oid, poa, env);
    if (env.exception()) env.exception()->_raise();
    return CORBA::string_dup(id);
}

}  // namespace PortableServer

char* poa_dynamic_primary_interface(PortableServer::ServantBase* servant,
                                    const PortableServer::ObjectId& oid, PortableServer::POA* poa)
{
    auto* dynamic = dynamic_cast<PortableServer::DynamicImplementation*>(servant);
    return dynamic ? dynamic->_kept_primary_interface(oid, poa) : nullptr;
}

CORBA::Boolean poa_dynamic_is_a(PortableServer::ServantBase* servant, const char* logical_type_id,
                                CORBA::Environment& _ev)
{
    if (!dynamic_cast<PortableServer::DynamicImplementation*>(servant)) return 0;
    if (std::strcmp(logical_type_id, "IDL:omg.org/CORBA/Object:1.0") == 0) return 1;
    CurrentInfo::Context context = CurrentInfo::thread_context();
    if (!context.objectId_ptr) return 0;
    const char* id = servant->_primary_interface(*context.objectId_ptr, context.poa_ptr, _ev);
    return id && std::strcmp(id, logical_type_id) == 0 ? 1 : 0;
}
