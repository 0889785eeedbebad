// The servant base's dispatch: invoke for the three operations every object
// has, their skeletons, the plain operations behind them, and the accessors
// of the core's server request.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "dynamic_skeleton.h"
#include "orbcore.h"
#include "poa.h"
#include "poa_requests_util.h"
#include "poa_trace.h"
#include "poainfo.h"

extern "C" {

void* server_CORBA_ServerRequest_request(void* req, CORBA_Environment*)
{
    // The four accessors share this pattern: look up the core's record for the request, and answer
    // null or 0 when there is none. The environment argument is ignored, so no exception reports a
    // missing record.
    ref_id_type1* r = WZ_server_request_record(req);
    return r ? r->req_lib_req : nullptr;
}

CORBA::ULong server_CORBA_ServerRequest_request_type(void* req, CORBA_Environment*)
{
    ref_id_type1* r = WZ_server_request_record(req);
    return r ? r->req_lib_type : 0;
}

unsigned char server_CORBA_ServerRequest_response_expected(void* req, CORBA_Environment*)
{
    ref_id_type1* r = WZ_server_request_record(req);
    return r ? r->response_expected : 0;
}

// Returns a fresh copy that the caller owns and frees as a CORBA string; null when there is no
// record, no operation name or no memory.
char* server_CORBA_ServerRequest_operation(void* req, CORBA_Environment*)
{
    ref_id_type1* r = WZ_server_request_record(req);
    if (!r || !r->operation)
        return nullptr;
    size_t len = std::strlen(r->operation);
    char* copy = CORBA_string_alloc(static_cast<uint32_t>(len));
    // The extra byte carries the terminator: "_is_a" has length 5 and 6 bytes are copied.
    if (copy)
        std::memcpy(copy, r->operation, len + 1);
    return copy;
}

}  // extern "C"

namespace {

// The outcome of the operation a skeleton called.
struct CallOutcome {
    CORBA::Environment env;  // the call environment
    // Read from the core environment inside env, the same structure the exception encoders
    // receive, so the branch chosen and the data encoded agree.
    CORBA::ULong major() const { return env.get_ref()->_major; }
};

// Runs `op`, turning a CORBA exception it raises into the call environment's
// exception (user 1, system 2), as the reply will report it.
template <class Op>
void run_operation(CallOutcome& call, Op op)
{
    // Only the two CORBA exception families are caught; anything else an operation throws passes
    // through to the skeleton's caller.
    try {
        op(call.env);
    } catch (const CORBA::SystemException& e) {
        // The caught object dies with the handler, so the environment is given a clone.
        call.env.exception(e._clone());
        call.env.get_ref()->_major = CORBA::SYSTEM_EXCEPTION;
    } catch (const CORBA::UserException& e) {
        call.env.exception(e._clone());
        call.env.get_ref()->_major = CORBA::USER_EXCEPTION;
    }
}

// Encodes the reply of a skeleton: the header (when a response is
// expected), then by the outcome the result (`write_result`), the user
// exception or the system exception. Returns 0 when the call failed.
template <class Write>
CORBA::Boolean encode_reply(void* request, CDR* cdr, CORBA::Boolean response_expected,
                            CallOutcome& call, CORBA_Environment* stream_env, Write write_result)
{
    bool ok = true;
    unsigned char header = 0;
    CORBA::ULong major = call.major();
    // For a oneway request no header is made and write stays false below, so nothing is encoded.
    // The result is then 1 even if the operation raised a CORBA exception, since nobody waits for
    // the reply.
    if (response_expected) {
        header = WZ_req_lib_UNO_IIOP_encode_reply_header(request, major);
        if (!header)
            ok = false;
    }
    bool write = response_expected && header;
    switch (major) {
    case CORBA::NO_EXCEPTION:
        if (write) {
            // The stream was set up to read the request; it must be switched to encoding before
            // the result goes through the same cdr routines.
            cdr->action = CDR_ENCODE;
            if (!write_result(cdr)) {
                // Completed is YES because the operation has already run and only its result could
                // not be written.
                SetStdExCDR(cdr, CORBA_COMPLETED_YES, stream_env);
                ok = false;
            }
        }
        break;
    case CORBA::USER_EXCEPTION:
        if (write && !WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(request, call.env.get_ref()))
            ok = false;
        break;
    case CORBA::SYSTEM_EXCEPTION:
        if (write && !WZ_req_lib_UNO_IIOP_encode_standard_excep(request, call.env.get_ref()))
            ok = false;
        break;
    default:
        // A major code outside the three known ones counts as a failure, even when the header was
        // already encoded.
        ok = false;
    }
    return ok ? 1 : 0;
}

// All bytes zero means _major is 0, no exception, so a later non-zero _major comes from the call
// the environment was passed to.
CORBA_Environment fresh_core_env()
{
    CORBA_Environment e;
    std::memset(&e, 0, sizeof e);
    return e;
}

}  // namespace

namespace PortableServer {

CORBA::Boolean ServantBase::invoke(CORBA::ServerRequest* request, CORBA::Environment&)
{
    const bool tracing = WZ_sys_params.logging != 0;
    POA_TRACE_IF(tracing, "ServantBase::invoke called...");
    void* sreq = request ? request->get_ref() : nullptr;
    CORBA_Environment env;  // the request's accessors below leave it alone
    env._major = 0;

    POA_TRACE_IF(tracing, "ServantBase::invoke [server_CORBA_ServerRequest_request invoke]");
    void* req = server_CORBA_ServerRequest_request(sreq, &env);
    POA_TRACE_IF(tracing, "ServantBase::invoke [server_CORBA_ServerRequest_request_type invoke]");
    CORBA::ULong type = server_CORBA_ServerRequest_request_type(sreq, &env);
    POA_TRACE_IF(tracing,
                 "ServantBase::invoke [server_CORBA_ServerRequest_response_expected invoke]");
    CORBA::Boolean response = server_CORBA_ServerRequest_response_expected(sreq, &env);
    POA_TRACE_IF(tracing, "ServantBase::invoke [server_CORBA_ServerRequest_operation invoke]");
    // The request's own operation name, valid while it runs (no copy).
    ref_id_type1* record = WZ_server_request_record(sreq);
    const char* op = record ? record->operation : nullptr;

    // The three base operations start with '_' and differ in the next letter.
    const char second = op && op[0] == '_' ? op[1] : '\0';
    if (second == 'g' && std::strcmp(op, "_get_interface") == 0) {
        POA_TRACE_IF(tracing,
                     "ServantBase::invoke end...[_OP_PortableServer_ServantBase__get_interface_]");
        return _skel__get_interface_(req, nullptr, type, response, nullptr);
    }
    if (second == 'i' && std::strcmp(op, "_is_a") == 0) {
        POA_TRACE_IF(tracing, "ServantBase::invoke end...[_OP_PortableServer_ServantBase_is_a]");
        return _skel_is_a(req, nullptr, type, response, nullptr);
    }
    alignas(64) static const char non_existent[] = "_non_existent";
    if (second == 'n' && std::strcmp(op, non_existent) == 0) {
        POA_TRACE_IF(tracing,
                     "ServantBase::invoke end...[_OP_PortableServer_ServantBase_non_existent]");
        return _skel_non_exitent(req, nullptr, type, response, nullptr);
    }
    POA_TRACE_IF(tracing, "PortableServer::ServantBase::invoke end...[return CORBA_FALSE]");
    return 0;
}

CORBA::Boolean ServantBase::_is_a(const char* logical_type_id, CORBA::Environment& _ev)
{
    if (!logical_type_id)
        return 0;
    if (!_intf)
        return poa_dynamic_is_a(this, logical_type_id, _ev);
    return std::strcmp(_intf, logical_type_id) == 0 ? 1 : 0;
}

CORBA::Boolean ServantBase::_non_existent(CORBA::Environment&)
{
    return 0;
}

// Looks _intf up in the interface repository and wraps the reference found in a new InterfaceDef,
// which the caller releases. A failed lookup is reported and answered with nil; it does not reach
// the caller as an exception.
CORBA::InterfaceDef* ServantBase::_get_interface(CORBA::Environment&)
{
    if (!_intf)
        return CORBA::InterfaceDef::_nil();
    CORBA_Environment env = fresh_core_env();
    void* ref = CORBA_Repository_lookup_id(_intfRep, _intf, &env);
    if (env._major == CORBA_USER_EXCEPTION || env._major == CORBA_SYSTEM_EXCEPTION) {
        poa_report_core_error(__FILE__, __LINE__, &env);
        // env still holds the lookup's exception, so the release gets an environment of its own.
        CORBA_Environment release_env = fresh_core_env();
        CORBA_object_release(ref, &release_env);
        return CORBA::InterfaceDef::_nil();
    }
    if (!ref)
        return CORBA::InterfaceDef::_nil();
    CORBA::InterfaceDef* def = new CORBA::InterfaceDef();
    if (!def) {
        CORBA_object_release(ref, &env);
        return CORBA::InterfaceDef::_nil();
    }
    // From here the reference belongs with def; it is released directly only on the paths that
    // return nil.
    def->set_ref(ref);
    return def;
}

char* ServantBase::_primary_interface(const ObjectId& oid, POA* poa, CORBA::Environment&)
{
    return _intf ? _intf : poa_dynamic_primary_interface(this, oid, poa);
}

// The order is fixed: get the stream, decode the argument, run the operation, encode the reply,
// free the argument. Each early return comes before the operation runs.
CORBA::Boolean ServantBase::_skel_is_a(void* request, void*, CORBA::ULong,
                                       CORBA::Boolean response_expected, SkeletonFunction*)
{
    CallOutcome call;
    // Kept apart from call.env, so that a stream failure does not change the operation's outcome
    // by which encode_reply chooses its branch.
    CORBA_Environment stream_env = fresh_core_env();
    CDR* cdr = nullptr;
    if (!WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) || !cdr)
        return 0;

    char* logical_type_id = nullptr;
    if (!cdr_CORBA_string_cpp(cdr, &logical_type_id)) {
        // Completed is NO here because the operation has not been called yet.
        SetStdExCDR(cdr, CORBA_COMPLETED_NO, &stream_env);
        // The pointer starts as null, so freeing it is valid whether or not decoding got as far as
        // allocating the string.
        CORBA::string_free(logical_type_id);
        return 0;
    }
    CORBA::Boolean result = 0;
    run_operation(call, [&](CORBA::Environment& env) { result = _is_a(logical_type_id, env); });
    CORBA::Boolean ok = encode_reply(request, cdr, response_expected, call, &stream_env,
                                     [&](CDR* c) { return WZ_cdr_boolean(c, &result); });
    CORBA::string_free(logical_type_id);
    return ok;
}

// The operation takes no arguments, so nothing is decoded; the stream is fetched only for the
// reply.
CORBA::Boolean ServantBase::_skel_non_exitent(void* request, void*, CORBA::ULong,
                                              CORBA::Boolean response_expected, SkeletonFunction*)
{
    CallOutcome call;
    CORBA_Environment stream_env = fresh_core_env();
    CDR* cdr = nullptr;
    if (!WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) || !cdr)
        return 0;

    CORBA::Boolean result = 0;
    run_operation(call, [&](CORBA::Environment& env) { result = _non_existent(env); });
    return encode_reply(request, cdr, response_expected, call, &stream_env,
                        [&](CDR* c) { return WZ_cdr_boolean(c, &result); });
}

CORBA::Boolean ServantBase::_skel__get_interface_(void* request, void*, CORBA::ULong,
                                                  CORBA::Boolean response_expected,
                                                  SkeletonFunction*)
{
    CallOutcome call;
    CORBA_Environment stream_env = fresh_core_env();
    CDR* cdr = nullptr;
    if (!WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) || !cdr)
        return 0;

    CORBA::InterfaceDef* result = CORBA::InterfaceDef::_nil();
    run_operation(call, [&](CORBA::Environment& env) { result = _get_interface(env); });
    CORBA::Boolean ok = 0;
    // A user exception fails the call without encoding any reply, unlike in the other two
    // skeletons; system exceptions still go through encode_reply.
    if (call.major() == CORBA::USER_EXCEPTION) {
        ok = 0;
    } else {
        ok = encode_reply(request, cdr, response_expected, call, &stream_env,
                          [&](CDR* c) { return cdr_CORBA_InterfaceDef(c, result); });
    }
    // Released only after encoding, which reads the object. If the operation threw, result is
    // still nil and there is nothing to release.
    if (!CORBA::is_nil(result))
        CORBA::release(result);
    return ok;
}

}  // namespace PortableServer
