// The server's interception points: the request handler that takes
// call_cpp_handler's place while server interceptors are registered.
// receive_request_service_contexts runs for each interceptor in the order
// they were added before the POA is looked for; receive_request, for those,
// once the servant is found (in the request's context, PICurrent holding
// the request's slots); then one ending point each, last first (send_reply,
// send_exception, send_other), an exception of a point becoming the reply
// for the points after it. The reply's added contexts go into its header
// when it is finished. No lock of its own; the servant's call takes
// dispatch's usual ones, none of them held while an interceptor runs.
#include <cstring>
#include <memory>

#include "currentinfo.h"
#include "interceptor_registry.h"
#include "poainfo.h"

namespace orbpoa_interceptors {
namespace {

namespace PI = PortableInterceptor;

enum class Point { receive_service_contexts, receive_request, send_reply, send_exception, send_other };

class ServerInfo final : public PI::ServerRequestInfo {
 public:
  ServerInfo(void* request_ref, void* request) : request_ref_(request_ref), request_(request) {
    record_ = WZ_server_request_record(request_ref);
    slots_.resize(slot_count());
    std::memset(&outcome_, 0, sizeof outcome_);
  }
  ~ServerInfo() override { release_forward(); }

  void at(Point point) { point_ = point; }
  std::vector<CORBA::Any>& slots() { return slots_; }
  const WZ_reply_outcome& outcome() const { return outcome_; }
  void read_outcome(bool dispatched) {
    release_forward();
    WZ_server_request_outcome(request_, &outcome_);
    // A one-way request has no reply: its operation ended when dispatch
    // came back.
    if (outcome_.status == 6 && dispatched) outcome_.status = 0;
  }
  void set_outcome(const RaisedOutcome& raised) {
    release_forward();
    std::memset(&outcome_, 0, sizeof outcome_);
    if (raised.forward) {
      outcome_.status = 3;
      CORBA_Environment env{};
      void* to = raised.forward_to.in() ? raised.forward_to->get_ref() : nullptr;
      outcome_.forward = to ? CORBA_object_duplicate(to, &env) : nullptr;
    } else {
      outcome_.status = 2;
      std::strncpy(outcome_.id, raised.id.c_str(), WZ_EXCEPTION_ID_MAX);
      outcome_.minor = raised.minor;
      outcome_.completed = raised.completed;
    }
  }
  // The servant is found: what the later points read of it.
  void locate(PortableServer::ServantBase* servant) {
    servant_ = servant;
    CurrentInfo::Context context = CurrentInfo::thread_context();
    if (context.objectId_ptr) {
      const PortableServer::ObjectId& oid = *context.objectId_ptr;
      object_id_.length(oid.length());
      for (CORBA::ULong i = 0; i < oid.length(); ++i) object_id_[i] = oid[i];
    }
    std::string names;
    for (POAInfo* poa = context.poa_record; poa && poa->parent; poa = poa->parent)
      names = std::string(poa->adapter_name ? poa->adapter_name : "") + (names.empty() ? "" : "/") + names;
    adapter_id_.length(static_cast<CORBA::ULong>(names.size()));
    for (CORBA::ULong i = 0; i < names.size(); ++i) adapter_id_[i] = static_cast<CORBA::Octet>(names[i]);
    if (context.objectId_ptr && context.poa_ptr) {
      try {
        // The servant base hands out its own string, not a copy.
        CORBA::Environment ev;
        const char* id = servant->_primary_interface(*context.objectId_ptr, context.poa_ptr, ev);
        most_derived_ = id ? id : "";
      } catch (...) {
      }
    }
    located_ = true;
  }
  void servant_gone() { servant_ = nullptr; }

  CORBA::ULong request_id() override { return WZ_server_request_id(request_); }
  char* operation() override {
    return CORBA::string_dup(record_ && record_->operation ? record_->operation : "");
  }
  Dynamic::ParameterList* arguments() override { throw no_type_information(); }
  Dynamic::ExceptionList* exceptions() override { throw no_type_information(); }
  Dynamic::ContextList* contexts() override { throw no_type_information(); }
  Dynamic::RequestContext* operation_context() override { throw no_type_information(); }
  CORBA::Any* result() override {
    require_point(point_ == Point::send_reply);
    throw no_type_information();
  }
  CORBA::Boolean response_expected() override { return record_ && record_->response_expected; }
  Messaging::SyncScope sync_scope() override {
    return response_expected() ? Messaging::SYNC_WITH_TARGET : Messaging::SYNC_WITH_TRANSPORT;
  }
  PI::ReplyStatus reply_status() override {
    require_point(ending());
    switch (outcome_.status) {
      case 0: return PI::SUCCESSFUL;
      case 1: return PI::USER_EXCEPTION;
      case 2: return PI::SYSTEM_EXCEPTION;
      case 3: return PI::LOCATION_FORWARD;
      default: return PI::UNKNOWN;
    }
  }
  CORBA::Object* forward_reference() override {
    require_point(point_ == Point::send_other && outcome_.status == 3);
    return object_of(outcome_.forward);
  }
  CORBA::Any* get_slot(PI::SlotId id) override {
    check_slot(id);
    return new CORBA::Any(slots_[id]);
  }
  void set_slot(PI::SlotId id, const CORBA::Any& data) override {
    check_slot(id);
    slots_[id] = data;
  }
  IOP::ServiceContext* get_request_service_context(IOP::ServiceId id) override {
    return service_context(request_, false, id);
  }
  IOP::ServiceContext* get_reply_service_context(IOP::ServiceId id) override {
    for (const IOP::ServiceContext& context : reply_contexts_)
      if (context.context_id == id) return new IOP::ServiceContext(context);
    throw CORBA::BAD_PARAM(kMinorNoContext, CORBA::COMPLETED_NO);
  }
  CORBA::Any* sending_exception() override {
    require_point(point_ == Point::send_exception);
    return exception_any(outcome_);
  }
  CORBA::OctetSeq* object_id() override {
    require_point(located_);
    return new CORBA::OctetSeq(object_id_);
  }
  CORBA::OctetSeq* adapter_id() override {
    require_point(located_);
    return new CORBA::OctetSeq(adapter_id_);
  }
  char* target_most_derived_interface() override {
    require_point(located_);
    return CORBA::string_dup(most_derived_.c_str());
  }
  CORBA::Policy* get_server_policy(CORBA::ULong) override {
    throw CORBA::INV_POLICY(0, CORBA::COMPLETED_NO);
  }
  // The servant answers while the request runs in it; afterwards the type
  // it named as its own does.
  CORBA::Boolean target_is_a(const char* id) override {
    require_point(located_);
    if (servant_) {
      CORBA::Environment ev;
      return servant_->_is_a(id, ev);
    }
    return id && (most_derived_ == id || std::strcmp(id, "IDL:omg.org/CORBA/Object:1.0") == 0);
  }
  void add_reply_service_context(const IOP::ServiceContext& context,
                                 CORBA::Boolean replace) override {
    for (IOP::ServiceContext& there : reply_contexts_) {
      if (there.context_id != context.context_id) continue;
      if (!replace) throw CORBA::BAD_INV_ORDER(kMinorDuplicateContext, CORBA::COMPLETED_NO);
      there = context;
      return;
    }
    reply_contexts_.push_back(context);
  }
  // Sends the reply with the contexts added.
  void finish_reply() {
    std::vector<WZ_service_context> list;
    for (const IOP::ServiceContext& context : reply_contexts_)
      list.push_back({context.context_id, context.context_data.get_buffer(),
                      context.context_data.length()});
    WZ_server_request_finish_reply(request_, list.data(), static_cast<uint32_t>(list.size()));
  }

 private:
  static CORBA::NO_RESOURCES no_type_information() {
    return CORBA::NO_RESOURCES(1, CORBA::COMPLETED_NO);
  }
  bool ending() const {
    return point_ == Point::send_reply || point_ == Point::send_exception || point_ == Point::send_other;
  }
  void release_forward() {
    if (outcome_.forward) {
      CORBA_Environment env{};
      CORBA_object_release(outcome_.forward, &env);
      outcome_.forward = nullptr;
    }
  }

  void* request_ref_;
  void* request_;
  ref_id_type1* record_ = nullptr;
  std::vector<CORBA::Any> slots_;
  WZ_reply_outcome outcome_;
  Point point_ = Point::receive_service_contexts;
  bool located_ = false;
  PortableServer::ServantBase* servant_ = nullptr;
  CORBA::OctetSeq object_id_;
  CORBA::OctetSeq adapter_id_;
  std::string most_derived_;
  std::vector<IOP::ServiceContext> reply_contexts_;
};

// Runs receive_request for the interceptors whose first point ran, once
// the servant is found. A forward it raises leaves dispatch as a plain
// exception: the watch keeps the forward for the reply.
class ReceiveRequestWatch final : public ServantLocatedWatch {
 public:
  ReceiveRequestWatch(ServerInfo& info, size_t started) : info_(info), started_(started) {}
  void located(PortableServer::ServantBase* servant) override {
    info_.locate(servant);
    info_.at(Point::receive_request);
    const auto& list = server_interceptors();
    for (size_t i = 0; i < started_; ++i) {
      try {
        list[i]->receive_request(&info_);
      } catch (const PI::ForwardRequest& f) {
        forward_.forward = true;
        forward_.forward_to = CORBA::Object::_duplicate(f.forward.in());
        throw;
      }
    }
  }
  const RaisedOutcome* forward() const { return forward_.forward ? &forward_ : nullptr; }

 private:
  ServerInfo& info_;
  size_t started_;
  RaisedOutcome forward_;
};

// Answers the request with what a point raised (one-way requests get no
// answer).
void answer(void* request_ref, void* request, const RaisedOutcome& raised) {
  if (!raised.forward) {
    std::unique_ptr<CORBA::SystemException> e(
        CORBA::StExcep::create(raised.id.c_str(), raised.minor, raised.completed));
    if (e) answer_system_exception(request_ref, *e);
    return;
  }
  if (!WZ_req_lib_UNO_IIOP_encode_reply_header(request, 3)) return;
  CDR* cdr = nullptr;
  void* to = raised.forward_to.in() ? raised.forward_to->get_ref() : nullptr;
  if (WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) && cdr) {
    cdr->action = CDR_ENCODE;
    WZ_cdr_object(cdr, &to);
  }
}

void ending_point(PI::ServerRequestInterceptor* interceptor, ServerInfo& info) {
  switch (info.outcome().status) {
    case 0:
      info.at(Point::send_reply);
      interceptor->send_reply(&info);
      return;
    case 1:
    case 2:
      info.at(Point::send_exception);
      interceptor->send_exception(&info);
      return;
    default:
      info.at(Point::send_other);
      interceptor->send_other(&info);
  }
}

}  // namespace

namespace {
thread_local int serving = 0;  // intercepted requests running on this thread
struct Serving {
  Serving() { ++serving; }
  ~Serving() { --serving; }
};
}  // namespace

bool in_intercepted_request() { return serving > 0; }

extern "C" void call_cpp_handler_intercepted(void* target, void* request_ref, CORBA_Environment* env) {
  Serving serving_here;
  if (env) env->_major = 0;
  CORBA_Environment local{};
  void* request = server_CORBA_ServerRequest_request(request_ref, &local);
  ServerInfo info(request_ref, request);
  const auto& list = server_interceptors();
  size_t started = 0;
  RaisedOutcome raised;
  bool refused = false;
  for (; started < list.size(); ++started) {
    if (!run_point([&] { list[started]->receive_request_service_contexts(&info); }, &raised)) {
      refused = true;
      break;
    }
  }
  if (refused) {
    answer(request_ref, request, raised);
    info.set_outcome(raised);
  } else {
    // The request's slots are the thread's PICurrent while it runs, and
    // what it left there is what the ending points read.
    std::vector<CORBA::Any>& current = thread_slots();
    std::vector<CORBA::Any> outer = current;
    current = info.slots();
    ReceiveRequestWatch watch(info, started);
    serve_watched_message(target, request_ref, watch);
    info.servant_gone();
    if (const RaisedOutcome* forward = watch.forward()) answer(request_ref, request, *forward);
    info.slots() = thread_slots();
    thread_slots() = std::move(outer);
    info.read_outcome(true);
    if (const RaisedOutcome* forward = watch.forward()) info.set_outcome(*forward);
  }
  for (size_t i = started; i-- > 0;) {
    RaisedOutcome changed;
    if (!run_point([&] { ending_point(list[i], info); }, &changed)) {
      answer(request_ref, request, changed);
      info.set_outcome(changed);
    }
  }
  info.finish_reply();
}

}  // namespace orbpoa_interceptors
