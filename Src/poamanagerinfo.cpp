// POAManagerInfo: the state machine of one POA manager. It holds, lets through
// and closes the core's queue group of the server implementation, makes the
// server ready on its first state change, and asks the POAs under it to
// etherealize their objects when it is deactivated.
//
// Locks: the state is one word with no layer lock. The record registry below
// has its own lock, taken by nothing else and never held while anything else
// is taken (it stands below every layer lock).
#include "poamanagerinfo.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "poa_requests_util.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "portableserver_poamanager_impl.h"

namespace {

const char* const POAMANAGER_ID = "IDL:omg.org/PortableServer/POAManager:1.0";

// Queue-group commands of the core.
const CORBA::ULong QUEUE_GROUP_RELEASE = 5;
const CORBA::ULong QUEUE_GROUP_HOLD = 6;
const CORBA::ULong QUEUE_GROUP_CLOSE_1 = 4;
const CORBA::ULong QUEUE_GROUP_CLOSE_2 = 7;

// Addresses of the manager records that exist now. Reference data of a manager
// facade name a record only when their address is in here.
std::mutex& registry_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_set<const void*>& registry() {
    static auto* s = new std::unordered_set<const void*>;
    return *s;
}

void register_record(const void* p) {
    std::lock_guard<std::mutex> g(registry_mutex());
    registry().insert(p);
}
void unregister_record(const void* p) {
    std::lock_guard<std::mutex> g(registry_mutex());
    registry().erase(p);
}

[[noreturn]] void raise_adapter_inactive(CORBA::Environment& _ev) {
    poa_raise(_ev, new PortableServer::POAManager::AdapterInactive);
}

// Sends one queue-group command for the server implementation; a refusal raises
// AdapterInactive after the error line and the caller's bracketed line.
void send_command(CORBA::ULong command, const char* failure_line, CORBA::Environment& _ev) {
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    env._major = 0;
    QJ_queue_control_queue_group(0, POA_impl_name, command, 0, &env);
    if (env._major != 0) {
        POA_TRACE("QJ_queue_control_queue_group error,throw PortableServer::POAManager::AdapterInactive");
        POA_TRACE("%s", failure_line);
        raise_adapter_inactive(_ev);
    }
}

}  // namespace

void poa_report_core_error(const char* file, int line, CORBA_Environment* env) {
    // The source file by its own name: the build's directories say nothing
    // to whoever reads the line.
    const char* slash = file ? std::strrchr(file, '/') : nullptr;
    const char* name = slash ? slash + 1 : (file ? file : "");
    const char* id = CORBA_exception_id(env);
    char text[WZ_EXCEPTION_ID_MAX + 64];
    std::snprintf(text, sizeof text, "CORBA_USER_EXCEPTION:\t%s(%d)", id ? id : "",
                  (int)env->_minor);
    std::fprintf(stderr, "!!!Exception\t%d/%d [%s(%d)]:\t%s\n", (int)getpid(),
                 (int)syscall(SYS_gettid), name, line, text);
    std::fflush(stderr);
}

POAManagerInfo::POAManagerInfo(CORBA::Environment& _ev) : poamanager_object(nullptr), state(0) {
    init(_ev);
}

POAManagerInfo::POAManagerInfo() : poamanager_object(nullptr), state(0) {
    CORBA::Environment env;
    init(env);
}

void POAManagerInfo::init(CORBA::Environment& _ev) {
    register_record(this);
    try {
        poamanager_object = createObject(_ev);
    } catch (...) {
        unregister_record(this);
        throw;
    }
    set_state(PortableServer::POAManager::HOLDING);
}

POAManagerInfo::~POAManagerInfo() { unregister_record(this); }

bool POAManagerInfo::is_live(const void* p) {
    if (p == nullptr) return false;
    std::lock_guard<std::mutex> g(registry_mutex());
    return registry().count(p) != 0;
}

PortableServer::POAManager* POAManagerInfo::createObject(CORBA::Environment& _ev) {
    POA_TRACE("POAManagerInfo::createObject this=0x%lx", (unsigned long)this);
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    void* obj = POAInfo::createRecordObject(this, POAMANAGER_ID, &env);
    if (obj == nullptr) {
        POA_TRACE("POAManagerInfo::createObject [obj is nil.]");
        poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    }
    PortableServer_POAManager_impl* facade = new PortableServer_POAManager_impl;
    poamanager_object = facade;
    facade->set_ref(obj);
    return facade;
}

POAManagerInfo* POAManagerInfo::findPOAManagerInfo(PortableServer::POAManager* _this,
                                                   CORBA::Environment& _ev) {
    POA_TRACE("POAManagerInfo::findPOAManagerInfo");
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
    if (data == nullptr) return nullptr;
    void* address = poa_address_from_refdata(data);
    CORBA_free(data);
    // Only the address of a record that exists now is followed; anything else
    // (a forged reference, a record of another kind, a stale address) names none.
    if (!is_live(address)) return nullptr;
    POAManagerInfo* record = static_cast<POAManagerInfo*>(address);
    POA_TRACE("found POAManagerInfo=0x%lx obj=0x%lx poamanager=0x%lx", (unsigned long)record,
              (unsigned long)reference, (unsigned long)record->poamanager_object);
    return record;
}

void POAManagerInfo::set_state(PortableServer::POAManager::State s) {
    POA_TRACE("POAManagerInfo::set_state");
    POA_TRACE("state = %d -> %d", state.load(), (int)s);
    state.store((int)s);
}

PortableServer::POAManager::State POAManagerInfo::get_state(CORBA::Environment& _ev) {
    return (PortableServer::POAManager::State)state.load();
}

// The readiness step: the root record announces the server to the core.
static void make_server_ready(POAManagerInfo* self, CORBA::Environment& _ev) {
    POAInfo* root = POAInfo::findPOAInfo(POAInfo::root_poa, _ev);
    if (root != nullptr) root->activate(self, _ev);
}

void POAManagerInfo::activate(CORBA::Environment& _ev) {
    int current = state.load();
    POA_TRACE("POAManagerInfo::activate called...");
    POA_TRACE("state=%d -> %d this=0x%lx", current, 1, (unsigned long)this);
    switch (current) {
    case PortableServer::POAManager::INACTIVE:
        POA_TRACE("POAManagerInfo::activate [state is INACTIVE.]");
        raise_adapter_inactive(_ev);
    case PortableServer::POAManager::ACTIVE:
        return;
    case PortableServer::POAManager::HOLDING:
        if (POA_impl_name != nullptr) {
            send_command(QUEUE_GROUP_RELEASE, "POAManagerInfo::activate [QJ_queue_control_queue_group.]",
                         _ev);
            if (POA_impl_is_ready_fl == 0) make_server_ready(this, _ev);
        } else {
            make_server_ready(this, _ev);
        }
        break;
    default:  // DISCARDING: the group already lets requests through
        break;
    }
    set_state(PortableServer::POAManager::ACTIVE);
    POA_TRACE("POAManagerInfo::activate end...");
}

void POAManagerInfo::hold_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev) {
    int current = state.load();
    POA_TRACE("POAManagerInfo::hold_requests called...");
    POA_TRACE("state=%d -> %d", current, 0);
    if (current == PortableServer::POAManager::INACTIVE) {
        POA_TRACE("POAManagerInfo::hold_requests [state is INACTIVATE.]");
        raise_adapter_inactive(_ev);
    }
    if (current == PortableServer::POAManager::HOLDING) return;
    if (POA_impl_name != nullptr)
        send_command(QUEUE_GROUP_HOLD, "POAManagerInfo::hold_requests [QJ_queue_control_queue_group.]",
                     _ev);
    else
        make_server_ready(this, _ev);
    set_state(PortableServer::POAManager::HOLDING);
    POA_TRACE("POAManagerInfo::hold_requests end...");
}

void POAManagerInfo::discard_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev) {
    int current = state.load();
    POA_TRACE("POAManagerInfo::discard_requests called...");
    POA_TRACE("state=%d -> %d", current, 2);
    if (current == PortableServer::POAManager::INACTIVE) {
        POA_TRACE("POAManagerInfo::discard_requests [state is INACTIVATE.]");
        raise_adapter_inactive(_ev);
    }
    if (current == PortableServer::POAManager::DISCARDING) return;
    // The new state is stored before the held requests are let through, so that
    // every one of them finds DISCARDING in dispatch and is turned away with
    // TRANSIENT; a refused command puts the old state back.
    set_state(PortableServer::POAManager::DISCARDING);
    if (current == PortableServer::POAManager::HOLDING) {
        try {
            if (POA_impl_name != nullptr)
                send_command(QUEUE_GROUP_RELEASE,
                             "POAManagerInfo::discard_requests [QJ_queue_control_queue_group.]", _ev);
            else
                make_server_ready(this, _ev);
        } catch (...) {
            set_state((PortableServer::POAManager::State)current);
            throw;
        }
    }
    POA_TRACE("POAManagerInfo::discard_requests end...");
}

void POAManagerInfo::deactivate(CORBA::Boolean etherealize_objects,
                                CORBA::Boolean wait_for_completion, CORBA::Environment& _ev) {
    int current = state.load();
    POA_TRACE("POAManagerInfo::deactivate_requests called...");
    POA_TRACE("state=%d -> %d", current, 3);
    if (current == PortableServer::POAManager::INACTIVE) {
        POA_TRACE("POAManagerInfo::deactivate [state is INACTIVE.]");
        raise_adapter_inactive(_ev);
    }
    // INACTIVE is stored before the group is closed, so that the requests the
    // close lets through find it in dispatch; a refused command puts the old
    // state back.
    set_state(PortableServer::POAManager::INACTIVE);
    try {
        if (POA_impl_name != nullptr) {
            send_command(QUEUE_GROUP_CLOSE_1,
                         "POAManagerInfo::deactivate [QJ_queue_control_queue_group 1.]", _ev);
            send_command(QUEUE_GROUP_CLOSE_2,
                         "POAManagerInfo::deactivate [QJ_queue_control_queue_group 2.]", _ev);
        } else {
            POA_TRACE("  poa_info->activate call");
            make_server_ready(this, _ev);
        }
    } catch (...) {
        set_state((PortableServer::POAManager::State)current);
        throw;
    }
    POAInfo* root = POAInfo::findPOAInfo(POAInfo::root_poa, _ev);
    if (root != nullptr) {
        POA_TRACE("  poa_info->deactivate call");
        root->deactivate(this, etherealize_objects, wait_for_completion, _ev);
    }
    POA_TRACE("POAManagerInfo::deactivate_requests end...");
}
