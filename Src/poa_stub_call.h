// The request machinery shared by the stub classes: one operation call
// through the core's request library, in process (through the method the
// core registered for the target's interface and operation) or over
// UNO/IIOP, with location forwarding and the failure handling of every step.
#ifndef ORBPOA_POA_STUB_CALL_H
#define ORBPOA_POA_STUB_CALL_H

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "orbcore.h"
#include "poa.h"

namespace poa_stub {

// Completion statuses as the core numbers them.
const CORBA::ULong completed_yes = 0;
const CORBA::ULong completed_no = 1;
const CORBA::ULong completed_maybe = 2;

// Stores the core's last request-library failure in `env` and throws it.
[[noreturn]] void raise_req_lib(CORBA::ULong completion, CORBA::Environment& env);
// Stores a marshalling failure of `cdr` in `env` and throws it.
[[noreturn]] void raise_cdr(CDR* cdr, CORBA::ULong completion, CORBA::Environment& env);
// Stores NO_MEMORY (minor 101, completion no) in `env` and throws it.
[[noreturn]] void raise_no_memory(CORBA::Environment& env);
// Throws the system exception that `env` holds, as its own class.
[[noreturn]] void raise_held(CORBA::Environment& env);

// A user exception that an operation declares: its repository id, how to
// make it, and how to read its members (null when it has none).
struct UserExceptionKind {
    const char* repository_id;
    CORBA::UserException* (*make)();
    unsigned char (*decode_members)(CDR* cdr, CORBA::UserException* e);
};

// What one operation sends and reads over UNO/IIOP.
struct Exchange {
    void* target;   // this object's core reference
    void* request;  // the request handle
    CORBA::Boolean response_expected;
    std::function<unsigned char(CDR*)> encode_arguments;  // null: no in arguments
    // Reads the result (and out arguments) at a normal reply: 1 done, 0 a
    // marshalling failure, -1 no memory for the result.
    std::function<int(CDR*)> decode_result;    // null: nothing to read
    const UserExceptionKind* user_exceptions;  // in declaration order
    std::size_t user_exception_count;
    bool attribute;  // attribute accessors ignore user-exception replies
};

// Sends the request and reads the reply. Returns normally after a normal
// reply (the result read), an undeclared user exception (left in `env`), a
// location forward (`env`'s core _major set to 3: send again), no response
// expected, or an unknown reply status; throws otherwise.
void run_uno_iiop(const Exchange& x, CORBA::Environment& env);

// One call of `operation` on `self`: creates the request and takes the path
// the core gives it; sends again after a location forward. `in_process`
// receives the registered method, `uno_iiop` the request handle.
template <class R>
R call(CORBA::Object* self, const char* operation, CORBA::Environment& env,
       const std::function<R(void* method)>& in_process,
       const std::function<R(void* request)>& uno_iiop);

// ---- implementation of call -----------------------------------------

// Creates the request; throws (completion no) on failure.
void create_request(CORBA::Object* self, const char* operation, CORBA::Environment& env,
                    void** request, uint32_t* type);
// The in-process method of `request`; completes the request and throws
// (completion no) when there is none.
void* in_process_method(void* request, CORBA::Environment& env);
// True when `env` says the reference was forwarded; clears it for the next
// attempt. Throws TRANSIENT after too many forwards in a row.
bool forwarded(CORBA::Environment& env, unsigned& hops);

template <class R>
R call(CORBA::Object* self, const char* operation, CORBA::Environment& env,
       const std::function<R(void* method)>& in_process,
       const std::function<R(void* request)>& uno_iiop) {
    unsigned hops = 0;
    for (;;) {
        void* request = nullptr;
        uint32_t type = 0;
        create_request(self, operation, env, &request, &type);
        if (type == WZ_REQ_TYPE_INTRA_PROCESS) {
            void* method = in_process_method(request, env);
            try {
                if constexpr (std::is_void_v<R>) {
                    in_process(method);
                    WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
                    return;
                } else {
                    R result = in_process(method);
                    WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
                    return result;
                }
            } catch (...) {
                WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
                throw;
            }
        }
        if (type != WZ_REQ_TYPE_UNO_IIOP) {
            // Served by neither path: nothing is sent, but the request the
            // core made is still freed.
            WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
            if constexpr (std::is_void_v<R>)
                return;
            else
                return R();
        }
        if constexpr (std::is_void_v<R>) {
            try {
                uno_iiop(request);
            } catch (...) {
                WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
                throw;
            }
            WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
            if (!forwarded(env, hops)) return;
        } else {
            R result = R();
            try {
                result = uno_iiop(request);
            } catch (...) {
                WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
                throw;
            }
            WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
            if (!forwarded(env, hops)) return result;
        }
    }
}

// ---- marshalling helpers for the stubs --------------------------------

unsigned char encode_string(CDR* cdr, const char* s);
unsigned char encode_boolean(CDR* cdr, CORBA::Boolean b);
unsigned char encode_ulong(CDR* cdr, CORBA::ULong v);
unsigned char encode_object(CDR* cdr, CORBA::Object* obj);
unsigned char encode_object_id(CDR* cdr, const PortableServer::ObjectId& oid);
// A servant cannot travel: always 0, which fails the request (completion no).
unsigned char encode_servant(CDR* cdr, PortableServer::ServantBase* servant);

template <class E>
CORBA::UserException* make_exception() {
    return new E;
}

template <std::size_t N>
constexpr std::size_t count(const UserExceptionKind (&)[N]) {
    return N;
}

// An exchange of an operation (not an attribute).
inline Exchange operation(void* target, void* request, CORBA::Boolean response_expected,
                          std::function<unsigned char(CDR*)> encode,
                          std::function<int(CDR*)> decode,
                          const UserExceptionKind* raises = nullptr, std::size_t raises_count = 0) {
    return Exchange{
        target,       request, response_expected, std::move(encode), std::move(decode), raises,
        raises_count, false};
}

// An exchange of an attribute accessor.
inline Exchange attribute(void* target, void* request, CORBA::Boolean response_expected,
                          std::function<unsigned char(CDR*)> encode,
                          std::function<int(CDR*)> decode) {
    return Exchange{
        target, request, response_expected, std::move(encode), std::move(decode), nullptr, 0, true};
}

// The in-process method registered for an operation, as a function of the
// operation's own arguments.
template <class F>
F* method_as(void* method) {
    return reinterpret_cast<F*>(method);
}

// Readers of a result at a normal reply, for Exchange::decode_result.

// A value read by a marshaller taking a pointer to it (enumerations,
// booleans, strings, servants).
template <class T>
std::function<int(CDR*)> decode_value(T& result, unsigned char (*fn)(CDR*, T*)) {
    return [&result, fn](CDR* cdr) -> int { return fn(cdr, &result) ? 1 : 0; };
}

// An interface reference: a new local object, or nil.
template <class T>
std::function<int(CDR*)> decode_reference(T*& result, unsigned char (*fn)(CDR*, T*&)) {
    return [&result, fn](CDR* cdr) -> int { return fn(cdr, result) ? 1 : 0; };
}

// A sequence result: a new sequence, deleted again when it fails to decode.
template <class S>
std::function<int(CDR*)> decode_sequence(S*& result, unsigned char (*fn)(CDR*, S*)) {
    return [&result, fn](CDR* cdr) -> int {
        S* made = new S;
        if (!made) return -1;
        if (!fn(cdr, made)) {
            delete made;
            return 0;
        }
        result = made;
        return 1;
    };
}

}  // namespace poa_stub

#endif
