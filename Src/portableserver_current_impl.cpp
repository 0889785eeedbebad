// The Current facade: every call finds the CurrentInfo record again from the
// facade's core reference and hands the caller objects it owns.
//
// Locks: get_POA takes poa_mutex (rank 1) alone, for the test and the
// duplicate of the request's POA facade.
#include "portableserver_current_impl.h"

#include "currentinfo.h"
#include "poa_requests_util.h"
#include "poainfo.h"

namespace {

struct TreeLock {
    TreeLock() { poa_mutex_reserve(); }
    ~TreeLock() { poa_mutex_release(); }
};

}  // namespace

PortableServer_Current_impl::PortableServer_Current_impl() {}
PortableServer_Current_impl::~PortableServer_Current_impl() {}

PortableServer::POA* PortableServer_Current_impl::get_POA(CORBA::Environment& _ev) {
    CurrentInfo* info = CurrentInfo::findCurrentInfo(this, _ev);
    if (info == nullptr) poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    PortableServer::POA* poa = info->get_POA(_ev);
    // The request's POA may have been destroyed since the context was set, by
    // the servant itself or by another thread, and a new record may stand at
    // the old one's address. The facade is duplicated only while the tree
    // still holds it as a POA's own facade: a record leaves the tree under
    // poa_mutex before its facade is released. Its address is compared, never
    // followed, until then.
    {
        TreeLock tree;
        if (POAInfo::linked_record_of_facade(poa) != nullptr)
            return PortableServer::POA::_duplicate(poa);
    }
    poa_raise(_ev, new PortableServer::Current::NoContext);
}

PortableServer::ObjectId* PortableServer_Current_impl::get_object_id(CORBA::Environment& _ev) {
    CurrentInfo* info = CurrentInfo::findCurrentInfo(this, _ev);
    if (info == nullptr) poa_raise_system<CORBA::StExcep::BAD_PARAM>(_ev, 0x5A580007);
    return new PortableServer::ObjectId(*info->get_object_id(_ev));
}

char* PortableServer::Current::caller_subject() {
    char* subject = WZ_ext_get_client_subject();
    char* copy = CORBA::string_dup(subject ? subject : "");
    CORBA_free(subject);
    return copy;
}
