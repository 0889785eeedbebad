// The portable interceptors of the standard C++ mapping: the IOP types that
// travel in requests and replies (service contexts, tagged components),
// the PortableInterceptor module (ORB initializers, request and IOR
// interceptors, the request information handed to them, the slots of
// PICurrent) and the Messaging sync scopes.
//
// Interceptors are local objects counted by CORBA::LocalObject: the ORB
// keeps one count of every initializer and interceptor registered until the
// process ends. Initializers are registered before CORBA::ORB_init, which
// calls each one's pre_init, then each one's post_init; interceptors are
// added from there. The request information objects live for one
// interception point.
#ifndef ORBPOA_PORTABLE_INTERCEPTOR_H
#define ORBPOA_PORTABLE_INTERCEPTOR_H

#include "orbpoa_idl.h"

namespace IOP {

typedef CORBA::ULong ServiceId;
typedef CORBA::ULong ProfileId;
typedef CORBA::ULong ComponentId;

inline constexpr ProfileId TAG_INTERNET_IOP = 0;
inline constexpr ProfileId TAG_MULTIPLE_COMPONENTS = 1;
inline constexpr ComponentId TAG_ORB_TYPE = 0;
inline constexpr ComponentId TAG_CODE_SETS = 1;
inline constexpr ServiceId TransactionService = 0;
inline constexpr ServiceId CodeSets = 1;

struct ServiceContext {
  ServiceId context_id;
  CORBA::OctetSeq context_data;
};
typedef ::orbpoa::Var<ServiceContext> ServiceContext_var;
typedef ::orbpoa::Sequence<ServiceContext> ServiceContextList;

struct TaggedProfile {
  ProfileId tag;
  CORBA::OctetSeq profile_data;
};
typedef ::orbpoa::Var<TaggedProfile> TaggedProfile_var;

struct TaggedComponent {
  ComponentId tag;
  CORBA::OctetSeq component_data;
};
typedef ::orbpoa::Var<TaggedComponent> TaggedComponent_var;
typedef ::orbpoa::Sequence<TaggedComponent> TaggedComponentSeq;

}  // namespace IOP

namespace Messaging {
typedef CORBA::Short SyncScope;
inline constexpr SyncScope SYNC_NONE = 0;
inline constexpr SyncScope SYNC_WITH_TRANSPORT = 1;
inline constexpr SyncScope SYNC_WITH_SERVER = 2;
inline constexpr SyncScope SYNC_WITH_TARGET = 3;
}  // namespace Messaging

namespace Dynamic {
// A parameter of an operation; mode 0 in, 1 out, 2 inout.
struct Parameter {
  CORBA::Any argument;
  CORBA::ULong mode;
};
typedef ::orbpoa::Sequence<Parameter> ParameterList;
typedef CORBA::StringSeq ContextList;
typedef ::orbpoa::Sequence<CORBA::TypeCode_var> ExceptionList;
typedef CORBA::StringSeq RequestContext;
}  // namespace Dynamic

namespace PortableInterceptor {

class Interceptor;
class Current;
class RequestInfo;
class ClientRequestInfo;
class ServerRequestInfo;
class ClientRequestInterceptor;
class ServerRequestInterceptor;
class IORInfo;
class IORInterceptor;
class ORBInitInfo;
class ORBInitializer;

typedef Interceptor* Interceptor_ptr;
typedef Current* Current_ptr;
typedef RequestInfo* RequestInfo_ptr;
typedef ClientRequestInfo* ClientRequestInfo_ptr;
typedef ServerRequestInfo* ServerRequestInfo_ptr;
typedef ClientRequestInterceptor* ClientRequestInterceptor_ptr;
typedef ServerRequestInterceptor* ServerRequestInterceptor_ptr;
typedef IORInfo* IORInfo_ptr;
typedef IORInterceptor* IORInterceptor_ptr;
typedef ORBInitInfo* ORBInitInfo_ptr;
typedef ORBInitializer* ORBInitializer_ptr;

typedef CORBA::Short ReplyStatus;
inline constexpr ReplyStatus SUCCESSFUL = 0;
inline constexpr ReplyStatus SYSTEM_EXCEPTION = 1;
inline constexpr ReplyStatus USER_EXCEPTION = 2;
inline constexpr ReplyStatus LOCATION_FORWARD = 3;
inline constexpr ReplyStatus TRANSPORT_RETRY = 4;
inline constexpr ReplyStatus UNKNOWN = 5;

typedef CORBA::ULong SlotId;

// Raised by an interceptor to send the request to `forward` instead: the
// client makes it again there, a server answers LOCATION_FORWARD.
class ForwardRequest : public CORBA::UserException {
 public:
  static constexpr const char* _repository_id = "IDL:omg.org/PortableInterceptor/ForwardRequest:1.0";
  ForwardRequest();
  explicit ForwardRequest(CORBA::Object* forward_to);  // keeps a duplicate
  ForwardRequest(const ForwardRequest& other);
  ForwardRequest& operator=(const ForwardRequest& other);
  ~ForwardRequest() override;
  WZ_EXCEPTION_CLONE(ForwardRequest)
  static ForwardRequest* _narrow(CORBA::Exception* e) { return dynamic_cast<ForwardRequest*>(e); }
  CORBA::Object_var forward;
};

// A slot id that allocate_slot_id did not give.
class InvalidSlot : public CORBA::UserException {
 public:
  static constexpr const char* _repository_id = "IDL:omg.org/PortableInterceptor/InvalidSlot:1.0";
  InvalidSlot() : CORBA::UserException(_repository_id) {}
  WZ_EXCEPTION_CLONE(InvalidSlot)
  static InvalidSlot* _narrow(CORBA::Exception* e) { return dynamic_cast<InvalidSlot*>(e); }
};

// The base of every interceptor. An interceptor with an empty name may be
// added any number of times; names that are not empty are unique per kind.
class Interceptor : public virtual CORBA::LocalObject {
 public:
  static Interceptor* _duplicate(Interceptor* p) { return CORBA::LocalObject::_duplicate_local(p); }
  static Interceptor* _narrow(CORBA::Object* p) { return _duplicate(dynamic_cast<Interceptor*>(p)); }
  static Interceptor* _nil() { return nullptr; }
  virtual char* name() = 0;
  // Called when the ORB is destroyed.
  virtual void destroy() {}
};

// PICurrent, resolve_initial_references("PICurrent"): the slots of the
// calling thread. A slot never set holds an empty any.
class Current : public virtual CORBA::Current {
 public:
  static Current* _duplicate(Current* p);
  static Current* _narrow(CORBA::Object* p);
  static Current* _nil() { return nullptr; }
  virtual CORBA::Any* get_slot(SlotId id) = 0;
  virtual void set_slot(SlotId id, const CORBA::Any& data) = 0;
};
typedef CORBA::_interface_var<Current> Current_var;

// What every interception point can read. An attribute that the point may
// not read raises BAD_INV_ORDER minor 14; arguments, result, exceptions,
// contexts and operation_context raise NO_RESOURCES when the call carries
// no type information (the stubs' calls).
class RequestInfo : public virtual CORBA::LocalObject {
 public:
  virtual CORBA::ULong request_id() = 0;
  virtual char* operation() = 0;
  virtual Dynamic::ParameterList* arguments() = 0;
  virtual Dynamic::ExceptionList* exceptions() = 0;
  virtual Dynamic::ContextList* contexts() = 0;
  virtual Dynamic::RequestContext* operation_context() = 0;
  virtual CORBA::Any* result() = 0;
  virtual CORBA::Boolean response_expected() = 0;
  virtual Messaging::SyncScope sync_scope() = 0;
  virtual ReplyStatus reply_status() = 0;
  virtual CORBA::Object* forward_reference() = 0;
  virtual CORBA::Any* get_slot(SlotId id) = 0;
  // The context of that id; BAD_PARAM minor 26 when there is none.
  virtual IOP::ServiceContext* get_request_service_context(IOP::ServiceId id) = 0;
  virtual IOP::ServiceContext* get_reply_service_context(IOP::ServiceId id) = 0;
};

class ClientRequestInfo : public virtual RequestInfo {
 public:
  virtual CORBA::Object* target() = 0;
  virtual CORBA::Object* effective_target() = 0;
  virtual IOP::TaggedProfile* effective_profile() = 0;
  virtual CORBA::Any* received_exception() = 0;
  virtual char* received_exception_id() = 0;
  virtual IOP::TaggedComponent* get_effective_component(IOP::ComponentId id) = 0;
  virtual IOP::TaggedComponentSeq* get_effective_components(IOP::ComponentId id) = 0;
  virtual CORBA::Policy* get_request_policy(CORBA::ULong type) = 0;
  // A context of the same id is replaced when `replace`, else BAD_INV_ORDER
  // minor 15.
  virtual void add_request_service_context(const IOP::ServiceContext& service_context,
                                           CORBA::Boolean replace) = 0;
};

class ServerRequestInfo : public virtual RequestInfo {
 public:
  virtual CORBA::Any* sending_exception() = 0;
  virtual CORBA::OctetSeq* object_id() = 0;
  virtual CORBA::OctetSeq* adapter_id() = 0;
  virtual char* target_most_derived_interface() = 0;
  virtual CORBA::Policy* get_server_policy(CORBA::ULong type) = 0;
  virtual void set_slot(SlotId id, const CORBA::Any& data) = 0;
  virtual CORBA::Boolean target_is_a(const char* id) = 0;
  virtual void add_reply_service_context(const IOP::ServiceContext& service_context,
                                         CORBA::Boolean replace) = 0;
};

// The client's interception points: send_request (or send_poll) starts a
// request, exactly one of receive_reply, receive_exception and
// receive_other ends it, for every interceptor whose starting point ran.
class ClientRequestInterceptor : public virtual Interceptor {
 public:
  static ClientRequestInterceptor* _duplicate(ClientRequestInterceptor* p) {
    return CORBA::LocalObject::_duplicate_local(p);
  }
  static ClientRequestInterceptor* _nil() { return nullptr; }
  virtual void send_request(ClientRequestInfo* ri) = 0;
  virtual void send_poll(ClientRequestInfo* ri) = 0;
  virtual void receive_reply(ClientRequestInfo* ri) = 0;
  virtual void receive_exception(ClientRequestInfo* ri) = 0;
  virtual void receive_other(ClientRequestInfo* ri) = 0;
};
typedef CORBA::_interface_var<ClientRequestInterceptor> ClientRequestInterceptor_var;

// The server's interception points: receive_request_service_contexts
// starts a request, receive_request follows once the servant is found,
// exactly one of send_reply, send_exception and send_other ends it.
class ServerRequestInterceptor : public virtual Interceptor {
 public:
  static ServerRequestInterceptor* _duplicate(ServerRequestInterceptor* p) {
    return CORBA::LocalObject::_duplicate_local(p);
  }
  static ServerRequestInterceptor* _nil() { return nullptr; }
  virtual void receive_request_service_contexts(ServerRequestInfo* ri) = 0;
  virtual void receive_request(ServerRequestInfo* ri) = 0;
  virtual void send_reply(ServerRequestInfo* ri) = 0;
  virtual void send_exception(ServerRequestInfo* ri) = 0;
  virtual void send_other(ServerRequestInfo* ri) = 0;
};
typedef CORBA::_interface_var<ServerRequestInterceptor> ServerRequestInterceptor_var;

class IORInfo : public virtual CORBA::LocalObject {
 public:
  virtual CORBA::Policy* get_effective_policy(CORBA::ULong type) = 0;
  virtual void add_ior_component(const IOP::TaggedComponent& a_component) = 0;
  virtual void add_ior_component_to_profile(const IOP::TaggedComponent& a_component,
                                            IOP::ProfileId profile_id) = 0;
};

// Called when a POA is created; the components it adds go into the
// profiles of that POA's references.
class IORInterceptor : public virtual Interceptor {
 public:
  static IORInterceptor* _duplicate(IORInterceptor* p) { return CORBA::LocalObject::_duplicate_local(p); }
  static IORInterceptor* _nil() { return nullptr; }
  virtual void establish_components(IORInfo* info) = 0;
};
typedef CORBA::_interface_var<IORInterceptor> IORInterceptor_var;

class ORBInitInfo : public virtual CORBA::LocalObject {
 public:
  typedef const char* ObjectId;
  class DuplicateName : public CORBA::UserException {
   public:
    static constexpr const char* _repository_id =
        "IDL:omg.org/PortableInterceptor/ORBInitInfo/DuplicateName:1.0";
    DuplicateName() : CORBA::UserException(_repository_id) {}
    explicit DuplicateName(const char* n) : CORBA::UserException(_repository_id), name(n) {}
    WZ_EXCEPTION_CLONE(DuplicateName)
    CORBA::String_var name;
  };
  class InvalidName : public CORBA::UserException {
   public:
    static constexpr const char* _repository_id =
        "IDL:omg.org/PortableInterceptor/ORBInitInfo/InvalidName:1.0";
    InvalidName() : CORBA::UserException(_repository_id) {}
    WZ_EXCEPTION_CLONE(InvalidName)
  };

  virtual CORBA::StringSeq* arguments() = 0;
  virtual char* orb_id() = 0;
  virtual void register_initial_reference(const char* id, CORBA::Object* obj) = 0;
  virtual CORBA::Object* resolve_initial_references(const char* id) = 0;
  virtual void add_client_request_interceptor(ClientRequestInterceptor* interceptor) = 0;
  virtual void add_server_request_interceptor(ServerRequestInterceptor* interceptor) = 0;
  virtual void add_ior_interceptor(IORInterceptor* interceptor) = 0;
  virtual SlotId allocate_slot_id() = 0;
};

class ORBInitializer : public virtual CORBA::LocalObject {
 public:
  static ORBInitializer* _duplicate(ORBInitializer* p) { return CORBA::LocalObject::_duplicate_local(p); }
  static ORBInitializer* _nil() { return nullptr; }
  virtual void pre_init(ORBInitInfo* info) = 0;
  virtual void post_init(ORBInitInfo* info) = 0;
};
typedef CORBA::_interface_var<ORBInitializer> ORBInitializer_var;

// Keeps a count of `init`; the next CORBA::ORB_init calls it. A nil
// initializer raises BAD_PARAM.
void register_orb_initializer(ORBInitializer* init);

}  // namespace PortableInterceptor

#endif  // ORBPOA_PORTABLE_INTERCEPTOR_H
