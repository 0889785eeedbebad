// The Current facade: every call finds the CurrentInfo record again from the
// facade's core reference and hands the caller objects it owns.
#include "portableserver_current_impl.h"

#include "currentinfo.h"
#include "poa_requests_util.h"

PortableServer_Current_impl::PortableServer_Current_impl() {}
PortableServer_Current_impl::~PortableServer_Current_impl() {}

PortableServer::POA* PortableServer_Current_impl::get_POA(CORBA::Environment& _ev) {
    CurrentInfo* info = CurrentInfo::findCurrentInfo(this, _ev);
    if (info == nullptr) poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    return PortableServer::POA::_duplicate(info->get_POA(_ev));
}

PortableServer::ObjectId* PortableServer_Current_impl::get_object_id(CORBA::Environment& _ev) {
    CurrentInfo* info = CurrentInfo::findCurrentInfo(this, _ev);
    if (info == nullptr) poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    return new PortableServer::ObjectId(*info->get_object_id(_ev));
}
