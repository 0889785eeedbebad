// The portable interceptors' registry: ORB initializers and the ORB_init
// step that calls them (pre_init, then post_init), ORBInitInfo, the
// interceptors they add, the slot ids, PICurrent (the calling thread's
// slots, the initial reference "PICurrent"), and what turns interception on
// once ORB_init has run the initializers: the client's points in the core
// and the server's request handler; ORB::destroy turns it off again and
// destroys and releases the interceptors. Its lock (registry_lock) is a leaf,
// taken alone; no application code runs under it.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "interceptor_registry.h"
#include "poainfo.h"

namespace PortableInterceptor {

ForwardRequest::ForwardRequest() : CORBA::UserException(_repository_id) {}
ForwardRequest::ForwardRequest(CORBA::Object* forward_to)
    : CORBA::UserException(_repository_id), forward(CORBA::Object::_duplicate(forward_to)) {}
ForwardRequest::ForwardRequest(const ForwardRequest& other)
    : CORBA::UserException(other), forward(CORBA::Object::_duplicate(other.forward.in())) {}
ForwardRequest& ForwardRequest::operator=(const ForwardRequest& other) {
  if (this != &other) {
    CORBA::UserException::operator=(other);
    forward = CORBA::Object::_duplicate(other.forward.in());
  }
  return *this;
}
ForwardRequest::~ForwardRequest() {}

}  // namespace PortableInterceptor

namespace orbpoa_interceptors {
namespace PI = PortableInterceptor;
namespace {



constexpr const char* kCurrentId = "IDL:omg.org/PortableInterceptor/Current:1.0";

struct Registry {
  std::mutex m;
  std::vector<PI::ORBInitializer*> initializers;  // one count each
  size_t initialized = 0;                         // the first ones ORB_init has called
  std::vector<PI::ClientRequestInterceptor*> client;
  std::vector<PI::ServerRequestInterceptor*> server;
  std::vector<PI::IORInterceptor*> ior;
  std::vector<std::string> names;      // every name given so far, with its kind first
  std::atomic<CORBA::ULong> slots{0};  // read by requests without the lock
  bool current_registered = false;
  bool destroyed = false;  // ORB::destroy has destroyed the interceptors
};
// Lives as long as the process, and takes no memory from the heap: a
// process without interceptors allocates nothing for them.
Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* r = new (storage) Registry;
  return *r;
}

// The name of an interceptor, for the check of duplicates ("" may repeat).
std::string name_of(PI::Interceptor* interceptor) {
  CORBA::String_var name = interceptor->name();
  return name.in() ? name.in() : "";
}

// The interceptor's name is asked before the lock is taken; the names
// already given are kept, so that no interceptor is called under it.
template <class T>
void add_interceptor(std::vector<T*>& list, char kind, T* interceptor) {
  if (!interceptor) throw CORBA::BAD_PARAM(kMinorNilInitializer, CORBA::COMPLETED_NO);
  const std::string name = name_of(interceptor);
  const std::string key = kind + name;
  std::lock_guard<std::mutex> lock(registry().m);
  std::vector<std::string>& names = registry().names;
  if (!name.empty() && std::find(names.begin(), names.end(), key) != names.end())
    throw PI::ORBInitInfo::DuplicateName(name.c_str());
  if (!name.empty()) names.push_back(key);
  list.push_back(T::_duplicate(interceptor));
}

// PICurrent's facade: a wrapper of the initial reference, its slots the
// calling thread's.
class CurrentImpl final : public PI::Current {
 public:
  CORBA::Any* get_slot(PI::SlotId id) override {
    check_slot(id);
    std::vector<CORBA::Any>& slots = thread_slots();
    return new CORBA::Any(slots[id]);
  }
  void set_slot(PI::SlotId id, const CORBA::Any& data) override {
    check_slot(id);
    thread_slots()[id] = data;
  }
  void* _cast(const char* intf) override {
    if (intf && std::strcmp(intf, kCurrentId) == 0) return static_cast<PI::Current*>(this);
    return CORBA::Object::_cast(intf);
  }
};

class ORBInitInfoImpl final : public PI::ORBInitInfo {
 public:
  ORBInitInfoImpl(CORBA::ORB* orb, int argc, char** argv, const char* orb_id)
      : orb_(orb), orb_id_(orb_id) {
    for (int i = 0; i < argc; ++i) args_.push_back(argv[i] ? argv[i] : "");
  }
  CORBA::StringSeq* arguments() override {
    CORBA::StringSeq* list = new CORBA::StringSeq;
    list->length(static_cast<CORBA::ULong>(args_.size()));
    for (CORBA::ULong i = 0; i < args_.size(); ++i) (*list)[i] = args_[i].c_str();
    return list;
  }
  char* orb_id() override { return CORBA::string_dup(orb_id_.c_str()); }
  void register_initial_reference(const char* id, CORBA::Object* obj) override {
    if (!id || !*id) throw InvalidName();
    if (CORBA::is_nil(obj)) throw CORBA::BAD_PARAM(24, CORBA::COMPLETED_NO);
    try {
      orb_->register_initial_reference(id, obj);
    } catch (const CORBA::BAD_PARAM&) {
      throw InvalidName();  // a name the ORB knows already
    }
  }
  CORBA::Object* resolve_initial_references(const char* id) override {
    try {
      return orb_->resolve_initial_references(id);
    } catch (const CORBA::ORB::InvalidName&) {
      throw InvalidName();
    }
  }
  void add_client_request_interceptor(PI::ClientRequestInterceptor* i) override {
    add_interceptor(registry().client, 'c', i);
  }
  void add_server_request_interceptor(PI::ServerRequestInterceptor* i) override {
    add_interceptor(registry().server, 's', i);
  }
  void add_ior_interceptor(PI::IORInterceptor* i) override { add_interceptor(registry().ior, 'i', i); }
  PI::SlotId allocate_slot_id() override { return registry().slots.fetch_add(1); }

 private:
  CORBA::ORB* orb_;
  std::string orb_id_;
  std::vector<std::string> args_;
};

// PICurrent as an initial reference, made once; true when this call made
// it.
bool register_current() {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.m);
    if (r.current_registered) return false;
    r.current_registered = true;
  }
  CORBA_Environment env{};
  CORBA_sequence_octet data{};
  static char marker[] = "PICurrent";
  data._length = data._maximum = sizeof marker - 1;
  data._buffer = reinterpret_cast<CORBA::Octet*>(marker);
  void* ref = WZ_create_transient_object_reference(&data, kCurrentId, "PICurrent", &env);
  if (!ref) return false;
  CORBA_Environment reg{};
  WZ_register_initial_reference("PICurrent", ref, &reg);
  CORBA_object_release(ref, &reg);
  return true;
}

// PICurrent is made when it is first asked for.
CORBA::Object* resolve_missing(CORBA::ORB* orb, const char* identifier) {
  if (std::strcmp(identifier, "PICurrent") != 0 || !register_current()) return nullptr;
  return orb->resolve_initial_references(identifier);
}

// Turns on what the registered interceptors need.
void start_interception() {
  Registry& r = registry();
  bool client, server;
  {
    std::lock_guard<std::mutex> lock(r.m);
    client = !r.client.empty();
    server = !r.server.empty();
  }
  if (!client && !server) return;
  WZ_set_request_interception(client ? client_points() : nullptr, 1);
  if (server && _call_cpp_ == &call_cpp_handler) _call_cpp_ = &call_cpp_handler_intercepted;
}

void orb_initialized(CORBA::ORB* orb, int argc, char** argv, const char* orb_id) {
  std::vector<PI::ORBInitializer*> todo;
  {
    std::lock_guard<std::mutex> lock(registry().m);
    Registry& r = registry();
    todo.assign(r.initializers.begin() + static_cast<long>(r.initialized), r.initializers.end());
    r.initialized = r.initializers.size();
  }
  if (!todo.empty()) {
    ORBInitInfoImpl info(orb, argc, argv, orb_id);
    for (PI::ORBInitializer* init : todo) init->pre_init(&info);
    for (PI::ORBInitializer* init : todo) init->post_init(&info);
  }
  start_interception();
}

template <class T>
void release_all(std::vector<T*>& list) {
  for (T* interceptor : list) CORBA::release(interceptor);
  list.clear();
}
void release_interceptors() {
  Registry& r = registry();
  release_all(r.client);
  release_all(r.server);
  release_all(r.ior);
}

// The ORB is gone: no new request is intercepted, every interceptor's
// destroy runs once, in the order they were added, and the registry's
// counts are given back. A request that destroys the ORB is still in its
// interceptors' points: they are then released when the process exits.
void orb_destroyed() {
  Registry& r = registry();
  std::vector<PI::Interceptor*> all;
  {
    std::lock_guard<std::mutex> lock(r.m);
    if (r.destroyed) return;
    r.destroyed = true;
    all.insert(all.end(), r.client.begin(), r.client.end());
    all.insert(all.end(), r.server.begin(), r.server.end());
    all.insert(all.end(), r.ior.begin(), r.ior.end());
  }
  if (all.empty()) return;
  WZ_set_request_interception(nullptr, 0);
  if (_call_cpp_ == &call_cpp_handler_intercepted) _call_cpp_ = &call_cpp_handler;
  for (PI::Interceptor* interceptor : all) {
    try {
      interceptor->destroy();
    } catch (...) {
      // What destroy raises does not stop the others'.
    }
  }
  if (in_intercepted_request())
    std::atexit(&release_interceptors);
  else
    release_interceptors();
}

const bool hooks_set = (CORBA::orb_initialized_hook = &orb_initialized,
                        CORBA::missing_initial_reference_hook = &resolve_missing,
                        CORBA::orb_destroyed_hook = &orb_destroyed, true);

}  // namespace

const std::vector<PI::ClientRequestInterceptor*>& client_interceptors() { return registry().client; }
const std::vector<PI::ServerRequestInterceptor*>& server_interceptors() { return registry().server; }
const std::vector<PI::IORInterceptor*>& ior_interceptors() { return registry().ior; }

CORBA::ULong slot_count() { return registry().slots.load(std::memory_order_relaxed); }

std::vector<CORBA::Any>& thread_slots() {
  thread_local std::vector<CORBA::Any> slots;
  const CORBA::ULong n = slot_count();
  if (slots.size() < n) slots.resize(n);
  return slots;
}

void require_point(bool allowed) {
  if (!allowed) throw CORBA::BAD_INV_ORDER(kMinorInvalidPoint, CORBA::COMPLETED_NO);
}

void check_slot(PI::SlotId id) {
  if (id >= slot_count()) throw PI::InvalidSlot();
}

IOP::ServiceContext* service_context(void* core_request, bool reply, IOP::ServiceId id) {
  unsigned char* data = nullptr;
  uint32_t length = 0;
  if (!WZ_req_lib_service_context(core_request, reply ? 1 : 0, id, &data, &length))
    throw CORBA::BAD_PARAM(kMinorNoContext, CORBA::COMPLETED_NO);
  IOP::ServiceContext* context = new IOP::ServiceContext;
  context->context_id = id;
  context->context_data.length(length);
  if (length) std::memcpy(context->context_data.get_buffer(), data, length);
  CORBA_free(data);
  return context;
}

void add_service_context(void* core_request, const IOP::ServiceContext& context, bool replace) {
  if (!WZ_req_lib_add_service_context(core_request, context.context_id,
                                      context.context_data.get_buffer(),
                                      context.context_data.length(), replace ? 1 : 0))
    throw CORBA::BAD_INV_ORDER(kMinorDuplicateContext, CORBA::COMPLETED_NO);
}

CORBA::Object* object_of(void* core_reference) {
  if (!core_reference) return CORBA::Object::_nil();
  CORBA_Environment env{};
  void* dup = CORBA_object_duplicate(core_reference, &env);
  return dup ? new CORBA::Object(dup) : CORBA::Object::_nil();
}

CORBA::Any* exception_any(const WZ_reply_outcome& outcome) {
  if (outcome.status != 2) throw CORBA::NO_RESOURCES(1, CORBA::COMPLETED_NO);
  std::unique_ptr<CORBA::SystemException> e(
      CORBA::StExcep::create(outcome.id, outcome.minor, outcome.completed));
  if (!e) throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_NO);
  std::unique_ptr<CORBA::Any> any(new CORBA::Any);
  *any <<= *e;
  return any.release();
}

}  // namespace orbpoa_interceptors

namespace PortableInterceptor {

void register_orb_initializer(ORBInitializer* init) {
  using namespace orbpoa_interceptors;
  if (!init) throw CORBA::BAD_PARAM(kMinorNilInitializer, CORBA::COMPLETED_NO);
  std::lock_guard<std::mutex> lock(registry().m);
  registry().initializers.push_back(ORBInitializer::_duplicate(init));
}

Current* Current::_duplicate(Current* p) {
  if (!p) return nullptr;
  return _narrow(p);
}

Current* Current::_narrow(CORBA::Object* p) {
  if (CORBA::is_nil(p) || !p->get_ref()) return nullptr;
  if (std::strcmp(static_cast<boa_obj_ref_type*>(p->get_ref())->intf_id,
                  orbpoa_interceptors::kCurrentId) != 0)
    return nullptr;
  CORBA_Environment env{};
  void* dup = CORBA_object_duplicate(p->get_ref(), &env);
  if (!dup) return nullptr;
  orbpoa_interceptors::CurrentImpl* current = new orbpoa_interceptors::CurrentImpl;
  current->set_ref(dup);
  return current;
}

}  // namespace PortableInterceptor
