// Client side of the binding's own operations: one request through the
// core's request library, with location forwarding and the failure rules
// of the stubs (see CORBA::Object::_is_a in orbcpp.h).
#ifndef ORBCPP_CLIENT_REQUEST_H
#define ORBCPP_CLIENT_REQUEST_H

#include <functional>

#include "orbcpp.h"

namespace orbcpp_internal {

// How a request ended when it did not throw.
enum class Outcome {
  kNormal,         // normal reply decoded, or in-process method returned
  kUserException,  // user exception reply; the exception is left in env
  kNotServed,      // request type served by neither path; nothing done
};

// Stores the exception of `local` in env (a system exception of its own
// class) and throws a copy of it. A record without an exception gives
// UNKNOWN.
[[noreturn]] void raise_from(CORBA_Environment& local, CORBA::Environment& env);

// Writes the arguments / reads the result; false when a primitive failed.
using Marshal = std::function<bool(CDR*)>;
// Calls the registered in-process method.
using InProcessCall = std::function<void(void* method)>;

// Sends `operation` on `target` (a core reference) with response expected.
// encode and decode may be empty (no arguments / no result). Throws every
// system exception, also storing it in env.
Outcome call(void* target, const char* operation, const Marshal& encode, const Marshal& decode,
             const InProcessCall& in_process, CORBA::Environment& env);

}  // namespace orbcpp_internal

#endif
