// The user exceptions of the PortableServer module. Each carries its
// repository id in its CORBA::Exception part; _narrow compares that id
// character for character.
#include <cstring>

#include "poa.h"

namespace PortableServer {

namespace {

// `e` as a T when its id is T's repository id, else null. An exception that
// carries the id without being a T (a plain UserException the binding made
// from a core environment) is not handed out as a T: its members would be
// read from memory it does not have.
template <class T>
T* narrow_by_id(CORBA::Exception* e, const char* repository_id) {
    if (!e || !e->id() || std::strcmp(e->id(), repository_id) != 0) return nullptr;
    return dynamic_cast<T*>(e);
}

}  // namespace

// Exceptions without members: the id is all they carry, and the base copies
// it.
#define ORBPOA_DEFINE_EXCEPTION(Scope, Name, RepositoryId)                \
    Scope::Name::Name() : CORBA::UserException(RepositoryId) {}           \
    Scope::Name::Name(const Name& other) : CORBA::UserException(other) {} \
    Scope::Name::~Name() {}                                               \
    Scope::Name& Scope::Name::operator=(const Name& other) {              \
        if (this != &other) CORBA::UserException::operator=(other);       \
        return *this;                                                     \
    }                                                                     \
    Scope::Name* Scope::Name::_narrow(CORBA::Exception* e) {              \
        return narrow_by_id<Name>(e, RepositoryId);                       \
    }

ORBPOA_DEFINE_EXCEPTION(POA, AdapterAlreadyExists,
                        "IDL:omg.org/PortableServer/POA/AdapterAlreadyExists:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, AdapterNonExistent,
                        "IDL:omg.org/PortableServer/POA/AdapterNonExistent:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, NoServant, "IDL:omg.org/PortableServer/POA/NoServant:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, ObjectAlreadyActive,
                        "IDL:omg.org/PortableServer/POA/ObjectAlreadyActive:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, ObjectNotActive, "IDL:omg.org/PortableServer/POA/ObjectNotActive:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, ServantAlreadyActive,
                        "IDL:omg.org/PortableServer/POA/ServantAlreadyActive:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, ServantNotActive,
                        "IDL:omg.org/PortableServer/POA/ServantNotActive:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, WrongAdapter, "IDL:omg.org/PortableServer/POA/WrongAdapter:1.0")
ORBPOA_DEFINE_EXCEPTION(POA, WrongPolicy, "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0")
ORBPOA_DEFINE_EXCEPTION(POAManager, AdapterInactive,
                        "IDL:omg.org/PortableServer/POAManager/AdapterInactive:1.0")
ORBPOA_DEFINE_EXCEPTION(Current, NoContext, "IDL:omg.org/PortableServer/Current/NoContext:1.0")

#undef ORBPOA_DEFINE_EXCEPTION

// ---- InvalidPolicy: carries the index of the offending policy ----------

static const char* const InvalidPolicy_id = "IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0";

POA::InvalidPolicy::InvalidPolicy() : CORBA::UserException(InvalidPolicy_id), _index(0) {}

POA::InvalidPolicy::InvalidPolicy(CORBA::UShort index)
    : CORBA::UserException(InvalidPolicy_id), _index(index) {}

POA::InvalidPolicy::InvalidPolicy(const InvalidPolicy& other)
    : CORBA::UserException(other), _index(other._index) {}

POA::InvalidPolicy::~InvalidPolicy() {}

POA::InvalidPolicy& POA::InvalidPolicy::operator=(const InvalidPolicy& other) {
    if (this != &other) {
        CORBA::UserException::operator=(other);
        _index = other._index;
    }
    return *this;
}

POA::InvalidPolicy* POA::InvalidPolicy::_narrow(CORBA::Exception* e) {
    return narrow_by_id<InvalidPolicy>(e, InvalidPolicy_id);
}

// ---- ForwardRequest: carries the reference to forward to ----------------

static const char* const ForwardRequest_id = "IDL:omg.org/PortableServer/ForwardRequest:1.0";

ForwardRequest::ForwardRequest()
    : CORBA::UserException(ForwardRequest_id), _forward_reference(CORBA::Object::_nil()) {}

ForwardRequest::ForwardRequest(CORBA::Object* forward_reference)
    : CORBA::UserException(ForwardRequest_id),
      _forward_reference(CORBA::Object::_duplicate(forward_reference)) {}

ForwardRequest::ForwardRequest(const ForwardRequest& other)
    : CORBA::UserException(other),
      _forward_reference(CORBA::Object::_duplicate(other._forward_reference.in())) {}

ForwardRequest::~ForwardRequest() {}  // the holder releases the reference

ForwardRequest& ForwardRequest::operator=(const ForwardRequest& other) {
    if (this != &other) {
        CORBA::UserException::operator=(other);
        _forward_reference = CORBA::Object::_duplicate(other._forward_reference.in());
    }
    return *this;
}

CORBA::Object* ForwardRequest::forward_reference() const { return _forward_reference.in(); }

void ForwardRequest::forward_reference(CORBA::Object* ref) {
    _forward_reference = CORBA::Object::_duplicate(ref);
}

ForwardRequest* ForwardRequest::_narrow(CORBA::Exception* e) {
    return narrow_by_id<ForwardRequest>(e, ForwardRequest_id);
}

}  // namespace PortableServer
