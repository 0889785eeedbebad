// Stub classes of the PortableServer interfaces: the client side of the
// mapping. Each operation becomes a request of the core's request library;
// the core decides per request whether the target is served in process
// (through the method it registered for the operation) or over UNO/IIOP.
// Location-forward replies redirect the reference and the request is sent
// again.
//
// Each stub has, for every operation, the virtual operation itself and a
// member UNO_IIOP_<operation>(request, response_expected, arguments...,
// environment) that carries one UNO/IIOP exchange.
#ifndef ORBPOA_POA_STUB_H
#define ORBPOA_POA_STUB_H

#include "poa.h"

// The CORBA::Object base supplies get_ref, which create_request reads to find the target. Virtual
// inheritance keeps one such part per stub, so a reference bound through one base is the one that
// requests see. The interface operations are virtual; the UNO_IIOP_ members are not, so they can
// be called only through the stub type.
class _st_PortableServer_POA : public virtual PortableServer::POA, public virtual CORBA::Object {
public:
    // Takes no reference, so one has to be bound to the CORBA::Object part before the first
    // operation; create_request hands the core whatever get_ref gives at that moment.
    _st_PortableServer_POA();
    virtual ~_st_PortableServer_POA();

    // By the C++ mapping the returned string belongs to the caller, who frees it with
    // CORBA::string_free.
    char* the_name(CORBA::Environment& _env) override;
    // The caller owns the returned reference and releases it. The root POA has no parent, so code
    // that walks upwards must test for nil before the next call.
    PortableServer::POA* the_parent(CORBA::Environment& _env) override;
    // The caller owns the sequence; deleting it also releases the references held in its elements.
    // It is a snapshot: children created later do not appear in a list already returned.
    PortableServer::POAList* the_children(CORBA::Environment& _env) override;
    // Several POAs can share one manager, so a state change made through the returned reference
    // can hold or discard requests of other POAs too.
    PortableServer::POAManager* the_POAManager(CORBA::Environment& _env) override;
    // The setter and the getter of the attribute share one name and differ only in the leading
    // argument: the_activator(a, env) stores, the_activator(env) reads.
    void the_activator(PortableServer::AdapterActivator* the_activator,
                       CORBA::Environment& _env) override;
    PortableServer::AdapterActivator* the_activator(CORBA::Environment& _env) override;
    // A nil a_POAManager asks for a new manager; passing an existing one makes both POAs share its
    // state. Policies are checked together here, and InvalidPolicy carries the zero-based index of
    // the offending entry: with three policies and the second one at fault, the index is 1. The
    // caller still owns the policies afterwards.
    PortableServer::POA* create_POA(const char* adapter_name,
                                    PortableServer::POAManager* a_POAManager,
                                    const CORBA::PolicyList& policies,
                                    CORBA::Environment& _env) override;
    // With activate_it true a missing child may be created on demand by the adapter activator, so
    // a lookup can run application code. With false, a missing child ends in AdapterNonExistent.
    PortableServer::POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                                  CORBA::Environment& _env) override;
    // Child POAs are destroyed as well. Waiting for completion from inside a request served by the
    // same ORB would wait for that request itself, so such a caller passes false for
    // wait_for_completion.
    void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                 CORBA::Environment& _env) override;
    // Like the other policy factories below, this yields a policy object owned by the caller, who
    // can destroy it once create_POA has returned. A single value is judged here; conflicts
    // between policies show up only in create_POA.
    PortableServer::ThreadPolicy* create_thread_policy(PortableServer::ThreadPolicyValue value,
                                                       CORBA::Environment& _env) override;
    // TRANSIENT references stop working when their POA goes away, while PERSISTENT ones can
    // outlive the process, so the choice decides whether clients may store a reference.
    PortableServer::LifespanPolicy* create_lifespan_policy(
        PortableServer::LifespanPolicyValue value, CORBA::Environment& _env) override;
    PortableServer::IdUniquenessPolicy* create_id_uniqueness_policy(
        PortableServer::IdUniquenessPolicyValue value, CORBA::Environment& _env) override;
    PortableServer::IdAssignmentPolicy* create_id_assignment_policy(
        PortableServer::IdAssignmentPolicyValue value, CORBA::Environment& _env) override;
    // IMPLICIT_ACTIVATION needs SYSTEM_ID and RETAIN in the same policy list, since the POA must
    // make up the id and remember the servant.
    PortableServer::ImplicitActivationPolicy* create_implicit_activation_policy(
        PortableServer::ImplicitActivationPolicyValue value, CORBA::Environment& _env) override;
    // NON_RETAIN leaves the POA without an active object map, so it has to be combined with a
    // default servant or a servant manager; otherwise nothing could serve a request.
    PortableServer::ServantRetentionPolicy* create_servant_retention_policy(
        PortableServer::ServantRetentionPolicyValue value, CORBA::Environment& _env) override;
    // USE_DEFAULT_SERVANT goes with MULTIPLE_ID, because one servant then answers for many object
    // ids.
    PortableServer::RequestProcessingPolicy* create_request_processing_policy(
        PortableServer::RequestProcessingPolicyValue value, CORBA::Environment& _env) override;
    PortableServer::ServantManager* get_servant_manager(CORBA::Environment& _env) override;
    // The kind of manager must fit the retention policy: a ServantActivator for RETAIN, a
    // ServantLocator for NON_RETAIN. It can be set only once for a POA; a second call fails with a
    // system exception.
    void set_servant_manager(PortableServer::ServantManager* imgr,
                             CORBA::Environment& _env) override;
    // Reads the default servant, not the servant of some object; NoServant is raised when none has
    // been set.
    PortableServer::ServantBase* get_servant(CORBA::Environment& _env) override;
    void set_servant(PortableServer::ServantBase* p_servant, CORBA::Environment& _env) override;
    // The POA chooses the id, so this needs SYSTEM_ID; the caller deletes the returned ObjectId.
    // Under UNIQUE_ID a servant that is already active is refused with ServantAlreadyActive.
    PortableServer::ObjectId* activate_object(PortableServer::ServantBase* p_servant,
                                              CORBA::Environment& _env) override;
    // The caller chooses the id and keeps ownership of it. An id already in use gives
    // ObjectAlreadyActive, so replacing a servant takes deactivate_object first.
    void activate_object_with_id(const PortableServer::ObjectId& id,
                                 PortableServer::ServantBase* p_servant,
                                 CORBA::Environment& _env) override;
    // Can return while requests on the object are still running, so the servant must not be
    // deleted merely because this call has come back.
    void deactivate_object(const PortableServer::ObjectId& oid, CORBA::Environment& _env) override;
    // Makes a reference without activating anything; a servant must be found later, when a request
    // arrives. intf is a repository id such as "IDL:Module/Name:1.0".
    CORBA::Object* create_reference(const char* intf, CORBA::Environment& _env) override;
    CORBA::Object* create_reference_with_id(const PortableServer::ObjectId& oid, const char* intf,
                                            CORBA::Environment& _env) override;
    // Not a pure lookup: with implicit activation in force, an inactive servant becomes active
    // here under a new id. Without it the call raises ServantNotActive.
    PortableServer::ObjectId* servant_to_id(PortableServer::ServantBase* p_servant,
                                            CORBA::Environment& _env) override;
    CORBA::Object* servant_to_reference(PortableServer::ServantBase* p_servant,
                                        CORBA::Environment& _env) override;
    // The reference must have been created by this POA, otherwise WrongAdapter is raised. The
    // result is a C++ pointer, useful only in the process that holds the servant.
    PortableServer::ServantBase* reference_to_servant(CORBA::Object* reference,
                                                      CORBA::Environment& _env) override;
    // The id is part of the reference, so the object need not be active; a reference from another
    // POA gives WrongAdapter.
    PortableServer::ObjectId* reference_to_id(CORBA::Object* reference,
                                              CORBA::Environment& _env) override;
    PortableServer::ServantBase* id_to_servant(const PortableServer::ObjectId& oid,
                                               CORBA::Environment& _env) override;
    // Unlike create_reference_with_id, this needs an active object and raises ObjectNotActive for
    // an unknown id.
    CORBA::Object* id_to_reference(const PortableServer::ObjectId& oid,
                                   CORBA::Environment& _env) override;

    // The UNO_IIOP_ members work on a request that already exists, as made by create_request, and
    // their exchange follows run_uno_iiop. With response_expected false that exchange ends after
    // the send: no reply is read, so the return value then carries no answer from the server.
    char* UNO_IIOP_the_name(void* request, CORBA::Boolean response_expected,
                            CORBA::Environment& _env);
    PortableServer::POA* UNO_IIOP_the_parent(void* request, CORBA::Boolean response_expected,
                                             CORBA::Environment& _env);
    PortableServer::POAList* UNO_IIOP_the_children(void* request, CORBA::Boolean response_expected,
                                                   CORBA::Environment& _env);
    PortableServer::POAManager* UNO_IIOP_the_POAManager(void* request,
                                                        CORBA::Boolean response_expected,
                                                        CORBA::Environment& _env);
    // Overload resolution separates the two exchanges of this attribute by argument count: four
    // arguments store the activator, three read it.
    void UNO_IIOP_the_activator(void* request, CORBA::Boolean response_expected,
                                PortableServer::AdapterActivator* the_activator,
                                CORBA::Environment& _env);
    PortableServer::AdapterActivator* UNO_IIOP_the_activator(void* request,
                                                             CORBA::Boolean response_expected,
                                                             CORBA::Environment& _env);
    // Arguments travel by position, without names or tags: adapter_name, then a_POAManager, then
    // policies. Encoding them in another order would make the receiver read one value as another.
    PortableServer::POA* UNO_IIOP_create_POA(void* request, CORBA::Boolean response_expected,
                                             const char* adapter_name,
                                             PortableServer::POAManager* a_POAManager,
                                             const CORBA::PolicyList& policies,
                                             CORBA::Environment& _env);
    PortableServer::POA* UNO_IIOP_find_POA(void* request, CORBA::Boolean response_expected,
                                           const char* adapter_name, CORBA::Boolean activate_it,
                                           CORBA::Environment& _env);
    // The three adjacent CORBA::Boolean parameters can be swapped without a compile error.
    // response_expected steers the exchange, while the other two are arguments of the operation
    // and keep their order from destroy.
    void UNO_IIOP_destroy(void* request, CORBA::Boolean response_expected,
                          CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                          CORBA::Environment& _env);
    // CDR carries an IDL enum as an unsigned long, so each policy value takes four octets, aligned
    // on four, whatever the size of the C++ enum.
    PortableServer::ThreadPolicy* UNO_IIOP_create_thread_policy(
        void* request, CORBA::Boolean response_expected, PortableServer::ThreadPolicyValue value,
        CORBA::Environment& _env);
    PortableServer::LifespanPolicy* UNO_IIOP_create_lifespan_policy(
        void* request, CORBA::Boolean response_expected, PortableServer::LifespanPolicyValue value,
        CORBA::Environment& _env);
    PortableServer::IdUniquenessPolicy* UNO_IIOP_create_id_uniqueness_policy(
        void* request, CORBA::Boolean response_expected,
        PortableServer::IdUniquenessPolicyValue value, CORBA::Environment& _env);
    PortableServer::IdAssignmentPolicy* UNO_IIOP_create_id_assignment_policy(
        void* request, CORBA::Boolean response_expected,
        PortableServer::IdAssignmentPolicyValue value, CORBA::Environment& _env);
    PortableServer::ImplicitActivationPolicy* UNO_IIOP_create_implicit_activation_policy(
        void* request, CORBA::Boolean response_expected,
        PortableServer::ImplicitActivationPolicyValue value, CORBA::Environment& _env);
    PortableServer::ServantRetentionPolicy* UNO_IIOP_create_servant_retention_policy(
        void* request, CORBA::Boolean response_expected,
        PortableServer::ServantRetentionPolicyValue value, CORBA::Environment& _env);
    PortableServer::RequestProcessingPolicy* UNO_IIOP_create_request_processing_policy(
        void* request, CORBA::Boolean response_expected,
        PortableServer::RequestProcessingPolicyValue value, CORBA::Environment& _env);
    PortableServer::ServantManager* UNO_IIOP_get_servant_manager(void* request,
                                                                 CORBA::Boolean response_expected,
                                                                 CORBA::Environment& _env);
    void UNO_IIOP_set_servant_manager(void* request, CORBA::Boolean response_expected,
                                      PortableServer::ServantManager* imgr,
                                      CORBA::Environment& _env);
    // ServantBase* stands for a native IDL type: the pointer means nothing in another address
    // space. The servant operations are therefore useful mainly when the target lives in this
    // process.
    PortableServer::ServantBase* UNO_IIOP_get_servant(void* request,
                                                      CORBA::Boolean response_expected,
                                                      CORBA::Environment& _env);
    void UNO_IIOP_set_servant(void* request, CORBA::Boolean response_expected,
                              PortableServer::ServantBase* p_servant, CORBA::Environment& _env);
    PortableServer::ObjectId* UNO_IIOP_activate_object(void* request,
                                                       CORBA::Boolean response_expected,
                                                       PortableServer::ServantBase* p_servant,
                                                       CORBA::Environment& _env);
    // The id is a counted octet sequence, not a string: it may contain zero octets, so its length
    // has to come from the sequence and never from strlen.
    void UNO_IIOP_activate_object_with_id(void* request, CORBA::Boolean response_expected,
                                          const PortableServer::ObjectId& id,
                                          PortableServer::ServantBase* p_servant,
                                          CORBA::Environment& _env);
    void UNO_IIOP_deactivate_object(void* request, CORBA::Boolean response_expected,
                                    const PortableServer::ObjectId& oid, CORBA::Environment& _env);
    CORBA::Object* UNO_IIOP_create_reference(void* request, CORBA::Boolean response_expected,
                                             const char* intf, CORBA::Environment& _env);
    CORBA::Object* UNO_IIOP_create_reference_with_id(void* request,
                                                     CORBA::Boolean response_expected,
                                                     const PortableServer::ObjectId& oid,
                                                     const char* intf, CORBA::Environment& _env);
    PortableServer::ObjectId* UNO_IIOP_servant_to_id(void* request,
                                                     CORBA::Boolean response_expected,
                                                     PortableServer::ServantBase* p_servant,
                                                     CORBA::Environment& _env);
    CORBA::Object* UNO_IIOP_servant_to_reference(void* request, CORBA::Boolean response_expected,
                                                 PortableServer::ServantBase* p_servant,
                                                 CORBA::Environment& _env);
    PortableServer::ServantBase* UNO_IIOP_reference_to_servant(void* request,
                                                               CORBA::Boolean response_expected,
                                                               CORBA::Object* reference,
                                                               CORBA::Environment& _env);
    PortableServer::ObjectId* UNO_IIOP_reference_to_id(void* request,
                                                       CORBA::Boolean response_expected,
                                                       CORBA::Object* reference,
                                                       CORBA::Environment& _env);
    PortableServer::ServantBase* UNO_IIOP_id_to_servant(void* request,
                                                        CORBA::Boolean response_expected,
                                                        const PortableServer::ObjectId& oid,
                                                        CORBA::Environment& _env);
    CORBA::Object* UNO_IIOP_id_to_reference(void* request, CORBA::Boolean response_expected,
                                            const PortableServer::ObjectId& oid,
                                            CORBA::Environment& _env);
};

// Controls the request flow of the POAs attached to it. A new manager starts in the holding state,
// so requests wait until activate is called.
class _st_PortableServer_POAManager : public virtual PortableServer::POAManager,
                                      public virtual CORBA::Object {
public:
    _st_PortableServer_POAManager();
    virtual ~_st_PortableServer_POAManager();

    void activate(CORBA::Environment& _env) override;
    // Requests that arrive now are queued. With wait_for_completion true the call returns only
    // after running requests have finished or the state has changed again.
    void hold_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _env) override;
    // New requests are turned away with TRANSIENT instead of queued, so clients may try again.
    // This suits overload, where hold_requests would let the queue grow.
    void discard_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _env) override;
    // Final: an inactive manager cannot be activated again, and later calls of activate,
    // hold_requests or discard_requests raise AdapterInactive. The argument order matches
    // POA::destroy.
    void deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                    CORBA::Environment& _env) override;
    // The state may change between this call and the next, so the result must not be used as a
    // guard for a later transition.
    PortableServer::POAManager::State get_state(CORBA::Environment& _env) override;

    void UNO_IIOP_activate(void* request, CORBA::Boolean response_expected,
                           CORBA::Environment& _env);
    void UNO_IIOP_hold_requests(void* request, CORBA::Boolean response_expected,
                                CORBA::Boolean wait_for_completion, CORBA::Environment& _env);
    void UNO_IIOP_discard_requests(void* request, CORBA::Boolean response_expected,
                                   CORBA::Boolean wait_for_completion, CORBA::Environment& _env);
    void UNO_IIOP_deactivate(void* request, CORBA::Boolean response_expected,
                             CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                             CORBA::Environment& _env);
    // State is a plain enum value with nothing to release. A one-way exchange has no state to
    // report, so callers that use the result need response_expected true.
    PortableServer::POAManager::State UNO_IIOP_get_state(void* request,
                                                         CORBA::Boolean response_expected,
                                                         CORBA::Environment& _env);
};

// The policy stubs take policy_type, copy, destroy and _cast from
// _st_CORBA_Policy.
#define ORBPOA_POLICY_STUB(Name, Value)                                                       \
    class _st_PortableServer_##Name : public virtual PortableServer::Name,                    \
                                      public virtual _st_CORBA_Policy,                        \
                                      public virtual CORBA::Object,                           \
                                      public virtual CORBA::Policy {                          \
    public:                                                                                   \
        _st_PortableServer_##Name();                                                          \
        virtual ~_st_PortableServer_##Name();                                                 \
        PortableServer::Value value(CORBA::Environment& _env) override;                       \
        PortableServer::Value UNO_IIOP_value(void* request, CORBA::Boolean response_expected, \
                                             CORBA::Environment& _env);                       \
    };

// ThreadPolicy with ThreadPolicyValue, for example, gives class _st_PortableServer_ThreadPolicy
// whose value() returns PortableServer::ThreadPolicyValue. The macro only declares; constructor,
// destructor, value and UNO_IIOP_value need a definition for each line here. Value is set when the
// policy is created and has no setter.
ORBPOA_POLICY_STUB(ThreadPolicy, ThreadPolicyValue)
ORBPOA_POLICY_STUB(LifespanPolicy, LifespanPolicyValue)
ORBPOA_POLICY_STUB(IdUniquenessPolicy, IdUniquenessPolicyValue)
ORBPOA_POLICY_STUB(IdAssignmentPolicy, IdAssignmentPolicyValue)
ORBPOA_POLICY_STUB(ImplicitActivationPolicy, ImplicitActivationPolicyValue)
ORBPOA_POLICY_STUB(ServantRetentionPolicy, ServantRetentionPolicyValue)
ORBPOA_POLICY_STUB(RequestProcessingPolicy, RequestProcessingPolicyValue)

#undef ORBPOA_POLICY_STUB

class _st_PortableServer_AdapterActivator : public virtual PortableServer::AdapterActivator,
                                            public virtual CORBA::Object {
public:
    _st_PortableServer_AdapterActivator();
    virtual ~_st_PortableServer_AdapterActivator();

    // True tells the POA that the child called name now exists under parent, so the search goes
    // on; false makes find_POA report AdapterNonExistent. The activator must create the child
    // before it returns true.
    CORBA::Boolean unknown_adapter(PortableServer::POA* parent, const char* name,
                                   CORBA::Environment& _env) override;
    CORBA::Boolean UNO_IIOP_unknown_adapter(void* request, CORBA::Boolean response_expected,
                                            PortableServer::POA* parent, const char* name,
                                            CORBA::Environment& _env);
};

// The interface declares no operations of its own, hence no exchange members. It is the common
// type that set_servant_manager accepts and get_servant_manager returns.
class _st_PortableServer_ServantManager : public virtual PortableServer::ServantManager,
                                          public virtual CORBA::Object {
public:
    _st_PortableServer_ServantManager();
    virtual ~_st_PortableServer_ServantManager();
};

// ServantManager is reached both directly and through its stub; virtual bases merge these paths
// into one, so conversion to ServantManager* stays unambiguous.
class _st_PortableServer_ServantActivator : public virtual PortableServer::ServantActivator,
                                            public virtual _st_PortableServer_ServantManager,
                                            public virtual CORBA::Object,
                                            public virtual PortableServer::ServantManager {
public:
    _st_PortableServer_ServantActivator();
    virtual ~_st_PortableServer_ServantActivator();

    // Called when a request names an id that is not active. The POA keeps the returned servant for
    // that id, so later requests go to it without another incarnate.
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* adapter,
                                           CORBA::Environment& _env) override;
    // remaining_activations true means that the servant still serves other ids, so deleting serv
    // then would break those objects. cleanup_in_progress tells whether the call stems from
    // deactivating or destroying the POA rather than from a single deactivate_object.
    void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                     PortableServer::ServantBase* serv, CORBA::Boolean cleanup_in_progress,
                     CORBA::Boolean remaining_activations, CORBA::Environment& _env) override;

    PortableServer::ServantBase* UNO_IIOP_incarnate(void* request, CORBA::Boolean response_expected,
                                                    const PortableServer::ObjectId& oid,
                                                    PortableServer::POA* adapter,
                                                    CORBA::Environment& _env);
    // Here, too, three Booleans of one type appear; the last two go out in the order
    // cleanup_in_progress, remaining_activations, after the servant.
    void UNO_IIOP_etherealize(void* request, CORBA::Boolean response_expected,
                              const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                              PortableServer::ServantBase* serv, CORBA::Boolean cleanup_in_progress,
                              CORBA::Boolean remaining_activations, CORBA::Environment& _env);
};

// Serves POAs that retain no servants: preinvoke and postinvoke bracket a single request, whereas
// an activator's servant stays for many.
class _st_PortableServer_ServantLocator : public virtual PortableServer::ServantLocator,
                                          public virtual _st_PortableServer_ServantManager,
                                          public virtual CORBA::Object,
                                          public virtual PortableServer::ServantManager {
public:
    _st_PortableServer_ServantLocator();
    virtual ~_st_PortableServer_ServantLocator();

    // the_cookie is an output, hence the reference: the locator stores a value of its choice
    // there, and the POA hands it back in the matching postinvoke.
    PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* adapter, const char* operation,
                                           PortableServer::ServantLocator::Cookie& the_cookie,
                                           CORBA::Environment& _env) override;
    // Gets the cookie by value along with the servant from the same request's preinvoke, which
    // makes this the place to free what preinvoke allocated.
    void postinvoke(const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                    const char* operation, PortableServer::ServantLocator::Cookie the_cookie,
                    PortableServer::ServantBase* the_servant, CORBA::Environment& _env) override;

    // Two results come back here, the servant as return value and the cookie through the
    // reference, so the order in which they are read matters as much as that of the arguments.
    PortableServer::ServantBase* UNO_IIOP_preinvoke(
        void* request, CORBA::Boolean response_expected, const PortableServer::ObjectId& oid,
        PortableServer::POA* adapter, const char* operation,
        PortableServer::ServantLocator::Cookie& the_cookie, CORBA::Environment& _env);
    void UNO_IIOP_postinvoke(void* request, CORBA::Boolean response_expected,
                             const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                             const char* operation,
                             PortableServer::ServantLocator::Cookie the_cookie,
                             PortableServer::ServantBase* the_servant, CORBA::Environment& _env);
};

// The answers depend on the request being served by the calling thread, not on the stub object, so
// one stub gives different results in different threads.
class _st_PortableServer_Current : public virtual PortableServer::Current,
                                   public virtual _st_CORBA_Current,
                                   public virtual CORBA::Object,
                                   public virtual CORBA::Current {
public:
    _st_PortableServer_Current();
    virtual ~_st_PortableServer_Current();

    // Outside a POA request there is nothing to report and NoContext is raised. Inside one, the
    // caller releases the returned reference.
    PortableServer::POA* get_POA(CORBA::Environment& _env) override;
    // The caller deletes the returned ObjectId. With one servant for many ids, this is how the
    // servant learns which object it is acting for.
    PortableServer::ObjectId* get_object_id(CORBA::Environment& _env) override;

    PortableServer::POA* UNO_IIOP_get_POA(void* request, CORBA::Boolean response_expected,
                                          CORBA::Environment& _env);
    PortableServer::ObjectId* UNO_IIOP_get_object_id(void* request,
                                                     CORBA::Boolean response_expected,
                                                     CORBA::Environment& _env);
};

#endif
