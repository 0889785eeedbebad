// Server readiness: announcing the server to the core's object adapter under
// its implementation definition, once for the process (when a POA manager
// first changes state) and once per primary interface of activated servants
// (unless the process-wide announcement came first).
//
// The implementation name is QJ_IMPLID when set (even empty), otherwise the
// name of the root POA's newest child. With neither there is no name: the
// server stays unannounced (trace "_POA_impl_is_ready [other case.]" or
// "POAInfo::POA_impl_is_ready [other case.]") and a later step, once a name
// exists, announces it. No undefined definition ever reaches the core.
//
// Locks: both steps run under poa_mutex (rank 1 of the order in poainfo.h),
// which serialises them and guards the read of the root POA's newest child.
// The servant's primary interface is asked before the lock is taken. A key
// that this thread found in the cache before is recognised without the lock
// (a filled cache record never changes).
#include <cstdlib>
#include <cstring>

#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"

QJImplementationDef implDef_cache[IMPLDEF_CACHE_SIZE];
char* POA_impl_name = nullptr;
long POA_impl_is_ready_fl = 0;

namespace {

CORBA_Environment cleared_core_env() {
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    return env;
}

char* copy_string(const char* s) {
    size_t n = std::strlen(s);
    char* c = new char[n + 1];
    std::memcpy(c, s, n + 1);
    return c;
}

// The implementation name to announce under, or null when there is none.
// Call with poa_mutex held.
const char* implementation_name(bool* from_env) {
    const char* env = std::getenv("QJ_IMPLID");
    *from_env = env != nullptr;
    if (env != nullptr) return env;
    if (root_poa_info != nullptr && root_poa_info->the_first_child() != nullptr)
        return root_poa_info->the_first_child()->the_adapter_name();
    return nullptr;
}

// The core's definition for `name`, or null when the lookup fails.
void* lookup_definition(const char* name) {
    CORBA_Environment cenv = cleared_core_env();
    void* def = ZX_ImplementationRep_lookup_id(_implRep, name, &cenv);
    if (cenv._major != 0) return nullptr;
    return def;
}

// The cache record this thread last found under poa_mutex, and the key copy
// it held then. A record's key is written once, when it is filled under
// poa_mutex, and stays until the process ends; the pointer is compared as
// well, so that a record filled again (the readiness tests empty the cache)
// is looked up again under the lock.
thread_local const QJImplementationDef* seen_record = nullptr;
thread_local const char* seen_key = nullptr;

void remember_seen(const QJImplementationDef* record) {
    seen_record = record;
    seen_key = record->impl_id;
}

// Whether the record found last still holds `key`: FindImplementationDef
// would find a record for it, so the step has nothing to do.
bool seen_in_cache(const char* key) {
    return seen_record != nullptr && seen_record->impl_id == seen_key && seen_key != nullptr &&
           std::strcmp(seen_key, key) == 0;
}

}  // namespace

QJImplementationDef* FindImplementationDef(const char* impl_id) {
    if (impl_id == nullptr) return nullptr;
    for (QJImplementationDef& d : implDef_cache)
        if (d.impl_id != nullptr && std::strcmp(d.impl_id, impl_id) == 0) return &d;
    return nullptr;
}

QJImplementationDef* InsertImplementationDef(const char* impl_id, void* implDef) {
    QJImplementationDef* free_record = nullptr;
    for (QJImplementationDef& d : implDef_cache) {
        if (d.impl_id == nullptr) {
            if (free_record == nullptr) free_record = &d;
        } else if (std::strcmp(d.impl_id, impl_id) == 0) {
            return &d;
        }
    }
    if (free_record == nullptr) {
        POA_TRACE("InsertImplementationDef [NO_MEMORY]");
        CORBA::StExcep::NO_MEMORY ex;
        ex.minor(POA_MINOR_NO_MEMORY);
        throw ex;
    }
    // The key is copied: a primary interface need not outlive the cache.
    free_record->impl_id = copy_string(impl_id);
    free_record->implDef = implDef;
    free_record->is_ready = 0;
    return free_record;
}

void _POA_impl_is_ready(void* _boa, CORBA::Environment& _ev) {
    POA_TRACE("_POA_impl_is_ready called...");
    PoaTreeLock tree;
    if (POA_impl_is_ready_fl != 0) return;

    bool from_env = false;
    const char* name = implementation_name(&from_env);
    if (name == nullptr) {
        POA_TRACE("_POA_impl_is_ready [other case.]");
        return;
    }
    const char* suffix = from_env ? "[QJ_IMPLID]" : "[QJ_IMPLID is NULL]";
    if (from_env)
        POA_TRACE("getenv(QJ_IMPLID)=%s", name);
    else
        POA_TRACE("use poa_name.. %s", name);

    void* def = lookup_definition(name);
    if (def == nullptr) poainfo_bad_param(_ev, "_POA_impl_is_ready [ZX_ImplementationRep_lookup_id.]");
    if (POA_impl_name == nullptr) POA_impl_name = copy_string(name);

    POA_impl_is_ready_fl = 1;
    POA_TRACE("  CORBA_BOA_impl_is_ready call %s", suffix);
    CORBA_Environment cenv = cleared_core_env();
    CORBA_BOA_impl_is_ready(_boa, def, &cenv);
    POA_TRACE("  CORBA_BOA_impl_is_ready done %s", suffix);
    if (cenv._major != 0) poainfo_bad_param(_ev, "_POA_impl_is_ready [CORBA_BOA_impl_is_ready.]");
    POA_TRACE("_POA_impl_is_ready end...%s", suffix);
}

void POAInfo::POA_impl_is_ready(PortableServer::ServantBase* servant,
                                PortableServer::ObjectId* oid, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::POA_impl_is_ready called...");
    if (servant == nullptr || oid == nullptr) return;
    const char* key = servant->_primary_interface(*oid, PortableServer::POA::_nil(), _ev);
    if (key == nullptr) return;  // no interface to announce
    if (seen_in_cache(key)) return;

    PoaTreeLock tree;
    if (QJImplementationDef* found = FindImplementationDef(key)) {
        remember_seen(found);
        return;
    }

    bool from_env = false;
    const char* name = implementation_name(&from_env);
    if (name == nullptr) {
        POA_TRACE("POAInfo::POA_impl_is_ready [other case.]");
        return;
    }
    if (from_env) POA_TRACE("getenv(QJ_IMPLID)=%s", name);
    void* def = lookup_definition(name);
    if (def == nullptr)
        poainfo_bad_param(_ev, "POAInfo::POA_impl_is_ready [ZX_ImplementationRep_lookup_id.]");

    QJImplementationDef* record = InsertImplementationDef(key, def);
    if (POA_impl_is_ready_fl != 0) {
        POA_TRACE("POAInfo::POA_impl_is_ready end...[flug is not 0]");
        return;
    }
    if (record->is_ready == 1) {
        POA_TRACE("POAInfo::POA_impl_is_ready end...[is ready]");
        return;
    }
    if (POA_impl_name == nullptr) POA_impl_name = copy_string(name);

    CORBA_Environment cenv = cleared_core_env();
    CORBA_BOA_impl_is_ready(POAInfo::_boa, record->implDef, &cenv);
    if (cenv._major != 0)
        poainfo_bad_param(_ev, "_POAInfo::POA_impl_is_ready [CORBA_BOA_impl_is_ready.]");
    POA_TRACE("POAInfo::POA_impl_is_ready end...");
    record->is_ready = 1;
}
