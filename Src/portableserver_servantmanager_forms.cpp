// The two forms of the servant manager operations (poa.h): the POA calls the
// forms with an environment, which reach the standard forms unless a manager
// overrides them. An exception of a standard form is stored in the
// environment and then passes on as it was thrown, as the other form would
// have raised it. Takes no lock; the POA calls managers with none held.
#include "poa.h"

namespace PortableServer {
namespace {

// Runs a standard-form call for a caller with an environment.
template <class Call>
auto with_environment(CORBA::Environment& _ev, Call call) -> decltype(call()) {
    try {
        return call();
    } catch (const CORBA::Exception& e) {
        _ev.exception(e._clone());
        throw;
    }
}

[[noreturn]] void no_form_given() { throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO); }

}  // namespace

ServantBase* ServantActivator::incarnate(const ObjectId& oid, POA* adapter, CORBA::Environment& _ev) {
    return with_environment(_ev, [&] { return incarnate(oid, adapter); });
}

void ServantActivator::etherealize(const ObjectId& oid, POA* adapter, ServantBase* serv,
                                   CORBA::Boolean cleanup_in_progress,
                                   CORBA::Boolean remaining_activations, CORBA::Environment& _ev) {
    with_environment(_ev, [&] {
        etherealize(oid, adapter, serv, cleanup_in_progress, remaining_activations);
    });
}

ServantBase* ServantActivator::incarnate(const ObjectId&, POA_ptr) { no_form_given(); }

void ServantActivator::etherealize(const ObjectId&, POA_ptr, Servant, CORBA::Boolean,
                                   CORBA::Boolean) {
    no_form_given();
}

ServantBase* ServantLocator::preinvoke(const ObjectId& oid, POA* adapter, const char* operation,
                                       Cookie& the_cookie, CORBA::Environment& _ev) {
    return with_environment(_ev, [&] { return preinvoke(oid, adapter, operation, the_cookie); });
}

void ServantLocator::postinvoke(const ObjectId& oid, POA* adapter, const char* operation,
                                Cookie the_cookie, ServantBase* the_servant,
                                CORBA::Environment& _ev) {
    with_environment(_ev, [&] { postinvoke(oid, adapter, operation, the_cookie, the_servant); });
}

ServantBase* ServantLocator::preinvoke(const ObjectId&, POA_ptr, const char*, Cookie&) {
    no_form_given();
}

void ServantLocator::postinvoke(const ObjectId&, POA_ptr, const char*, Cookie, Servant) {
    no_form_given();
}

}  // namespace PortableServer
