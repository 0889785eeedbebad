// Request dispatch: the core hands every request for a POA object to
// call_cpp_handler on one of its request threads. Dispatch finds the target's
// POA from the reference data, applies the POA manager's state, finds the
// servant (active object map or default servant, then the servant activator,
// then the servant locator), sets the calling thread's request context, runs
// the servant's invoke and gives everything back; an exception that escapes
// becomes a system-exception reply. A direct call (direct_call.cpp) takes the
// POA record and the servant from its thread's binding when it is still
// valid (direct_binding.h) instead of the lookups.
//
// Locks (in the layer's order, see poainfo.h): dispatch itself takes no
// layer lock for the request count. The condemnation test with the count
// increment is one atomic step on the servant's request word (for a servant
// of the map inside reference_to_servant's hold of the map lock, rank 2), and
// so is the give-back with the delete-list decision; the last request of a
// condemned servant lists it (add_delete_list takes poa_svt_delete_mutex,
// rank 6). A POA with
// the SINGLE_THREAD_MODEL policy has one more lock, taken around the servant
// call only and before any layer lock: it serialises that POA's servant calls
// and is re-entrant, so a servant may call an object of its own POA on the
// same thread. No layer lock is held while application code (servant,
// servant manager) runs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "activeobjectmap.h"
#include "currentinfo.h"
#include "direct_binding.h"
#include "poa_requests_util.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"
#include "poamanagerinfo.h"

namespace {

const CORBA::ULong MINOR_BAD_PARAM = 0x5A580007;
const CORBA::ULong MINOR_DISCARDING = 0x5A580301;
const CORBA::ULong MINOR_OBJ_ADAPTER = 0x5A580302;
const CORBA::ULong MINOR_BAD_OPERATION = 0x5A580306;
const CORBA::ULong MINOR_OBJECT_NOT_EXIST = 0x5A580307;
const unsigned char NAME_SEPARATOR = 0xFF;

// Frees reference data of the core on every way out.
struct RefDataGuard {
    CORBA_sequence_octet* data;
    ~RefDataGuard() { CORBA_free(data); }
};

// A plain CORBA::Exception carrying `e`'s id: what leaves dispatch for any
// exception that the client is to receive as UNKNOWN.
[[noreturn]] void raise_plain(CORBA::Environment& _ev, const CORBA::Exception& e) {
    poa_raise(_ev, new CORBA::Exception(e.id()));
}

// The serialising lock of a SINGLE_THREAD_MODEL POA. Locks are made on first
// use and kept for the process (a request may still hold one while its POA is
// destroyed), so one exists per POA record address ever used this way. The
// record keeps a pointer to its lock: only its first request takes the
// table's lock (a leaf, held for the lookup only).
std::recursive_mutex& single_thread_lock(POAInfo* poa) {
    if (std::recursive_mutex* kept = poa->single_thread_serial.load(std::memory_order_acquire))
        return *kept;
    static std::mutex* table_mutex = new std::mutex;
    static auto* table = new std::unordered_map<POAInfo*, std::unique_ptr<std::recursive_mutex>>;
    std::lock_guard<std::mutex> g(*table_mutex);
    std::unique_ptr<std::recursive_mutex>& lock = (*table)[poa];
    if (!lock) lock.reset(new std::recursive_mutex);
    poa->single_thread_serial.store(lock.get(), std::memory_order_release);
    return *lock;
}

// Whether the servant answers through the dynamic skeleton interface. The
// answer for the servant class seen last on this thread is kept: the same
// class comes again and again, and a dynamic_cast that fails walks the whole
// class hierarchy.
bool is_dynamic_implementation(PortableServer::ServantBase* servant) {
    thread_local const std::type_info* last_type = nullptr;
    thread_local bool last_answer = false;
    const std::type_info* type = &typeid(*servant);
    if (type != last_type) {
        last_answer = dynamic_cast<PortableServer::DynamicImplementation*>(servant) != nullptr;
        last_type = type;
    }
    return last_answer;
}

// The count of a servant that reference_to_servant gave without taking one:
// the POA's default servant. It is taken only while the servant still is
// that POA's default servant (the tick keeps a servant that a POA uses as its
// default servant); any other servant may already be deleted. The address is
// compared before the servant is touched.
bool take_default_servant_count(POAInfo* poa_info, PortableServer::ServantBase* servant) {
    if (servant == nullptr) return false;
    if (poa_info->request_processing_policy != requestProcessingPolicy_USE_DEFAULT_SERVANT_tag)
        return false;
    if (servant != poa_info->servant_default) return false;
    return poa_take_request_count(servant);
}

// Gives the request count back; a condemned servant whose last request this
// was goes on the delete list. Decrement and decision are one atomic step on
// the servant's request word, so that exactly one party lists the servant.
void give_back_request_count(PortableServer::ServantBase* servant) {
    if (servant->give_request()) {
        POA_TRACE("  servant is added in delete list...");
        servant->add_delete_list();
    }
}

// Everything a request holds once its servant has been found.
struct RequestState {
    POAInfo* poa_info;
    CORBA::Object* target;
    const TargetReferenceData* target_data;  // read once for the whole request
    const char* operation;
    PortableServer::ServantBase* servant;
    bool use_locator;
    PortableServer::ServantLocator::Cookie cookie;
    bool context_set;
    CurrentInfo::Context previous_context;
    bool from_map;  // found in the active object map, its count taken there
};

// The end of a request after the servant was found, however the request
// ends: the servant's target is cleared, the count given back, the context
// put back, and a locator's postinvoke called. `swallow_postinvoke` keeps an
// exception that already ends the request from being replaced by one of
// postinvoke.
// Inline: every request ends here.
inline __attribute__((always_inline)) void finish_request(RequestState& rq, CORBA::Environment& _ev,
                                                          bool swallow_postinvoke) {
    // The target is cleared while the count is still held: once it is given
    // back, the tick may delete a condemned servant at any moment.
    rq.servant->_obj_ref.store(nullptr);
    give_back_request_count(rq.servant);
    if (_ev.exception() != nullptr) POA_TRACE("exception-id %s", _ev.exception()->id());
    if (rq.context_set) {
        CurrentInfo::restore_context(rq.previous_context);
        rq.context_set = false;
    }
    if (!rq.use_locator) return;
    // A servant may have destroyed its own POA during the call; the locator is
    // then no longer reachable through the record.
    if (!POAInfo::is_existent(rq.poa_info)) return;
    POA_TRACE("  POAInfo::postinvoke call");
    if (swallow_postinvoke) {
        try {
            CORBA::Environment env;
            rq.poa_info->postinvoke(rq.target, *rq.target_data, rq.operation, rq.cookie,
                                    rq.servant, env);
        } catch (...) {
        }
    } else {
        rq.poa_info->postinvoke(rq.target, *rq.target_data, rq.operation, rq.cookie, rq.servant,
                                _ev);
    }
    POA_TRACE("  POAInfo::postinvoke done");
}

// Finds the servant by the order of attempts and takes its request count.
// Sets rq.servant, rq.use_locator and rq.cookie. With `declines_managers`
// only the active object map and the default servant are looked at, and
// false (nothing taken) tells that a servant manager would be asked.
bool find_servant(RequestState& rq, CORBA::Environment& _ev, bool declines_managers) {
    POAInfo* poa_info = rq.poa_info;
    bool found = false;
    try {
        POA_TRACE("  POAInfo::reference_to_servant call");
        POAInfo::RequestCount count = POAInfo::RequestCount::NotTaken;
        rq.servant =
            poa_info->reference_to_servant(rq.target, *rq.target_data, poa_info, _ev, &count);
        POA_TRACE("  POAInfo::reference_to_servant done");
        rq.from_map = count == POAInfo::RequestCount::Taken;
        found = rq.from_map || (count == POAInfo::RequestCount::NotTaken &&
                                take_default_servant_count(poa_info, rq.servant));
        if (!found) {
            // A condemned servant takes no new request: it counts as not found.
            POA_TRACE("dsi_routine_cpp_poa : throw OBJECT_NOT_EXIST");
            CORBA::StExcep::OBJECT_NOT_EXIST* ex = new CORBA::StExcep::OBJECT_NOT_EXIST;
            ex->minor(MINOR_OBJECT_NOT_EXIST);
            _ev.exception(ex);
        }
    } catch (CORBA::Exception&) {
        found = false;
    }
    if (found) return true;
    // A call that may go another way does not ask the servant managers.
    if (declines_managers) return false;

    try {
        POA_TRACE("  POAInfo::incarnate call");
        bool counted = false;
        rq.servant = poa_info->incarnate(rq.target, *rq.target_data, poa_info, _ev, &counted);
        POA_TRACE("  POAInfo::incarnate done");
        if (!counted) {
            // The activator handed back a servant already condemned: it is not usable.
            poa_raise_system<CORBA::StExcep::OBJ_ADAPTER>(_ev, MINOR_OBJ_ADAPTER);
        }
        return true;
    } catch (PortableServer::POA::WrongPolicy&) {
        // NON_RETAIN or no servant manager policy: the locator is asked.
        POA_TRACE("  POAInfo::preinvoke call");
        rq.use_locator = true;
        rq.servant = poa_info->preinvoke(rq.target, *rq.target_data, poa_info, rq.operation,
                                         rq.cookie, _ev);
        POA_TRACE("  POAInfo::preinvoke done [servant = 0x%lx]", (unsigned long)rq.servant);
        if (!poa_take_request_count(rq.servant)) {
            // No usable servant: nothing is invoked, but the locator still
            // gets its postinvoke to release what it prepared.
            if (POAInfo::is_existent(poa_info)) {
                try {
                    CORBA::Environment env;
                    poa_info->postinvoke(rq.target, *rq.target_data, rq.operation, rq.cookie,
                                         rq.servant, env);
                } catch (...) {
                }
            }
            POA_TRACE("dsi_routine_cpp_poa [servant locator returned no servant.]");
            poa_raise_system<CORBA::StExcep::OBJ_ADAPTER>(_ev, MINOR_OBJ_ADAPTER);
        }
        return true;
    } catch (CORBA::Exception& e) {
        raise_plain(_ev, e);
    }
}

// The servant call of a request that came as a message: the servant's
// invoke reads the arguments from the request and writes the reply. The
// watch of a request that the server interceptors see learns the servant
// (in the request's context) before its invoke.
class MessageInvocation final : public ServantInvocation {
public:
    explicit MessageInvocation(CORBA::ServerRequest* request, ServantLocatedWatch* watch = nullptr)
        : ServantInvocation(false, true), request_(request), watch_(watch) {}

    const char* operation() override {
        void* core_request = request_->get_ref();
        // The operation name belongs to the core's request record for the
        // whole request: it is read there, not copied.
        ref_id_type1* record = WZ_server_request_record(core_request);
        const char* op = record && record->operation ? record->operation : "";
        if (WZ_sys_params.logging) {
            CORBA_Environment env;  // the request's accessors leave it alone
            env._major = 0;
            WZ_trace_select(1, "  _response_expected : %d",
                            (int)server_CORBA_ServerRequest_response_expected(core_request, &env));
            WZ_trace_select(1, "  _request_type      : %d",
                            (int)server_CORBA_ServerRequest_request_type(core_request, &env));
            WZ_trace_select(1, "  _operation         : %s", op);
            WZ_trace_select(1, "  _request           : 0x%lx",
                            (unsigned long)server_CORBA_ServerRequest_request(core_request, &env));
        }
        return op;
    }
    bool accepts(PortableServer::ServantBase*, bool) override { return true; }
    CORBA::Boolean invoke(PortableServer::ServantBase* servant, CORBA::Environment& _ev) override {
        if (__builtin_expect(watch_ != nullptr, 0)) watch_->located(servant);
        if (!servant->invoke(request_, _ev)) return 0;
        if (is_dynamic_implementation(servant)) {
            POA_TRACE("  using DSI...");
            try {
                WZ_CORBA_ServerRequest_dsi_complete_cpp(request_->get_ref());
            } catch (...) {
            }
        }
        return 1;
    }

private:
    CORBA::ServerRequest* request_;
    ServantLocatedWatch* watch_;
};

}  // namespace

bool poa_take_request_count(PortableServer::ServantBase* servant) {
    return servant != nullptr && servant->take_request();
}

// ---------------------------------------------------------------------------

POAInfoHold POAInfo::findPOAInfoByReference(CORBA::Object* reference, CORBA::Environment& _ev) {
    TargetReferenceData data(reference);  // a nil reference reads nothing and is refused below
    return findPOAInfoByReference(reference, data, _ev);
}

POAInfoHold POAInfo::findPOAInfoByReference(CORBA::Object* reference,
                                            const TargetReferenceData& reference_data,
                                            CORBA::Environment& _ev) {
    POA_TRACE("findPOAInfoByReference called...");
    if (CORBA::is_nil(reference)) {
        POA_TRACE("reference is_nil! throw CORBA::StExcep::BAD_PARAM.");
        CORBA::StExcep::BAD_PARAM* ex = new CORBA::StExcep::BAD_PARAM;
        POA_TRACE("findPOAInfoByReference [reference is nil.]");
        ex->minor(MINOR_BAD_PARAM);
        poa_raise(_ev, ex);
    }
    if (!reference_data.readable()) return nullptr;
    const CORBA_sequence_octet* data = reference_data.data();
    if (root_poa_info == nullptr) return nullptr;

    if (data->_length == 0) {
        // Empty reference data: routed by the names the core keeps in the reference.
        CORBA_Environment env;
        std::memset(&env, 0, sizeof env);
        char* intfid = QJ_object_get_IntfID(reference->get_ref(), 0, &env);
        const char* implid_env = std::getenv("QJ_IMPLID");
        POAInfoHold found;
        if (implid_env == nullptr) {
            char* implid = QJ_object_get_ImplID(reference->get_ref(), 0, &env);
            POA_TRACE("POAInfo::findPOAInfoByReference implid=%s intfid=%s", implid ? implid : "",
                      intfid ? intfid : "");
            POAInfoHold impl_poa = root_poa_info->findChildByName(implid, _ev, 1);
            found = impl_poa->findChildByName(intfid, _ev, 1);
        } else {
            POA_TRACE("POAInfo::findPOAInfoByReference intfid=%s", intfid ? intfid : "");
            found = root_poa_info->findChildByName(intfid, _ev, 1);
        }
        POA_TRACE("findPOAInfoByReference end...");
        return found;
    }
    if (data->_length < 4) {
        POA_TRACE("reference_data is_nil!. throw CORBA::StExcep::BAD_PARAM.");
        CORBA::StExcep::BAD_PARAM* ex = new CORBA::StExcep::BAD_PARAM;
        POA_TRACE("findPOAInfoByReference [reference_data length is 0.]");
        ex->minor(MINOR_BAD_PARAM);
        poa_raise(_ev, ex);
    }
    CORBA::ULong name_length;
    std::memcpy(&name_length, data->_buffer, sizeof name_length);
    // N must be at least 1 and the name data must lie within the reference
    // data: a client's reference never makes dispatch read past their end.
    if (name_length == 0 || name_length > data->_length - 4) {
        POA_TRACE("bad reference data. throw CORBA::StExcep::BAD_PARAM.");
        CORBA::StExcep::BAD_PARAM* ex = new CORBA::StExcep::BAD_PARAM;
        POA_TRACE("findPOAInfoByReference [reference_data length is invalid.]");
        ex->minor(MINOR_BAD_PARAM);
        poa_raise(_ev, ex);
    }
    const char* names = reinterpret_cast<const char*>(data->_buffer + 4);
    const void* nul = std::memchr(names, '\0', name_length);
    const size_t names_end =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - names) : name_length;

    if (WZ_sys_params.logging) {
        // The names run from the target up to the child of the root; the
        // qualified name goes the other way. Reference data are at most
        // WZ_REF_DATA_MAX bytes, so the names always fit.
        char qualified_name[WZ_REF_DATA_MAX];
        size_t q = 0;
        for (size_t end = names_end; names_end > 0;) {
            size_t start = end;
            while (start > 0 && (unsigned char)names[start - 1] != NAME_SEPARATOR) --start;
            const size_t n = end - start;
            if (q + n >= sizeof qualified_name) break;
            std::memcpy(qualified_name + q, names + start, n);
            q += n;
            if (start == 0) break;
            if (q + 1 >= sizeof qualified_name) break;
            qualified_name[q++] = (char)NAME_SEPARATOR;
            end = start - 1;
        }
        qualified_name[q] = 0;
        WZ_trace_select(1, "  reference_name = %.*s", (int)names_end, names);
        WZ_trace_select(1, "  qualified_name=%s", qualified_name);
    }
    POAInfoHold current = walk_names(names, names_end, _ev);
    POA_TRACE("findPOAInfoByReference end...[Reverse order of qualified name]");
    return current;
}

namespace {

// Where the component that ends at `end` begins: just after the separator
// before it, or at 0.
size_t component_start(const char* names, size_t end) {
    const void* separator = memrchr(names, NAME_SEPARATOR, end);
    return separator != nullptr
               ? static_cast<size_t>(static_cast<const char*>(separator) - names) + 1
               : 0;
}

}  // namespace

// Walks from the root POA down the components of the names (separated by
// 0xFF), last component first. With tracing off the whole path is looked up
// under one hold of the tree lock; a component that is missing there goes
// to findChildByName's own search, which may let the adapter activator make
// it. With tracing on every component goes through findChildByName, which
// writes its lines. The record reached so far is held at every step, and the
// one found last is handed back held.
POAInfoHold POAInfo::walk_names(const char* names, size_t length, CORBA::Environment& _ev) {
    POAInfoHold current = POAInfoHold::take_linked(root_poa_info);  // the root is never unlinked
    if (length == 0) return current;
    const bool tracing = WZ_sys_params.logging != 0;
    size_t end = length;
    for (;;) {
        size_t start = component_start(names, end);
        POAInfoHold child;
        if (!tracing) {
            POAInfoHold passed;  // the hold on the start of the walk, given back after the lock
            PoaTreeLock tree;
            POAInfo* at = current.get();
            POAInfo* found = nullptr;
            for (;;) {
                found = at->child_named(std::string_view(names + start, end - start));
                if (found == nullptr || start == 0) break;
                at = found;
                end = start - 1;
                start = component_start(names, end);
            }
            if (found != nullptr) child = POAInfoHold::take_linked(found);
            if (at != current.get()) {
                passed = std::move(current);
                current = POAInfoHold::take_linked(at);
            }
            tree.release();
        }
        if (!child) child = current->find_child(names + start, end - start, _ev, 1);
        current = std::move(child);
        if (start == 0) return current;
        end = start - 1;
    }
}

bool dispatch_request(CORBA::Object* target, const TargetReferenceData& target_data,
                      ServantInvocation& call, CORBA::Environment& _ev) {
    // A call that may go another way (tracing is off then) first tries the
    // POA record and servant its thread found last for the same data (see
    // direct_binding.h); it finds what the lookup would, without the walk
    // of the names and the map lookup. Not while the core reports a client,
    // which the map lookup would store.
    const bool bindable = call.declines() && !WZ_sys_params.logging && target_data.readable() &&
                          target_data.data()->_length != 0;
    uint64_t generation = 0;
    PortableServer::ServantBase* bound = nullptr;
    // The POA's record stays held until the request has ended, also when a
    // servant or another thread destroys the POA meanwhile.
    POAInfoHold poa_hold;
    if (!bindable || call.client_reported() ||
        !direct_binding::reuse(target_data, poa_hold, bound)) {
        if (bindable) generation = direct_binding::generation_now();
        poa_hold = POAInfo::findPOAInfoByReference(target, target_data, _ev);
    }
    POAInfo* poa_info = poa_hold.get();
    POA_TRACE("  find poa.. poa_info=0x%lx", (unsigned long)poa_info);
    if (poa_info == nullptr) {
        POA_TRACE("poa_info == NULL,throw PortableServer::POA::AdapterNonExistent");
        POA_TRACE("dsi_routine_cpp_poa [poa_info is null.]");
        poa_raise(_ev, new PortableServer::POA::AdapterNonExistent);
    }
    POAManagerInfo* manager = poa_info->get_poa_manager_info();
    PortableServer::POAManager::State state =
        manager ? manager->get_state(_ev) : PortableServer::POAManager::INACTIVE;
    if (bound != nullptr && state != PortableServer::POAManager::ACTIVE) {
        // The request goes no further: the count taken goes back.
        give_back_request_count(bound);
        bound = nullptr;
    }
    if (state == PortableServer::POAManager::DISCARDING) {
        POA_TRACE("poa is discarging, throw CORBA::StExcep::TRANSIENT");
        CORBA::StExcep::TRANSIENT* ex = new CORBA::StExcep::TRANSIENT;
        POA_TRACE("dsi_routine_cpp_poa [state is DISCARDING.]");
        ex->minor(MINOR_DISCARDING);
        poa_raise(_ev, ex);
    }
    if (state == PortableServer::POAManager::INACTIVE) {
        POA_TRACE("dsi_routine_cpp_poa [state is INACTIVE.]");
        poa_raise(_ev, new PortableServer::POAManager::AdapterInactive);
    }

    // A held request waits in the core: a call that may go another way goes
    // there as a message.
    if (state == PortableServer::POAManager::HOLDING && call.declines()) return false;

    // A servant from a binding is no servant manager's: no operation needed.
    const char* op = bound != nullptr ? "" : call.operation();
    RequestState rq = {poa_info,       target, &target_data, op, nullptr, false, 0, false,
                       {nullptr, nullptr, nullptr, false}, false};
    if (bound != nullptr) {
        rq.servant = bound;
    } else {
        if (!find_servant(rq, _ev, call.declines())) return false;
        if (bindable && rq.from_map)
            direct_binding::remember(generation, target_data, poa_info, rq.servant);
    }
    if (!call.accepts(rq.servant, bound != nullptr || (bindable && rq.from_map))) {
        // Nothing ran: the count taken goes back as at the end of a request.
        give_back_request_count(rq.servant);
        return false;
    }

    // With tracing off the request's id for the Current is a view of the id
    // bytes in the target's reference data, which outlive the request; with
    // tracing on it is read by reference_to_id, whose lines belong to the
    // trace.
    std::optional<PortableServer::ObjectId> id_view;
    try {
        PortableServer::ObjectId* oid = nullptr;
        bool owned = true;
        if (!checkEmptyReferenceData(target_data)) {
            const CORBA::Octet* id_bytes = nullptr;
            CORBA::ULong id_length = 0;
            if (!WZ_sys_params.logging && target_data.locate_id(&id_bytes, &id_length)) {
                id_view.emplace(id_length, id_length, const_cast<CORBA::Octet*>(id_bytes), 0);
                oid = &*id_view;
                owned = false;
            } else {
                oid = poa_info->reference_to_id(target, target_data, poa_info, _ev);
            }
        }
        rq.previous_context = CurrentInfo::set_context(poa_info->poa_object, oid, poa_info, owned);
        rq.context_set = true;

        rq.servant->_obj_ref.store(target);
        // A reused binding may know that set_ObjectReference would store
        // nothing; a binding learns it from the first call that stored or
        // found the pair.
        if (bound == nullptr || !direct_binding::listed(bound)) {
            PortableServer::ObjectId* default_oid =
                rq.servant == poa_info->servant_default ? poa_info->oid_default : nullptr;
            const CORBA::Octet* data_id = nullptr;
            CORBA::ULong data_id_length = 0;
            const bool located =
                target_data.data() && target_data.locate_id(&data_id, &data_id_length);
            rq.servant->set_ObjectReference(poa_info->poa_object, target, 1, POAInfo::_boa,
                                            default_oid, target_data.data(), located, data_id,
                                            data_id_length);
            // Only for the binding this request reused or made: it is for
            // these data.
            if (located && (bound != nullptr || (bindable && rq.from_map)))
                direct_binding::note_listed(
                    rq.servant, rq.servant->listed_at(poa_info->poa_object, data_id, data_id_length));
        }

        POA_TRACE("  servant->invoke call [servant=0x%lx]", (unsigned long)rq.servant);
        CORBA::Boolean ok;
        if (poa_info->thread_policy == threadPolicy_SINGLE_THREAD_MODEL_tag) {
            std::lock_guard<std::recursive_mutex> serial(single_thread_lock(poa_info));
            ok = call.invoke(rq.servant, _ev);
        } else {
            ok = call.invoke(rq.servant, _ev);
        }
        if (!ok) {
            POA_TRACE("servant invoke faild.  throw BAD_OPERATION.");
            poa_raise_system<CORBA::StExcep::BAD_OPERATION>(_ev, MINOR_BAD_OPERATION);
        }
    } catch (CORBA::SystemException& e) {
        CORBA::SystemException* copy = static_cast<CORBA::SystemException*>(e._clone());
        finish_request(rq, _ev, true);
        POA_TRACE("dsi_routine_cpp_poa [throw SystemException : id = %s]", copy->id());
        // A system exception keeps its own class.
        std::unique_ptr<CORBA::SystemException> hold(copy);
        _ev.exception(hold.release());
        _ev.exception()->_raise();
    } catch (CORBA::Exception& e) {
        std::string id = e.id();
        finish_request(rq, _ev, true);
        POA_TRACE("dsi_routine_cpp_poa [throw Exception : id = %s]", id.c_str());
        poa_raise(_ev, new CORBA::Exception(id.c_str()));
    } catch (...) {
        finish_request(rq, _ev, true);
        throw;
    }
    finish_request(rq, _ev, false);
    return true;
}

void dsi_routine_cpp_poa(CORBA::Object* target, CORBA::ServerRequest* request,
                         CORBA::Environment& _ev, ServantLocatedWatch* watch) {
    const bool tracing = WZ_sys_params.logging != 0;
    POA_TRACE_IF(tracing, "dsi_routine_cpp_poa called...");
    MessageInvocation call(request, watch);
    // The target's reference data are read once and serve every step.
    TargetReferenceData target_data(target, request->get_ref());
    dispatch_request(target, target_data, call, _ev);
    POA_TRACE_IF(tracing, "dsi_routine_cpp_poa end...");
}


// ---------------------------------------------------------------------------

namespace {

// Answers the request with a system exception, unless a reply was already
// begun (the header then cannot be encoded a second time).
void reply_system_exception(void* request, const CORBA::SystemException& e) {
    POA_TRACE("system-exception-id: %s", e.id());
    CORBA::Environment reply;
    reply.exception(e._clone());
    reply.get_ref()->_major = CORBA_SYSTEM_EXCEPTION;
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    void* req = server_CORBA_ServerRequest_request(request, &env);
    unsigned char response_expected = server_CORBA_ServerRequest_response_expected(request, &env);
    unsigned char header = WZ_req_lib_UNO_IIOP_encode_reply_header(req, CORBA_SYSTEM_EXCEPTION);
    if (response_expected && header) WZ_req_lib_UNO_IIOP_encode_standard_excep(req, reply.get_ref());
}

void reply_unknown(void* request, const char* id, CORBA::ULong completed) {
    POA_TRACE("system-exception-id: %s", id);
    CORBA::StExcep::UNKNOWN unknown(0, completed);
    reply_system_exception(request, unknown);
}

}  // namespace

namespace {

// Inside a catch: answers the request with what was caught, a system
// exception as it is and anything else as UNKNOWN.
void answer_escaped(void* request) {
    try {
        throw;
    } catch (CORBA::SystemException& e) {
        reply_system_exception(request, e);
    } catch (CORBA::Exception& e) {
        reply_unknown(request, e.id(), CORBA::COMPLETED_NO);
    } catch (const std::bad_alloc&) {
        reply_system_exception(request, CORBA::StExcep::NO_RESOURCES(0, CORBA::COMPLETED_MAYBE));
    } catch (...) {
        // Nothing may reach the core's request thread. Only a servant (or
        // a servant manager) throws anything but a CORBA exception: it ran.
        reply_unknown(request, "", CORBA::COMPLETED_MAYBE);
    }
}

}  // namespace

extern "C" void call_cpp_handler(void* target, void* request, CORBA_Environment* env) {
    const bool tracing = WZ_sys_params.logging != 0;
    POA_TRACE_IF(tracing, "call_cpp_handler called...");
    if (env != nullptr) env->_major = 0;
    // The wrappers live for this call only: they are unbound again before
    // they go, so they never release the core's references.
    CORBA::Object object;
    CORBA::ServerRequest server_request;
    object.set_ref(target);
    server_request.set_ref(request);
    CORBA::Environment ev;
    try {
        POA_TRACE_IF(tracing, "  dsi_routine_cpp_poa call");
        dsi_routine_cpp_poa(&object, &server_request, ev);
    } catch (...) {
        answer_escaped(request);
    }
    object.set_ref(nullptr);
    server_request.set_ref(nullptr);
    POA_TRACE_IF(tracing, "call_cpp_handler end...");
}

void serve_watched_message(void* target, void* request, ServantLocatedWatch& watch) {
    CORBA::Object object;
    CORBA::ServerRequest server_request;
    object.set_ref(target);
    server_request.set_ref(request);
    CORBA::Environment ev;
    try {
        dsi_routine_cpp_poa(&object, &server_request, ev, &watch);
    } catch (...) {
        answer_escaped(request);
    }
    object.set_ref(nullptr);
    server_request.set_ref(nullptr);
}

void answer_system_exception(void* request, const CORBA::SystemException& e) {
    reply_system_exception(request, e);
}
