// The request machinery of the stubs: request creation, the UNO/IIOP
// exchange with its reply statuses, and the failures of every step, each
// stored in the caller's environment and thrown.
#include "poa_stub_call.h"

#include <cstring>

#include "poa_cdr.h"

namespace poa_stub {

namespace {

// Reply statuses (GIOP numbering).
const uint32_t reply_no_exception = 0;
// The body starts with a repository id, which selects the C++ exception class to build.
const uint32_t reply_user_exception = 1;
const uint32_t reply_system_exception = 2;
// The body is an object reference to which the same request has to be sent again.
const uint32_t reply_location_forward = 3;

// _major of a core environment after a location forward: send again.
const uint32_t major_forwarded = 3;

// A server that forwards without end would hold the caller for ever.
const unsigned max_forward_hops = 32;

}  // namespace

// Never returns: it throws the stored system exception under its real type, or UNKNOWN. A stored
// user exception counts as unusable here.
void raise_held(CORBA::Environment& env) {
    CORBA::Exception* held = env.exception();
    if (held && CORBA::SystemException::_narrow(held)) held->_raise();
    // The core reported nothing usable: say so rather than succeed.
    env.exception(new CORBA::StExcep::UNKNOWN(0, CORBA::COMPLETED_MAYBE));
    throw CORBA::StExcep::UNKNOWN(0, CORBA::COMPLETED_MAYBE);
}

// completion tells the caller whether the operation may already have run, and so whether a repeat
// could execute it twice.
void raise_req_lib(CORBA::ULong completion, CORBA::Environment& env) {
    CORBA_Environment local{};
    SetStdExReqLib(completion, &local);
    env.set_ref(&local);
    raise_held(env);
}

void raise_cdr(CDR* cdr, CORBA::ULong completion, CORBA::Environment& env) {
    CORBA_Environment local{};
    SetStdExCDR(cdr, completion, &local);
    env.set_ref(&local);
    raise_held(env);
}

// Used when decode_result gives a negative value or an exception's make gives null.
void raise_no_memory(CORBA::Environment& env) {
    CORBA_Environment local{};
    CORBA_BOA_set_standard_exception(&local, "IDL:CORBA/StExcep/NO_MEMORY:1.0", 101, completed_no);
    env.set_ref(&local);
    raise_held(env);
}

void create_request(CORBA::Object* self, const char* operation, CORBA::Environment& env,
                    void** request, uint32_t* type) {
    if (!WZ_req_lib_initiator_request_create(self->get_ref(), operation, 1, request, type))
        raise_req_lib(completed_no, env);
}

// Returns a usable method or throws. On failure the request is completed before raise_held, since
// nothing after that call would run.
void* in_process_method(void* request, CORBA::Environment& env) {
    void* method = nullptr;
    if (WZ_req_lib_INTRA_PROCESS_get_method(request, &method) && method) return method;
    CORBA_Environment local{};
    SetStdExReqLib(completed_no, &local);
    env.set_ref(&local);
    WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
    raise_held(env);
}

// Meant for a loop around the exchange: true means send again, false means that the result or
// exception in env stands. The mark is wiped so that the next pass cannot mistake it for a new
// forward.
bool forwarded(CORBA::Environment& env, unsigned& hops) {
    if (env.get_ref()->_major != major_forwarded) return false;
    env.clear();
    env.get_ref()->_major = 0;
    // hops belongs to the caller and must start at 0 for each operation: forwards 1 to 32 return
    // true, the 33rd throws TRANSIENT.
    if (++hops > max_forward_hops) {
        env.exception(new CORBA::StExcep::TRANSIENT(0, CORBA::COMPLETED_NO));
        throw CORBA::StExcep::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
    return true;
}

// The completion status follows the progress: completed_no up to the send, completed_maybe while
// waiting for the reply, completed_yes for a result that cannot be decoded. The request is not
// completed here on any path, so that remains with the caller.
void run_uno_iiop(const Exchange& x, CORBA::Environment& env) {
    CDR* cdr = nullptr;
    if (!WZ_req_lib_UNO_IIOP_get_cdr(x.request, &cdr)) raise_cdr(cdr, completed_no, env);
    if (x.encode_arguments && !x.encode_arguments(cdr)) raise_cdr(cdr, completed_no, env);
    if (!WZ_req_lib_UNO_IIOP_send_request(x.request)) raise_req_lib(completed_no, env);
    if (!x.response_expected) return;
    if (!WZ_req_lib_UNO_IIOP_recv_reply(x.request)) raise_req_lib(completed_maybe, env);

    uint32_t status = 0;
    if (!WZ_req_lib_UNO_IIOP_decode_reply_header(x.request, &status))
        raise_req_lib(completed_maybe, env);
    // The reply body is read from the request's stream.
    if (!WZ_req_lib_UNO_IIOP_get_cdr(x.request, &cdr)) raise_cdr(cdr, completed_yes, env);

    CORBA_Environment local{};
    switch (status) {
        case reply_no_exception: {
            if (!x.decode_result) return;
            cdr->action = CDR_DECODE;
            // Three outcomes: positive is success, 0 a malformed stream, negative a failed
            // allocation.
            const int decoded = x.decode_result(cdr);
            if (decoded < 0) raise_no_memory(env);
            if (decoded == 0) raise_cdr(cdr, completed_yes, env);
            return;
        }
        case reply_user_exception: {
            if (x.attribute) return;
            WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(x.request, &local);
            env.set_ref(&local);
            const char* id = CORBA_exception_id(env.get_ref());
            // The first matching repository id wins; a null id skips the loop.
            for (std::size_t i = 0; id && i < x.user_exception_count; ++i) {
                const UserExceptionKind& kind = x.user_exceptions[i];
                if (std::strcmp(id, kind.repository_id) != 0) continue;
                cdr->action = CDR_DECODE;
                CORBA::UserException* e = kind.make();
                if (!e) raise_no_memory(env);
                // Without decode_members the exception has no members to read. Until env takes e
                // over, a failure has to delete it here.
                if (kind.decode_members && !kind.decode_members(cdr, e)) {
                    delete e;
                    raise_cdr(cdr, completed_yes, env);
                }
                env.exception(e);
                e->_raise();
            }
            return;  // not declared: the caller finds it in env
        }
        case reply_system_exception:
            WZ_req_lib_UNO_IIOP_decode_standard_excep(x.request, &local);
            env.set_ref(&local);
            // raise_held always throws, so control cannot run on into the next case.
            raise_held(env);
        case reply_location_forward: {
            cdr->action = CDR_DECODE;
            void* forward = nullptr;
            if (!WZ_cdr_object(cdr, &forward)) raise_cdr(cdr, completed_yes, env);
            WZ_req_lib_set_locate_object(x.target, forward);
            CORBA_Environment release_env{};
            CORBA_object_release(forward, &release_env);  // the redirection keeps its own
            // Only this mark tells forwarded to repeat the request; the new target is already set.
            local._major = major_forwarded;
            env.set_ref(&local);
            return;
        }
        default:
            return;
    }
}

unsigned char encode_string(CDR* cdr, const char* s) {
    char* text = const_cast<char*>(s);  // encoding does not write it
    return cdr_CORBA_string_cpp(cdr, &text);
}

// The core's routines take addresses because they serve both directions; b is a local copy, so the
// caller's value stays untouched.
unsigned char encode_boolean(CDR* cdr, CORBA::Boolean b) { return WZ_cdr_boolean(cdr, &b); }

unsigned char encode_ulong(CDR* cdr, CORBA::ULong v) { return WZ_cdr_unsigned_long(cdr, &v); }

unsigned char encode_object(CDR* cdr, CORBA::Object* obj) { return WZ_cdr_object(cdr, obj); }

unsigned char encode_object_id(CDR* cdr, const PortableServer::ObjectId& oid) {
    return cdr_PortableServer_ObjectId(cdr, const_cast<PortableServer::ObjectId*>(&oid));
}

// Passes the address of the local pointer, not the servant itself.
unsigned char encode_servant(CDR* cdr, PortableServer::ServantBase* servant) {
    return cdr_PortableServer_Servant(cdr, &servant);
}

}  // namespace poa_stub
