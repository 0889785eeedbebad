// The portable interceptors' shared pieces inside the layer: the
// interceptors registered (interceptor_registry.cpp), the slots of PICurrent
// per thread, and what the request information of both sides has in
// common (service contexts through the core, slot checks, the standard
// minor codes). The registry's lock is a leaf: taken alone, while
// initializers add interceptors (before any request is intercepted) and
// when the lists are read at ORB_init's end; requests read the lists
// without it (they no longer change once interception is on).
#ifndef ORBPOA_INTERCEPTOR_REGISTRY_H
#define ORBPOA_INTERCEPTOR_REGISTRY_H

#include <string>
#include <vector>

#include "PortableInterceptor.h"

namespace orbpoa_interceptors {

// The standard minor codes the interception points raise.
inline constexpr CORBA::ULong kMinorInvalidPoint = 14;     // BAD_INV_ORDER: not at this point
inline constexpr CORBA::ULong kMinorDuplicateContext = 15; // BAD_INV_ORDER: context already there
inline constexpr CORBA::ULong kMinorNoContext = 26;        // BAD_PARAM: no context of that id
inline constexpr CORBA::ULong kMinorNoComponent = 28;      // BAD_PARAM: no component of that id
inline constexpr CORBA::ULong kMinorNilInitializer = 0x5A580009;

// The interceptors of each kind, in the order they were added.
const std::vector<PortableInterceptor::ClientRequestInterceptor*>& client_interceptors();
const std::vector<PortableInterceptor::ServerRequestInterceptor*>& server_interceptors();
const std::vector<PortableInterceptor::IORInterceptor*>& ior_interceptors();

// The slots: as many as allocate_slot_id gave. A request's slots are a
// vector of that size; the thread's (PICurrent) grow to it on first use.
CORBA::ULong slot_count();
std::vector<CORBA::Any>& thread_slots();

// The handler of server requests that passes the server interceptors
// (interceptor_server.cpp), and the client's points (interceptor_client.cpp).
extern "C" void call_cpp_handler_intercepted(void* target, void* request, CORBA_Environment* env);
const WZ_client_interception* client_points();
// True on a thread inside call_cpp_handler_intercepted.
bool in_intercepted_request();

// Throws BAD_INV_ORDER minor 14 unless `allowed`.
void require_point(bool allowed);
// InvalidSlot unless id was allocated.
void check_slot(PortableInterceptor::SlotId id);
// The context `id` of the core request (reply contexts when `reply`):
// BAD_PARAM minor 26 when it has none.
IOP::ServiceContext* service_context(void* core_request, bool reply, IOP::ServiceId id);
// Adds a context to the core's client request: BAD_INV_ORDER minor 15 for
// an id already there unless `replace`.
void add_service_context(void* core_request, const IOP::ServiceContext& context, bool replace);
// A new CORBA::Object bound to a duplicate of the core reference (nil for
// null).
CORBA::Object* object_of(void* core_reference);
// received_exception / sending_exception: a system exception outcome as an
// any of its own type (the caller owns it); a user exception's members are
// known only to the stub, so it gives NO_RESOURCES.
CORBA::Any* exception_any(const WZ_reply_outcome& outcome);

// An exception an interception point raised, kept as the request's new
// outcome: a system exception, or a forward.
struct RaisedOutcome {
  bool forward = false;
  std::string id;                  // the core's id of a system exception
  CORBA::ULong minor = 0;
  CORBA::ULong completed = CORBA::COMPLETED_MAYBE;
  CORBA::Object_var forward_to;
};
// Runs `point`; false when it raised, with what it raised in *out (any
// exception that is neither a system exception nor a ForwardRequest counts
// as UNKNOWN).
template <class F>
bool run_point(F&& point, RaisedOutcome* out) {
  try {
    point();
    return true;
  } catch (const PortableInterceptor::ForwardRequest& f) {
    out->forward = true;
    out->forward_to = CORBA::Object::_duplicate(f.forward.in());
  } catch (const CORBA::SystemException& e) {
    out->forward = false;
    const char* core = CORBA::StExcep::core_id(e.id());
    out->id = core ? core : CORBA::StExcep::UNKNOWN::_repository_id;
    out->minor = e.minor();
    out->completed = e.completed();
  } catch (...) {
    out->forward = false;
    out->id = CORBA::StExcep::UNKNOWN::_repository_id;
    out->minor = 0;
    out->completed = CORBA::COMPLETED_MAYBE;
  }
  return false;
}

}  // namespace orbpoa_interceptors

#endif
