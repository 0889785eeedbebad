// Calls on servants of this process made without a request message: the
// direct calls of generated stubs (orbpoa::run_direct, orbpoa_calls.h) and
// the base operations _is_a and _non_existent asked through any object
// reference (the binding's local answer, WZ_set_local_base_operation).
// Each is the core's admission of a local call, the layer's dispatch with
// the servant call as its invocation, and the exceptions that leave
// dispatch turned into what the caller would have read from a reply.
// Takes no lock of its own; dispatch takes its usual ones, none of them
// held while the servant runs.
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "direct_binding.h"
#include "orbpoa_calls.h"
#include "poainfo.h"

namespace orbpoa {

namespace {

// The stub's body as the servant call of a request. What the servant
// throws is kept for the caller: dispatch ends the request as for a
// servant that answered (a reply of a message is written the same way,
// whatever it holds).
class DirectInvocation final : public ServantInvocation {
public:
    DirectInvocation(const char* operation, DirectNarrow narrow, DirectBody body, void* context,
                     bool client)
        : ServantInvocation(true, client),
          operation_(operation),
          narrow_(narrow),
          body_(body),
          context_(context) {}

    const char* operation() override { return operation_; }
    bool accepts(PortableServer::ServantBase* servant, bool binding) override {
        // The binding keeps what the stub's narrow gave for its servant.
        if (binding && (narrowed_ = direct_binding::narrowed(servant, narrow_)) != nullptr)
            return true;
        narrowed_ = narrow_(servant);
        if (binding) direct_binding::note_narrowed(servant, narrow_, narrowed_);
        return narrowed_ != nullptr;
    }
    CORBA::Boolean invoke(PortableServer::ServantBase*, CORBA::Environment&) override {
        try {
            body_(context_, narrowed_);
        } catch (...) {
            thrown_ = std::current_exception();
        }
        return 1;
    }
    const std::exception_ptr& thrown() const { return thrown_; }

private:
    const char* operation_;
    DirectNarrow narrow_;
    DirectBody body_;
    void* context_;
    void* narrowed_ = nullptr;
    std::exception_ptr thrown_;
};

// A system exception as a reply carries it to the caller: the id of the
// record it is written from (UNKNOWN when empty) through its wire form and
// back, its minor code, and a completion status past MAYBE sent as MAYBE.
void record_system(CORBA_Environment* outcome, const CORBA_Environment& from) {
    const char* id = from._id[0] ? from._id : CORBA::StExcep::UNKNOWN::_repository_id;
    const CORBA::ULong completed = from._status > CORBA::COMPLETED_MAYBE
                                       ? static_cast<CORBA::ULong>(CORBA::COMPLETED_MAYBE)
                                       : from._status;
    CORBA_BOA_set_standard_exception(outcome, WZ_exception_id_from_wire(WZ_exception_id_to_wire(id)),
                                     from._minor, completed);
}

void record_system(CORBA_Environment* outcome, const CORBA::SystemException& e) {
    CORBA::Environment reply;  // the record a reply is written from
    reply.exception(e._clone());
    record_system(outcome, *reply.get_ref());
}

// _is_a (with a type id) or _non_existent called on the servant as its
// base skeleton calls it: a fresh environment for the call, a CORBA
// exception it raises taken into that environment, and the environment's
// state read as the reply is written from it. Only servants of generated
// skeleton classes are taken: their invoke leaves these operations to the
// servant base, so the request would reach the same call.
class BaseOperationInvocation final : public ServantInvocation {
public:
    BaseOperationInvocation(const char* operation, const char* type_id, CORBA_Environment* outcome,
                            bool client)
        : ServantInvocation(true, client),
          operation_(operation),
          type_id_(type_id),
          outcome_(outcome) {}

    const char* operation() override { return operation_; }
    bool accepts(PortableServer::ServantBase* servant, bool) override {
        return servant->generated_skeleton();
    }
    CORBA::Boolean invoke(PortableServer::ServantBase* servant,
                          CORBA::Environment& dispatch_env) override {
        // The call's environment: the dispatch's own, made for this call
        // alone, while nothing was left in it; a new one otherwise.
        if (dispatch_env.exception() == nullptr && dispatch_env.get_ref()->_major == 0)
            return call_servant(servant, dispatch_env);
        CORBA::Environment fresh;
        return call_servant(servant, fresh);
    }
    unsigned char result() const { return result_; }

private:
    CORBA::Boolean call_servant(PortableServer::ServantBase* servant, CORBA::Environment& call) {
        CORBA::Boolean answer = 0;
        try {
            answer = type_id_ ? servant->_is_a(type_id_, call) : servant->_non_existent(call);
        } catch (const CORBA::SystemException& e) {
            call.exception(e._clone());
            call.get_ref()->_major = CORBA::SYSTEM_EXCEPTION;
        } catch (const CORBA::UserException& e) {
            call.exception(e._clone());
            call.get_ref()->_major = CORBA::USER_EXCEPTION;
        }
        const CORBA_Environment& state = *call.get_ref();
        switch (state._major) {
        case CORBA::NO_EXCEPTION:
            result_ = answer ? 1 : 0;
            return 1;
        case CORBA::USER_EXCEPTION:
            WZ_set_user_exception(outcome_, state._id);
            return 1;
        case CORBA::SYSTEM_EXCEPTION:
            record_system(outcome_, state);
            return 1;
        default:
            return 0;  // no reply could be written: BAD_OPERATION
        }
    }

    const char* operation_;
    const char* type_id_;
    CORBA_Environment* outcome_;
    unsigned char result_ = 0;
};

// What a local call needs besides the core's record: a wrapper of its
// target and the dispatch's environment. Kept per thread, one for each
// level of nesting (a servant may call an object of this process in turn);
// calls nested deeper make their own. A level's frame is made on its first
// use and never destroyed: between calls it holds nothing (its target unset,
// its environment as new). The thread-local itself is of trivial type, so
// reaching it needs no guarded initialisation.
struct LocalFrame {
    CORBA::Object target;
    CORBA::Environment env;
};
constexpr int kKeptFrames = 4;
struct KeptFrames {
    int in_use;
    int made;
    LocalFrame* frames[kKeptFrames];
    alignas(LocalFrame) unsigned char storage[kKeptFrames][sizeof(LocalFrame)];
};
thread_local KeptFrames kept;

// Whether `env` holds nothing that a new environment would not hold.
bool as_new(CORBA::Environment& env) {
    const CORBA_Environment& r = *env.get_ref();
    return env.exception() == nullptr && r._major == 0 && r._id[0] == 0 && r._minor == 0 &&
           r._status == 0 && r._param == nullptr && r._magic == 0;
}

// Gives the core's local call back however the call ends, and the frame
// with it (its environment as new again).
struct LocalCallHold {
    explicit LocalCallHold(const WZ_local_call& begun) : call(begun) {
        KeptFrames& k = kept;
        if (k.in_use < kKeptFrames) {
            if (k.in_use == k.made) k.frames[k.made++] = new (k.storage[k.in_use]) LocalFrame;
            frame = k.frames[k.in_use++];
        } else {
            frame = &own.emplace();
        }
    }
    ~LocalCallHold() {
        frame->target.set_ref(nullptr);  // the core's record: not released here
        if (!own) {
            if (!as_new(frame->env)) frame->env.clear();
            --kept.in_use;
        }
        WZ_local_call_end(&call);
    }
    WZ_local_call call;
    LocalFrame* frame;
    std::optional<LocalFrame> own;
};

// Admits a local call on `reference`: only while the layer serves this
// process's requests (another handler may have been set in its place).
bool begin_local_call(void* reference, WZ_local_call& begun) {
    return reference != nullptr && _call_cpp_ == &call_cpp_handler &&
           WZ_local_call_begin(reference, &begun);
}

// Dispatches `invocation` on the admitted call's target.
bool dispatch_local(LocalCallHold& hold, ServantInvocation& invocation) {
    hold.frame->target.set_ref(hold.call.target);
    // The core's record of the target keeps its data for the call.
    auto* record = static_cast<boa_obj_ref_type*>(hold.call.target);
    TargetReferenceData data(record->reference_data, record->reference_data_length,
                             hold.call.names);
    return dispatch_request(&hold.frame->target, data, invocation, hold.frame->env);
}

// The binding's local answer of a base operation (see orbcpp.h).
int answer_base_operation(void* reference, const char* operation, const char* type_id,
                          unsigned char* result, CORBA_Environment* outcome) {
    WZ_local_call begun{};
    if (!begin_local_call(reference, begun)) return 0;
    BaseOperationInvocation invocation(operation, type_id, outcome, begun.client != 0);
    LocalCallHold hold(begun);
    // What leaves dispatch is answered as the request handler answers it.
    try {
        if (!dispatch_local(hold, invocation)) return 0;
    } catch (CORBA::SystemException& e) {
        record_system(outcome, e);
        return 1;
    } catch (CORBA::Exception&) {
        record_system(outcome, CORBA::UNKNOWN(0, CORBA::COMPLETED_NO));
        return 1;
    } catch (const std::bad_alloc&) {
        record_system(outcome, CORBA::NO_RESOURCES(0, CORBA::COMPLETED_MAYBE));
        return 1;
    } catch (...) {
        record_system(outcome, CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE));
        return 1;
    }
    *result = invocation.result();
    return 1;
}

// Set when the library loads; answers nothing until the layer serves.
const bool base_operations_registered =
    (WZ_set_local_base_operation(&answer_base_operation), true);

}  // namespace

bool run_direct(CORBA::Object* target, const char* operation, DirectNarrow narrow, DirectBody body,
                void* context) {
    void* reference = target ? target->get_ref() : nullptr;
    // Nothing is made for a call that goes as a request (a remote target).
    WZ_local_call begun{};
    if (!begin_local_call(reference, begun)) return false;
    DirectInvocation invocation(operation, narrow, body, context, begun.client != 0);
    bool taken;
    {
        LocalCallHold hold(begun);
        // What leaves dispatch is answered as the request handler answers
        // it, and the stub would throw that answer from the reply.
        try {
            taken = dispatch_local(hold, invocation);
        } catch (CORBA::SystemException&) {
            throw;
        } catch (CORBA::Exception&) {
            throw CORBA::UNKNOWN(0, CORBA::COMPLETED_NO);
        } catch (const std::bad_alloc&) {
            throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_MAYBE);
        } catch (...) {
            throw CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE);
        }
    }
    if (invocation.thrown()) std::rethrow_exception(invocation.thrown());
    return taken;
}

void undeclared_direct_exception() { throw CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE); }

}  // namespace orbpoa
