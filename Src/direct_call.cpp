// The direct calls of generated stubs on servants of this process
// (orbpoa::run_direct, orbpoa_calls.h): the core's admission of a local
// call, the layer's dispatch with the stub's body as the servant call, and
// the exceptions that leave dispatch turned into what the stub would throw
// from a reply. Takes no lock of its own; dispatch takes its usual ones,
// none of them held while the servant runs.
#include <exception>
#include <new>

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
    DirectInvocation(const char* operation, DirectNarrow narrow, DirectBody body, void* context)
        : operation_(operation), narrow_(narrow), body_(body), context_(context) {}

    const char* operation() override { return operation_; }
    bool declines() const override { return true; }
    bool accepts(PortableServer::ServantBase* servant) override {
        narrowed_ = narrow_(servant);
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

// Gives the core's local call back however the call ends.
struct LocalCallHold {
    explicit LocalCallHold(const WZ_local_call& begun) : call(begun) {}
    WZ_local_call call;
    CORBA::Object target;
    ~LocalCallHold() {
        target.set_ref(nullptr);  // the core's record: not released here
        WZ_local_call_end(&call);
    }
};

}  // namespace

bool run_direct(CORBA::Object* target, const char* operation, DirectNarrow narrow, DirectBody body,
                void* context) {
    void* reference = target ? target->get_ref() : nullptr;
    if (!reference) return false;
    // Nothing is made for a call that goes as a request (a remote target).
    WZ_local_call begun{};
    if (!WZ_local_call_begin(reference, &begun)) return false;
    DirectInvocation invocation(operation, narrow, body, context);
    bool taken;
    {
        LocalCallHold hold(begun);
        hold.target.set_ref(hold.call.target);
        // What leaves dispatch is answered as the request handler answers
        // it, and the stub would throw that answer from the reply.
        try {
            CORBA::Environment env;
            // The core's record of the target keeps its data for the call.
            auto* record = static_cast<boa_obj_ref_type*>(hold.call.target);
            TargetReferenceData data(record->reference_data, record->reference_data_length);
            taken = dispatch_request(&hold.target, data, invocation, env);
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
