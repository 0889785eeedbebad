// The POA facade. Its state is the core reference in its CORBA::Object part
// and the record address that reference's data carry, remembered after the
// first read; every call checks that the record is still in the tree and
// forwards to the record's operation of the same name.
#ifndef ORBPOA_PORTABLESERVER_POA_IMPL_H
#define ORBPOA_PORTABLESERVER_POA_IMPL_H

#include <atomic>

#include "poa.h"

class POAInfo;
class POAInfoHold;

class PortableServer_POA_impl : public _sk_PortableServer_POA,
                                public virtual CORBA::Object,
                                public virtual PortableServer::POA {
public:
    PortableServer_POA_impl();

    // The caller owns the returned string, a copy made with CORBA::string_alloc. The length passed
    // leaves out the terminator: for "abc" 3 is requested and 4 bytes are copied.
    virtual char* the_name(CORBA::Environment& _ev);
    // The parent is duplicated without a null test, so a missing parent is not turned into
    // BAD_PARAM here, unlike a missing manager or activator.
    virtual PortableServer::POA* the_parent(CORBA::Environment& _ev);
    virtual PortableServer::POAList* the_children(CORBA::Environment& _ev);
    virtual PortableServer::POAManager* the_POAManager(CORBA::Environment& _ev);
    virtual void the_activator(PortableServer::AdapterActivator* adapterActivator_ptr,
                               CORBA::Environment& _ev);
    // Raises BAD_PARAM when the record hands back no activator, so callers cannot probe for one by
    // testing the result for nil.
    virtual PortableServer::AdapterActivator* the_activator(CORBA::Environment& _ev);
    virtual PortableServer::POA* create_POA(const char* adapter_name,
                                            PortableServer::POAManager* a_POAManager,
                                            const CORBA::PolicyList& policies,
                                            CORBA::Environment& _ev);
    // The child found is held until its facade has been duplicated, so a destroy on another thread
    // cannot delete its record in between. A null result raises BAD_PARAM.
    virtual PortableServer::POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                                          CORBA::Environment& _ev);
    // A record is marked as being destroyed before work starts, and a second destroy that meets
    // the mark raises BAD_PARAM. If the record's own destroy throws, the mark is removed and the
    // record stays in the tree, so the call can be repeated. On success the record is unlinked
    // first, then unmarked, then let go.
    virtual void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                         CORBA::Environment& _ev);
    // This and the other policy factories look the record up only to prove that the POA still
    // exists; the policy itself comes from a static POAInfo function that does not use the record.
    virtual PortableServer::ThreadPolicy* create_thread_policy(
        PortableServer::ThreadPolicyValue value, CORBA::Environment& _ev);
    virtual PortableServer::LifespanPolicy* create_lifespan_policy(
        PortableServer::LifespanPolicyValue value, CORBA::Environment& _ev);
    virtual PortableServer::IdUniquenessPolicy* create_id_uniqueness_policy(
        PortableServer::IdUniquenessPolicyValue value, CORBA::Environment& _ev);
    virtual PortableServer::IdAssignmentPolicy* create_id_assignment_policy(
        PortableServer::IdAssignmentPolicyValue value, CORBA::Environment& _ev);
    virtual PortableServer::ImplicitActivationPolicy* create_implicit_activation_policy(
        PortableServer::ImplicitActivationPolicyValue value, CORBA::Environment& _ev);
    virtual PortableServer::ServantRetentionPolicy* create_servant_retention_policy(
        PortableServer::ServantRetentionPolicyValue value, CORBA::Environment& _ev);
    virtual PortableServer::RequestProcessingPolicy* create_request_processing_policy(
        PortableServer::RequestProcessingPolicyValue value, CORBA::Environment& _ev);
    virtual PortableServer::ServantManager* get_servant_manager(CORBA::Environment& _ev);
    virtual void set_servant_manager(PortableServer::ServantManager* servantManager_ptr,
                                     CORBA::Environment& _ev);
    // The result is passed on unchecked, so a null servant reaches the caller if the record
    // returns one, whereas get_servant_manager raises BAD_PARAM for null.
    virtual PortableServer::ServantBase* get_servant(CORBA::Environment& _ev);
    virtual void set_servant(PortableServer::ServantBase* p_servant, CORBA::Environment& _ev);
    virtual PortableServer::ObjectId* activate_object(PortableServer::ServantBase* p_servant,
                                                      CORBA::Environment& _ev);
    virtual void activate_object_with_id(const PortableServer::ObjectId& id,
                                         PortableServer::ServantBase* p_servant,
                                         CORBA::Environment& _ev);
    virtual void deactivate_object(const PortableServer::ObjectId& oid, CORBA::Environment& _ev);
    virtual CORBA::Object* create_reference(const char* intf, CORBA::Environment& _ev);
    virtual CORBA::Object* create_reference_with_id(const PortableServer::ObjectId& oid,
                                                    const char* intf, CORBA::Environment& _ev);
    virtual PortableServer::ObjectId* servant_to_id(PortableServer::ServantBase* p_servant,
                                                    CORBA::Environment& _ev);
    virtual CORBA::Object* servant_to_reference(PortableServer::ServantBase* p_servant,
                                                CORBA::Environment& _ev);
    // A null servant from the record becomes BAD_PARAM; otherwise the pointer is returned as the
    // record gave it, with no duplicate made here.
    virtual PortableServer::ServantBase* reference_to_servant(CORBA::Object* reference,
                                                              CORBA::Environment& _ev);
    virtual PortableServer::ObjectId* reference_to_id(CORBA::Object* reference,
                                                      CORBA::Environment& _ev);
    virtual PortableServer::ServantBase* id_to_servant(const PortableServer::ObjectId& oid,
                                                       CORBA::Environment& _ev);
    virtual CORBA::Object* id_to_reference(const PortableServer::ObjectId& oid,
                                           CORBA::Environment& _ev);
    virtual ~PortableServer_POA_impl();

    // The record behind this facade, held, or null when it is no longer in
    // the tree: the answer of POAInfo::findPOAInfo. The address is read from
    // the core reference once and kept with the reference it was read from;
    // the data of a reference never change once it is made (a server
    // request's reference, whose data do, is never remembered). With tracing
    // on every call reads it again, for the trace lines of the read.
    POAInfoHold find_record(CORBA::Environment& _ev);

private:
    std::atomic<void*> known_ref_{nullptr};        // the reference known_record_ was read from
    std::atomic<POAInfo*> known_record_{nullptr};  // written before known_ref_
};

#endif
