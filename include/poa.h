// The PortableServer module: the types through which server applications use
// the Portable Object Adapter. An application includes only this header; it
// brings in the CORBA binding (orbcpp.h).
//
// Every IDL operation takes a CORBA::Environment& as its last argument. An
// operation that fails stores the exception in that environment and also
// throws a copy of it by value.
//
// Interface classes follow these rules:
//  - X::_duplicate and X::_narrow never add a count to an existing object: they
//    make a new local object of the interface's implementation class bound to a
//    duplicate of the source's core reference (policies: _duplicate copies).
//  - X::_narrow makes no type test.
//  - X::_nil() is a null pointer.
// Sequences and their _var holders copy on copy; an index past the length
// yields a spare element kept inside the object (wkrtn).
#ifndef ORBPOA_POA_H
#define ORBPOA_POA_H

#include <cstddef>
#include <cstdint>

#include "orbcpp.h"

namespace PortableServer {

class ServantBase;
typedef ServantBase* Servant;

class POA;
class POAManager;
class AdapterActivator;
class ServantManager;
class ServantActivator;
class ServantLocator;
class Current;
class ThreadPolicy;
class LifespanPolicy;
class IdUniquenessPolicy;
class IdAssignmentPolicy;
class ImplicitActivationPolicy;
class ServantRetentionPolicy;
class RequestProcessingPolicy;

// Pointer names of the standard mapping.
typedef POA* POA_ptr;
typedef POAManager* POAManager_ptr;
typedef AdapterActivator* AdapterActivator_ptr;
typedef ServantManager* ServantManager_ptr;
typedef ServantActivator* ServantActivator_ptr;
typedef ServantLocator* ServantLocator_ptr;
typedef Current* Current_ptr;
typedef ThreadPolicy* ThreadPolicy_ptr;
typedef LifespanPolicy* LifespanPolicy_ptr;
typedef IdUniquenessPolicy* IdUniquenessPolicy_ptr;
typedef IdAssignmentPolicy* IdAssignmentPolicy_ptr;
typedef ImplicitActivationPolicy* ImplicitActivationPolicy_ptr;
typedef ServantRetentionPolicy* ServantRetentionPolicy_ptr;
typedef RequestProcessingPolicy* RequestProcessingPolicy_ptr;

// ---------------------------------------------------------------------------
// Policy values and ids.

enum ThreadPolicyValue { ORB_CTRL_MODEL, SINGLE_THREAD_MODEL };
enum LifespanPolicyValue { TRANSIENT, PERSISTENT };
enum IdUniquenessPolicyValue { UNIQUE_ID, MULTIPLE_ID };
enum IdAssignmentPolicyValue { USER_ID, SYSTEM_ID };
enum ImplicitActivationPolicyValue { IMPLICIT_ACTIVATION, NO_IMPLICIT_ACTIVATION };
enum ServantRetentionPolicyValue { RETAIN, NON_RETAIN };
enum RequestProcessingPolicyValue {
    USE_ACTIVE_OBJECT_MAP_ONLY,
    USE_DEFAULT_SERVANT,
    USE_SERVANT_MANAGER
};

inline constexpr CORBA::ULong THREAD_POLICY_ID = 16;
inline constexpr CORBA::ULong LIFESPAN_POLICY_ID = 17;
inline constexpr CORBA::ULong ID_UNIQUENESS_POLICY_ID = 18;
inline constexpr CORBA::ULong ID_ASSIGNMENT_POLICY_ID = 19;
inline constexpr CORBA::ULong IMPLICIT_ACTIVATION_POLICY_ID = 20;
inline constexpr CORBA::ULong SERVANT_RETENTION_POLICY_ID = 21;
inline constexpr CORBA::ULong REQUEST_PROCESSING_POLICY_ID = 22;

// ---------------------------------------------------------------------------
// Holders.

// Holder of one sequence: never null after default construction; copies on
// copy; deletes the held sequence.
template <class S, class E>
class _SequenceVar : public CORBA::_var {
public:
    _SequenceVar() : _ptr(new S), wkrtn() {}
    _SequenceVar(S* p) : _ptr(p), wkrtn() {}
    _SequenceVar(const S& s) : _ptr(new S(s)), wkrtn() {}
    _SequenceVar(const _SequenceVar& other)
        : _ptr(other._ptr ? new S(*other._ptr) : nullptr), wkrtn() {}
    ~_SequenceVar() { delete _ptr; }

    _SequenceVar& operator=(S* p) {
        if (p != _ptr) {
            delete _ptr;
            _ptr = p;
        }
        return *this;
    }
    _SequenceVar& operator=(const S& s) {
        if (&s != _ptr) {
            S* copy = new S(s);
            delete _ptr;
            _ptr = copy;
        }
        return *this;
    }
    _SequenceVar& operator=(const _SequenceVar& other) {
        if (this != &other) {
            S* copy = other._ptr ? new S(*other._ptr) : nullptr;
            delete _ptr;
            _ptr = copy;
        }
        return *this;
    }

    S* operator->() const { return _ptr; }
    operator S*() const { return _ptr; }
    operator const S&() const { return *_ptr; }
    operator S&() { return *_ptr; }
    // The parameter forms of the standard mapping. out() frees the held
    // sequence first; _retn() hands it to the caller and leaves the holder
    // empty (null).
    const S& in() const { return *_ptr; }
    S& inout() { return *_ptr; }
    S*& out() {
        delete _ptr;
        _ptr = nullptr;
        return _ptr;
    }
    S* _retn() {
        S* p = _ptr;
        _ptr = nullptr;
        return p;
    }
    E& operator[](CORBA::ULong index) { return _ptr ? (*_ptr)[index] : wkrtn; }
    const E& operator[](CORBA::ULong index) const { return _ptr ? (*_ptr)[index] : wkrtn; }

protected:
    S* _ptr;
    E wkrtn;  // answers indexing while no sequence is held
};

// Holder of one exception: a default-constructed exception when made empty.
template <class X>
class _ExceptionVar : public CORBA::_var {
public:
    _ExceptionVar() : _ptr(new X) {}
    _ExceptionVar(X* p) : _ptr(p) {}
    _ExceptionVar(const X& x) : _ptr(new X(x)) {}
    _ExceptionVar(const _ExceptionVar& other) : _ptr(other._ptr ? new X(*other._ptr) : nullptr) {}
    ~_ExceptionVar() { delete _ptr; }

    _ExceptionVar& operator=(X* p) {
        if (p != _ptr) {
            delete _ptr;
            _ptr = p;
        }
        return *this;
    }
    _ExceptionVar& operator=(const X& x) {
        if (&x != _ptr) {
            X* copy = new X(x);
            delete _ptr;
            _ptr = copy;
        }
        return *this;
    }
    _ExceptionVar& operator=(const _ExceptionVar& other) {
        if (this != &other) {
            X* copy = other._ptr ? new X(*other._ptr) : nullptr;
            delete _ptr;
            _ptr = copy;
        }
        return *this;
    }

    X* operator->() const { return _ptr; }
    operator X*() const { return _ptr; }

protected:
    X* _ptr;
};

// ---------------------------------------------------------------------------
// ObjectId: sequence of octet.

class ObjectId {
    WZ_CLASS_ALLOC
public:
    static CORBA::Octet* allocbuf(CORBA::ULong n);
    static void freebuf(CORBA::Octet* buffer);

    ObjectId();
    explicit ObjectId(CORBA::ULong max);
    // Takes the four fields as given when len <= max; the sequence owns data
    // only when release is 1. With len > max the sequence is empty and owns
    // nothing.
    ObjectId(CORBA::ULong max, CORBA::ULong len, CORBA::Octet* data, CORBA::Boolean release = 0);
    ObjectId(const ObjectId& other);
    ~ObjectId();
    ObjectId& operator=(const ObjectId& other);

    CORBA::ULong maximum() const { return _maximum; }
    CORBA::ULong length() const { return _length; }
    // Grows to exactly n elements when n exceeds the maximum, keeping the
    // elements in use; shrinking never reallocates.
    void length(CORBA::ULong n);

    // Element `index`, or the spare element at or past the length.
    CORBA::Octet& operator[](CORBA::ULong index);
    const CORBA::Octet& operator[](CORBA::ULong index) const;

    operator unsigned char*() { return _buffer; }
    const CORBA::Octet* get_buffer() const { return _buffer; }
    // The buffer for writing. With orphan 1 the caller takes it over (free it
    // with freebuf) and the sequence is left empty; a sequence that does not
    // own its buffer then gives null and stays as it is.
    CORBA::Octet* get_buffer(CORBA::Boolean orphan = 0);
    // Takes the four fields as the four-argument constructor does, freeing
    // the buffer owned so far.
    void replace(CORBA::ULong max, CORBA::ULong len, CORBA::Octet* data,
                 CORBA::Boolean release = 0);
    // 1 when the sequence owns its buffer.
    CORBA::Boolean release() const { return _release; }

    CORBA::ULong _maximum;
    CORBA::ULong _length;
    CORBA::Octet* _buffer;
    CORBA::Octet wkrtn;
    CORBA::Boolean _release;
};

class ObjectId_var : public _SequenceVar<ObjectId, CORBA::Octet> {
public:
    using _SequenceVar<ObjectId, CORBA::Octet>::_SequenceVar;
    using _SequenceVar<ObjectId, CORBA::Octet>::operator=;
};

// A deep copy of `oid` (maximum = length), or null for null.
ObjectId* ObjectId_duplicate(ObjectId* oid, CORBA::Environment& _ev);

// Narrow strings: one octet per character, printable ASCII (0x20..0x7E) only;
// anything else raises BAD_PARAM minor 0x5A580000. The string is allocated
// with operator new[]: free it with delete[], or with CORBA::string_free (a
// String_var) as the standard mapping does; the ObjectId belongs to the caller.
char* ObjectId_to_string(const ObjectId& oid);
ObjectId* string_to_ObjectId(const char* str);
// Wide strings: one 16-bit unit per octet, with the same range and exceptions
// as the narrow pair; the two are inverse to each other. The string is
// NUL-terminated and allocated with operator new[].
CORBA::UShort* ObjectId_to_wstring(const ObjectId& oid);
ObjectId* wstring_to_ObjectId(const CORBA::UShort* str);

// ---------------------------------------------------------------------------
// POAList: sequence of POA.

class POA_var : public CORBA::_interface_var<POA> {
public:
    using CORBA::_interface_var<POA>::_interface_var;
    using CORBA::_interface_var<POA>::operator=;
};

class POAList {
    WZ_CLASS_ALLOC
public:
    static POA_var* allocbuf(CORBA::ULong n);
    static void freebuf(POA_var* buffer);

    POAList();
    explicit POAList(CORBA::ULong max);
    POAList(CORBA::ULong max, CORBA::ULong len, POA_var* data, CORBA::Boolean release = 0);
    POAList(const POAList& other);
    ~POAList();
    POAList& operator=(const POAList& other);

    CORBA::ULong maximum() const { return _maximum; }
    CORBA::ULong length() const { return _length; }
    void length(CORBA::ULong n);

    POA_var& operator[](CORBA::ULong index);
    const POA_var& operator[](CORBA::ULong index) const;

    CORBA::ULong _maximum;
    CORBA::ULong _length;
    POA_var* _buffer;
    POA_var wkrtn;
    CORBA::Boolean _release;
};

class POAList_var : public _SequenceVar<POAList, POA_var> {
public:
    using _SequenceVar<POAList, POA_var>::_SequenceVar;
    using _SequenceVar<POAList, POA_var>::operator=;
};

// ---------------------------------------------------------------------------
// User exceptions outside an interface.

class ForwardRequest : public CORBA::UserException {
public:
    ForwardRequest();
    explicit ForwardRequest(CORBA::Object* forward_reference);
    ForwardRequest(const ForwardRequest& other);
    virtual ~ForwardRequest();
    ForwardRequest& operator=(const ForwardRequest& other);

    // The held reference; the caller does not own it.
    CORBA::Object* forward_reference() const;
    // Keeps a duplicate of `ref`.
    void forward_reference(CORBA::Object* ref);

    static ForwardRequest* _narrow(CORBA::Exception* e);
    static ForwardRequest* _nil() { return nullptr; }
    WZ_EXCEPTION_CLONE(ForwardRequest)

    CORBA::Object_var _forward_reference;
};
typedef _ExceptionVar<ForwardRequest> ForwardRequest_var;

// ---------------------------------------------------------------------------
// POAManager.

class POAManager : public virtual CORBA::Object {
public:
    enum State { HOLDING, ACTIVE, DISCARDING, INACTIVE };

    class AdapterInactive : public CORBA::UserException {
    public:
        AdapterInactive();
        AdapterInactive(const AdapterInactive& other);
        virtual ~AdapterInactive();
        AdapterInactive& operator=(const AdapterInactive& other);
        static AdapterInactive* _narrow(CORBA::Exception* e);
        static AdapterInactive* _nil() { return nullptr; }
        WZ_EXCEPTION_CLONE(AdapterInactive)
    };
    typedef _ExceptionVar<AdapterInactive> AdapterInactive_var;

    static POAManager* _nil() { return nullptr; }
    static POAManager* _duplicate(POAManager* obj);
    static POAManager* _narrow(CORBA::Object* obj);

    virtual void activate(CORBA::Environment& _ev) = 0;
    virtual void hold_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev) = 0;
    virtual void discard_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev) = 0;
    virtual void deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                            CORBA::Environment& _ev) = 0;
    virtual State get_state(CORBA::Environment& _ev) = 0;

    // The same operations without the environment; they throw as above.
    void activate() {
        CORBA::Environment _ev;
        activate(_ev);
    }
    void hold_requests(CORBA::Boolean wait_for_completion) {
        CORBA::Environment _ev;
        hold_requests(wait_for_completion, _ev);
    }
    void discard_requests(CORBA::Boolean wait_for_completion) {
        CORBA::Environment _ev;
        discard_requests(wait_for_completion, _ev);
    }
    void deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion) {
        CORBA::Environment _ev;
        deactivate(etherealize_objects, wait_for_completion, _ev);
    }
    State get_state() {
        CORBA::Environment _ev;
        return get_state(_ev);
    }

protected:
    POAManager() {}
    virtual ~POAManager() {}

private:
    POAManager& operator=(const POAManager&);
};

class POAManager_var : public CORBA::_interface_var<POAManager> {
public:
    using CORBA::_interface_var<POAManager>::_interface_var;
    using CORBA::_interface_var<POAManager>::operator=;
};

// ---------------------------------------------------------------------------
// The seven policies.

#define ORBPOA_POLICY_INTERFACE(Name, ValueType)                                  \
    class Name : public virtual CORBA::Object, public virtual CORBA::Policy {     \
    public:                                                                       \
        static Name* _nil() { return nullptr; }                                   \
        /* A copy of the policy (CORBA::Policy::copy), cast to this interface. */ \
        static Name* _duplicate(Name* obj);                                       \
        /* A new policy object bound to a duplicate of obj's reference; its */    \
        /* value is the one named by the policy tag in the reference data. */     \
        static Name* _narrow(CORBA::Object* obj);                                 \
        virtual ValueType value(CORBA::Environment& _ev) = 0;                     \
        ValueType value() {                                                       \
            CORBA::Environment _ev;                                               \
            return value(_ev);                                                    \
        }                                                                         \
                                                                                  \
    protected:                                                                    \
        Name() {}                                                                 \
        virtual ~Name() {}                                                        \
                                                                                  \
    private:                                                                      \
        Name& operator=(const Name&);                                             \
    };                                                                            \
    class Name##_var : public CORBA::_interface_var<Name> {                       \
    public:                                                                       \
        using CORBA::_interface_var<Name>::_interface_var;                        \
        using CORBA::_interface_var<Name>::operator=;                             \
    };

ORBPOA_POLICY_INTERFACE(ThreadPolicy, ThreadPolicyValue)
ORBPOA_POLICY_INTERFACE(LifespanPolicy, LifespanPolicyValue)
ORBPOA_POLICY_INTERFACE(IdUniquenessPolicy, IdUniquenessPolicyValue)
ORBPOA_POLICY_INTERFACE(IdAssignmentPolicy, IdAssignmentPolicyValue)
ORBPOA_POLICY_INTERFACE(ImplicitActivationPolicy, ImplicitActivationPolicyValue)
ORBPOA_POLICY_INTERFACE(ServantRetentionPolicy, ServantRetentionPolicyValue)
ORBPOA_POLICY_INTERFACE(RequestProcessingPolicy, RequestProcessingPolicyValue)

#undef ORBPOA_POLICY_INTERFACE

// ---------------------------------------------------------------------------
// Servant managers and the adapter activator.

class AdapterActivator : public virtual CORBA::Object {
public:
    static AdapterActivator* _nil() { return nullptr; }
    static AdapterActivator* _duplicate(AdapterActivator* obj);
    static AdapterActivator* _narrow(CORBA::Object* obj);

    virtual CORBA::Boolean unknown_adapter(POA* parent, const char* name,
                                           CORBA::Environment& _ev) = 0;

protected:
    AdapterActivator() {}
    virtual ~AdapterActivator() {}

private:
    AdapterActivator& operator=(const AdapterActivator&);
};

class AdapterActivator_var : public CORBA::_interface_var<AdapterActivator> {
public:
    using CORBA::_interface_var<AdapterActivator>::_interface_var;
    using CORBA::_interface_var<AdapterActivator>::operator=;
};

class ServantManager : public virtual CORBA::Object {
public:
    static ServantManager* _nil() { return nullptr; }
    static ServantManager* _duplicate(ServantManager* obj);
    static ServantManager* _narrow(CORBA::Object* obj);

    // The manager as a ServantActivator (resp. ServantLocator) when it is one,
    // otherwise null. The POA tells activators from locators with these.
    virtual void* get_servant_activator();
    virtual void* get_servant_locator();

    // 1 for a servant activator (and a plain manager), 0 for a locator.
    CORBA::Boolean is_activator() const { return _is_activator; }

protected:
    ServantManager() : _is_activator(1) {}
    virtual ~ServantManager() {}

    CORBA::Boolean _is_activator;

private:
    ServantManager& operator=(const ServantManager&);
};

class ServantManager_var : public CORBA::_interface_var<ServantManager> {
public:
    using CORBA::_interface_var<ServantManager>::_interface_var;
    using CORBA::_interface_var<ServantManager>::operator=;
};

// Servant managers are written in either of two forms: the operations with
// an environment, or those of the standard mapping without one. The POA
// calls the forms with an environment; unless a manager overrides them they
// call the standard forms, and an exception those throw is stored in the
// environment as well, so that it ends the request as it would have in the
// other form. A manager overrides one form of each operation; the standard
// forms of a manager that overrides neither raise NO_IMPLEMENT.
class ServantActivator : public virtual ServantManager {
public:
    static ServantActivator* _nil() { return nullptr; }
    static ServantActivator* _duplicate(ServantActivator* obj);
    static ServantActivator* _narrow(CORBA::Object* obj);

    virtual ServantBase* incarnate(const ObjectId& oid, POA* adapter, CORBA::Environment& _ev);
    virtual void etherealize(const ObjectId& oid, POA* adapter, ServantBase* serv,
                             CORBA::Boolean cleanup_in_progress,
                             CORBA::Boolean remaining_activations, CORBA::Environment& _ev);
    virtual ServantBase* incarnate(const ObjectId& oid, POA_ptr adapter);
    virtual void etherealize(const ObjectId& oid, POA_ptr adapter, Servant serv,
                             CORBA::Boolean cleanup_in_progress,
                             CORBA::Boolean remaining_activations);
    // Returns this object as a ServantActivator*.
    virtual void* get_servant_activator();

protected:
    ServantActivator() { _is_activator = 1; }
    virtual ~ServantActivator() {}

private:
    ServantActivator& operator=(const ServantActivator&);
};

class ServantActivator_var : public CORBA::_interface_var<ServantActivator> {
public:
    using CORBA::_interface_var<ServantActivator>::_interface_var;
    using CORBA::_interface_var<ServantActivator>::operator=;
};

// The two forms as for ServantActivator.
class ServantLocator : public virtual ServantManager {
public:
    // What a locator keeps for one request from preinvoke to postinvoke,
    // usually a pointer of its own; the POA does not look at it.
    typedef void* Cookie;

    static ServantLocator* _nil() { return nullptr; }
    static ServantLocator* _duplicate(ServantLocator* obj);
    static ServantLocator* _narrow(CORBA::Object* obj);

    virtual ServantBase* preinvoke(const ObjectId& oid, POA* adapter, const char* operation,
                                   Cookie& the_cookie, CORBA::Environment& _ev);
    virtual void postinvoke(const ObjectId& oid, POA* adapter, const char* operation,
                            Cookie the_cookie, ServantBase* the_servant,
                            CORBA::Environment& _ev);
    virtual ServantBase* preinvoke(const ObjectId& oid, POA_ptr adapter, const char* operation,
                                   Cookie& the_cookie);
    virtual void postinvoke(const ObjectId& oid, POA_ptr adapter, const char* operation,
                            Cookie the_cookie, Servant the_servant);
    // Returns this object as a ServantLocator*.
    virtual void* get_servant_locator();

protected:
    ServantLocator() { _is_activator = 0; }
    virtual ~ServantLocator() {}

private:
    ServantLocator& operator=(const ServantLocator&);
};

class ServantLocator_var : public CORBA::_interface_var<ServantLocator> {
public:
    using CORBA::_interface_var<ServantLocator>::_interface_var;
    using CORBA::_interface_var<ServantLocator>::operator=;
};

// ---------------------------------------------------------------------------
// POA.

class POA : public virtual CORBA::Object {
public:
#define ORBPOA_POA_EXCEPTION(Name)                 \
    class Name : public CORBA::UserException {     \
    public:                                        \
        Name();                                    \
        Name(const Name& other);                   \
        virtual ~Name();                           \
        Name& operator=(const Name& other);        \
        static Name* _narrow(CORBA::Exception* e); \
        static Name* _nil() { return nullptr; }    \
        WZ_EXCEPTION_CLONE(Name)                   \
    };                                             \
    typedef _ExceptionVar<Name> Name##_var;

    ORBPOA_POA_EXCEPTION(AdapterAlreadyExists)
    ORBPOA_POA_EXCEPTION(AdapterNonExistent)
    ORBPOA_POA_EXCEPTION(NoServant)
    ORBPOA_POA_EXCEPTION(ObjectAlreadyActive)
    ORBPOA_POA_EXCEPTION(ObjectNotActive)
    ORBPOA_POA_EXCEPTION(ServantAlreadyActive)
    ORBPOA_POA_EXCEPTION(ServantNotActive)
    ORBPOA_POA_EXCEPTION(WrongAdapter)
    ORBPOA_POA_EXCEPTION(WrongPolicy)
#undef ORBPOA_POA_EXCEPTION

    class InvalidPolicy : public CORBA::UserException {
    public:
        InvalidPolicy();
        explicit InvalidPolicy(CORBA::UShort index);
        InvalidPolicy(const InvalidPolicy& other);
        virtual ~InvalidPolicy();
        InvalidPolicy& operator=(const InvalidPolicy& other);
        CORBA::UShort index() const { return _index; }
        void index(CORBA::UShort i) { _index = i; }
        static InvalidPolicy* _narrow(CORBA::Exception* e);
        static InvalidPolicy* _nil() { return nullptr; }
        WZ_EXCEPTION_CLONE(InvalidPolicy)

        CORBA::UShort _index;
    };
    typedef _ExceptionVar<InvalidPolicy> InvalidPolicy_var;

    static POA* _nil() { return nullptr; }
    static POA* _duplicate(POA* obj);
    static POA* _narrow(CORBA::Object* obj);

    // The 31 operations, in slot order.
    virtual char* the_name(CORBA::Environment& _ev) = 0;
    virtual POA* the_parent(CORBA::Environment& _ev) = 0;
    virtual POAList* the_children(CORBA::Environment& _ev) = 0;
    virtual POAManager* the_POAManager(CORBA::Environment& _ev) = 0;
    virtual void the_activator(AdapterActivator* adapterActivator_ptr, CORBA::Environment& _ev) = 0;
    virtual AdapterActivator* the_activator(CORBA::Environment& _ev) = 0;
    virtual POA* create_POA(const char* adapter_name, POAManager* a_POAManager,
                            const CORBA::PolicyList& policies, CORBA::Environment& _ev) = 0;
    virtual POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                          CORBA::Environment& _ev) = 0;
    virtual void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                         CORBA::Environment& _ev) = 0;
    virtual ThreadPolicy* create_thread_policy(ThreadPolicyValue value,
                                               CORBA::Environment& _ev) = 0;
    virtual LifespanPolicy* create_lifespan_policy(LifespanPolicyValue value,
                                                   CORBA::Environment& _ev) = 0;
    virtual IdUniquenessPolicy* create_id_uniqueness_policy(IdUniquenessPolicyValue value,
                                                            CORBA::Environment& _ev) = 0;
    virtual IdAssignmentPolicy* create_id_assignment_policy(IdAssignmentPolicyValue value,
                                                            CORBA::Environment& _ev) = 0;
    virtual ImplicitActivationPolicy* create_implicit_activation_policy(
        ImplicitActivationPolicyValue value, CORBA::Environment& _ev) = 0;
    virtual ServantRetentionPolicy* create_servant_retention_policy(
        ServantRetentionPolicyValue value, CORBA::Environment& _ev) = 0;
    virtual RequestProcessingPolicy* create_request_processing_policy(
        RequestProcessingPolicyValue value, CORBA::Environment& _ev) = 0;
    virtual ServantManager* get_servant_manager(CORBA::Environment& _ev) = 0;
    virtual void set_servant_manager(ServantManager* servantManager_ptr,
                                     CORBA::Environment& _ev) = 0;
    virtual ServantBase* get_servant(CORBA::Environment& _ev) = 0;
    virtual void set_servant(ServantBase* p_servant, CORBA::Environment& _ev) = 0;
    virtual ObjectId* activate_object(ServantBase* p_servant, CORBA::Environment& _ev) = 0;
    virtual void activate_object_with_id(const ObjectId& id, ServantBase* p_servant,
                                         CORBA::Environment& _ev) = 0;
    virtual void deactivate_object(const ObjectId& oid, CORBA::Environment& _ev) = 0;
    virtual CORBA::Object* create_reference(const char* intf, CORBA::Environment& _ev) = 0;
    virtual CORBA::Object* create_reference_with_id(const ObjectId& oid, const char* intf,
                                                    CORBA::Environment& _ev) = 0;
    virtual ObjectId* servant_to_id(ServantBase* p_servant, CORBA::Environment& _ev) = 0;
    virtual CORBA::Object* servant_to_reference(ServantBase* p_servant,
                                                CORBA::Environment& _ev) = 0;
    virtual ServantBase* reference_to_servant(CORBA::Object* reference,
                                              CORBA::Environment& _ev) = 0;
    virtual ObjectId* reference_to_id(CORBA::Object* reference, CORBA::Environment& _ev) = 0;
    virtual ServantBase* id_to_servant(const ObjectId& oid, CORBA::Environment& _ev) = 0;
    virtual CORBA::Object* id_to_reference(const ObjectId& oid, CORBA::Environment& _ev) = 0;

    // The same 31 operations without the environment; they throw as above.
    char* the_name() {
        CORBA::Environment _ev;
        return the_name(_ev);
    }
    POA* the_parent() {
        CORBA::Environment _ev;
        return the_parent(_ev);
    }
    POAList* the_children() {
        CORBA::Environment _ev;
        return the_children(_ev);
    }
    POAManager* the_POAManager() {
        CORBA::Environment _ev;
        return the_POAManager(_ev);
    }
    void the_activator(AdapterActivator* adapterActivator_ptr) {
        CORBA::Environment _ev;
        the_activator(adapterActivator_ptr, _ev);
    }
    AdapterActivator* the_activator() {
        CORBA::Environment _ev;
        return the_activator(_ev);
    }
    POA* create_POA(const char* adapter_name, POAManager* a_POAManager, const CORBA::PolicyList& policies) {
        CORBA::Environment _ev;
        return create_POA(adapter_name, a_POAManager, policies, _ev);
    }
    POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it) {
        CORBA::Environment _ev;
        return find_POA(adapter_name, activate_it, _ev);
    }
    void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion) {
        CORBA::Environment _ev;
        destroy(etherealize_objects, wait_for_completion, _ev);
    }
    ThreadPolicy* create_thread_policy(ThreadPolicyValue value) {
        CORBA::Environment _ev;
        return create_thread_policy(value, _ev);
    }
    LifespanPolicy* create_lifespan_policy(LifespanPolicyValue value) {
        CORBA::Environment _ev;
        return create_lifespan_policy(value, _ev);
    }
    IdUniquenessPolicy* create_id_uniqueness_policy(IdUniquenessPolicyValue value) {
        CORBA::Environment _ev;
        return create_id_uniqueness_policy(value, _ev);
    }
    IdAssignmentPolicy* create_id_assignment_policy(IdAssignmentPolicyValue value) {
        CORBA::Environment _ev;
        return create_id_assignment_policy(value, _ev);
    }
    ImplicitActivationPolicy* create_implicit_activation_policy(ImplicitActivationPolicyValue value) {
        CORBA::Environment _ev;
        return create_implicit_activation_policy(value, _ev);
    }
    ServantRetentionPolicy* create_servant_retention_policy(ServantRetentionPolicyValue value) {
        CORBA::Environment _ev;
        return create_servant_retention_policy(value, _ev);
    }
    RequestProcessingPolicy* create_request_processing_policy(RequestProcessingPolicyValue value) {
        CORBA::Environment _ev;
        return create_request_processing_policy(value, _ev);
    }
    ServantManager* get_servant_manager() {
        CORBA::Environment _ev;
        return get_servant_manager(_ev);
    }
    void set_servant_manager(ServantManager* servantManager_ptr) {
        CORBA::Environment _ev;
        set_servant_manager(servantManager_ptr, _ev);
    }
    ServantBase* get_servant() {
        CORBA::Environment _ev;
        return get_servant(_ev);
    }
    void set_servant(ServantBase* p_servant) {
        CORBA::Environment _ev;
        set_servant(p_servant, _ev);
    }
    ObjectId* activate_object(ServantBase* p_servant) {
        CORBA::Environment _ev;
        return activate_object(p_servant, _ev);
    }
    void activate_object_with_id(const ObjectId& id, ServantBase* p_servant) {
        CORBA::Environment _ev;
        activate_object_with_id(id, p_servant, _ev);
    }
    void deactivate_object(const ObjectId& oid) {
        CORBA::Environment _ev;
        deactivate_object(oid, _ev);
    }
    CORBA::Object* create_reference(const char* intf) {
        CORBA::Environment _ev;
        return create_reference(intf, _ev);
    }
    CORBA::Object* create_reference_with_id(const ObjectId& oid, const char* intf) {
        CORBA::Environment _ev;
        return create_reference_with_id(oid, intf, _ev);
    }
    ObjectId* servant_to_id(ServantBase* p_servant) {
        CORBA::Environment _ev;
        return servant_to_id(p_servant, _ev);
    }
    CORBA::Object* servant_to_reference(ServantBase* p_servant) {
        CORBA::Environment _ev;
        return servant_to_reference(p_servant, _ev);
    }
    ServantBase* reference_to_servant(CORBA::Object* reference) {
        CORBA::Environment _ev;
        return reference_to_servant(reference, _ev);
    }
    ObjectId* reference_to_id(CORBA::Object* reference) {
        CORBA::Environment _ev;
        return reference_to_id(reference, _ev);
    }
    ServantBase* id_to_servant(const ObjectId& oid) {
        CORBA::Environment _ev;
        return id_to_servant(oid, _ev);
    }
    CORBA::Object* id_to_reference(const ObjectId& oid) {
        CORBA::Environment _ev;
        return id_to_reference(oid, _ev);
    }

protected:
    POA() {}
    virtual ~POA() {}

private:
    POA& operator=(const POA&);
};

// ---------------------------------------------------------------------------
// Current.

class Current : public virtual CORBA::Object, public virtual CORBA::Current {
public:
    class NoContext : public CORBA::UserException {
    public:
        NoContext();
        NoContext(const NoContext& other);
        virtual ~NoContext();
        NoContext& operator=(const NoContext& other);
        static NoContext* _narrow(CORBA::Exception* e);
        static NoContext* _nil() { return nullptr; }
        WZ_EXCEPTION_CLONE(NoContext)
    };
    typedef _ExceptionVar<NoContext> NoContext_var;

    static Current* _nil() { return nullptr; }
    static Current* _duplicate(Current* obj);
    static Current* _narrow(CORBA::Object* obj);

    virtual POA* get_POA(CORBA::Environment& _ev) = 0;
    virtual ObjectId* get_object_id(CORBA::Environment& _ev) = 0;

    // The same operations without the environment; they throw as above.
    POA* get_POA() {
        CORBA::Environment _ev;
        return get_POA(_ev);
    }
    ObjectId* get_object_id() {
        CORBA::Environment _ev;
        return get_object_id(_ev);
    }

    // Beyond the standard operations: the subject of the certificate that
    // the client of the request running on this thread presented over TLS
    // and that was verified, in the one-line RFC 2253 form
    // ("CN=client,O=Example"). An empty string when the request came over
    // plain TCP, from a client without a verified certificate, or the
    // thread serves no request from a client. The caller frees it with
    // CORBA::string_free.
    char* caller_subject();

protected:
    Current() {}
    virtual ~Current() {}

private:
    Current& operator=(const Current&);
};

class Current_var : public CORBA::_interface_var<Current> {
public:
    using CORBA::_interface_var<Current>::_interface_var;
    using CORBA::_interface_var<Current>::operator=;
};

// ---------------------------------------------------------------------------
// Disconnect callback: the application registers one object; when a client
// connection closes, the runtime offers it the servants activated on behalf
// of that client.

class POAdisconnect {
public:
    POAdisconnect() {}
    POAdisconnect(const POAdisconnect&) {}
    POAdisconnect& operator=(const POAdisconnect&) { return *this; }

    // True when the runtime shall remove the servant's references and
    // condemn it.
    virtual CORBA::Boolean release_instance(POA* poa, ServantBase* servant, ObjectId& oid,
                                            CORBA::Environment& env) = 0;

    // Registers `ptr`, replacing any earlier registration; null unregisters.
    // Returns once no disconnect runs the callback it replaced any more, so
    // that the application may delete that one (called from inside a
    // callback it returns at once).
    static void setDisconnect(POAdisconnect* ptr, CORBA::Environment& _ev);
    // Unregisters, waiting as setDisconnect does; BAD_PARAM (minor
    // 0x5A580007) when nothing is registered.
    static void resetDisconnect(CORBA::Environment& _ev);
    // Registers `disconnect` in place of the current callback, waiting as
    // setDisconnect does; BAD_PARAM (minor 0x5A580007) when nothing is
    // registered.
    static void resetDisconnect(POAdisconnect* disconnect, CORBA::Environment& _ev);

protected:
    // The runtime never deletes a registered callback.
    ~POAdisconnect() {}
};

}  // namespace PortableServer

// ---------------------------------------------------------------------------
// Skeleton classes: each joins its interface with CORBA::Object; the
// implementation classes derive from them and supply the operations.

class _sk_PortableServer_POA : public virtual PortableServer::POA, public virtual CORBA::Object {
public:
    _sk_PortableServer_POA();
    virtual ~_sk_PortableServer_POA();
};

class _sk_PortableServer_POAManager : public virtual PortableServer::POAManager,
                                      public virtual CORBA::Object {
public:
    _sk_PortableServer_POAManager();
    virtual ~_sk_PortableServer_POAManager();
};

#define ORBPOA_POLICY_SKELETON(Name)                                       \
    class _sk_PortableServer_##Name : public virtual PortableServer::Name, \
                                      public virtual CORBA::Object,        \
                                      public virtual CORBA::Policy {       \
    public:                                                                \
        _sk_PortableServer_##Name();                                       \
        virtual ~_sk_PortableServer_##Name();                              \
    };

ORBPOA_POLICY_SKELETON(ThreadPolicy)
ORBPOA_POLICY_SKELETON(LifespanPolicy)
ORBPOA_POLICY_SKELETON(IdUniquenessPolicy)
ORBPOA_POLICY_SKELETON(IdAssignmentPolicy)
ORBPOA_POLICY_SKELETON(ImplicitActivationPolicy)
ORBPOA_POLICY_SKELETON(ServantRetentionPolicy)
ORBPOA_POLICY_SKELETON(RequestProcessingPolicy)

#undef ORBPOA_POLICY_SKELETON

class _sk_PortableServer_AdapterActivator : public virtual PortableServer::AdapterActivator,
                                            public virtual CORBA::Object {
public:
    _sk_PortableServer_AdapterActivator();
    virtual ~_sk_PortableServer_AdapterActivator();
};

class _sk_PortableServer_ServantManager : public virtual PortableServer::ServantManager,
                                          public virtual CORBA::Object {
public:
    _sk_PortableServer_ServantManager();
    virtual ~_sk_PortableServer_ServantManager();
};

class _sk_PortableServer_ServantActivator : public virtual PortableServer::ServantActivator,
                                            public virtual PortableServer::ServantManager,
                                            public virtual CORBA::Object {
public:
    _sk_PortableServer_ServantActivator();
    virtual ~_sk_PortableServer_ServantActivator();
};

class _sk_PortableServer_ServantLocator : public virtual PortableServer::ServantLocator,
                                          public virtual PortableServer::ServantManager,
                                          public virtual CORBA::Object {
public:
    _sk_PortableServer_ServantLocator();
    virtual ~_sk_PortableServer_ServantLocator();
};

class _sk_PortableServer_Current : public virtual PortableServer::Current,
                                   public virtual CORBA::Object,
                                   public virtual CORBA::Current {
public:
    _sk_PortableServer_Current();
    virtual ~_sk_PortableServer_Current();
};

// The servant side of the mapping: ServantBase and its companions.
#include "poa_servant.h"

// Default servant managers and adapter activator, for applications to derive
// from.
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "portableserver_adapteractivator_impl.h"

#endif
