// The client's interception points as the core calls them for every request
// made while client interceptors are registered: send_request in the order
// the interceptors were added, one ending point each (receive_reply,
// receive_exception, receive_other) in the reverse order for those whose
// send_request ran, an exception of a point becoming the request's outcome
// for the points after it. The request's slots are a copy of the thread's
// PICurrent when it starts. No locks: a request belongs to its thread.
#include <cstring>

#include "interceptor_registry.h"

namespace orbpoa_interceptors {
namespace {

namespace PI = PortableInterceptor;

enum class Point { send_request, send_poll, receive_reply, receive_exception, receive_other };

// One request's interception state, made by start and deleted by end.
struct ClientState {
  std::vector<CORBA::Any> slots;
  size_t started = 0;  // the interceptors whose send_request ran
  bool ended = false;
  bool polled = false;  // send_poll ran (once, at the first poll)
};

class ClientInfo final : public PI::ClientRequestInfo {
 public:
  ClientInfo(void* request, ClientState& state) : request_(request), state_(state) {
    WZ_req_lib_client_facts(request, &facts_);
    std::memset(&outcome_, 0, sizeof outcome_);
  }
  ~ClientInfo() override { release_forward(); }

  // The outcome the ending points see from now on.
  void set_outcome(const WZ_reply_outcome& outcome) {
    release_forward();
    outcome_ = outcome;
  }
  void set_outcome(const RaisedOutcome& raised) {
    WZ_reply_outcome o{};
    if (raised.forward) {
      o.status = 3;
      o.forward = raised.forward_to.in() ? raised.forward_to->get_ref() : nullptr;
      if (o.forward) {
        CORBA_Environment env{};
        o.forward = CORBA_object_duplicate(o.forward, &env);
      }
    } else {
      o.status = 2;
      std::strncpy(o.id, raised.id.c_str(), WZ_EXCEPTION_ID_MAX);
      o.minor = raised.minor;
      o.completed = raised.completed;
    }
    set_outcome(o);
  }
  const WZ_reply_outcome& outcome() const { return outcome_; }
  void at(Point point) { point_ = point; }

  CORBA::ULong request_id() override { return facts_.request_id; }
  char* operation() override { return CORBA::string_dup(facts_.operation); }
  Dynamic::ParameterList* arguments() override { throw no_type_information(); }
  Dynamic::ExceptionList* exceptions() override { throw no_type_information(); }
  Dynamic::ContextList* contexts() override { throw no_type_information(); }
  Dynamic::RequestContext* operation_context() override { throw no_type_information(); }
  CORBA::Any* result() override {
    require_point(point_ == Point::receive_reply);
    throw no_type_information();
  }
  CORBA::Boolean response_expected() override { return facts_.response_expected; }
  Messaging::SyncScope sync_scope() override {
    return facts_.response_expected ? Messaging::SYNC_WITH_TARGET : Messaging::SYNC_WITH_TRANSPORT;
  }
  PI::ReplyStatus reply_status() override {
    require_point(point_ != Point::send_request && point_ != Point::send_poll);
    switch (outcome_.status) {
      case 0: return PI::SUCCESSFUL;
      case 1: return PI::USER_EXCEPTION;
      case 2: return PI::SYSTEM_EXCEPTION;
      case 3: return PI::LOCATION_FORWARD;
      case 6: return PI::SUCCESSFUL;  // a one-way request, sent
      default: return PI::TRANSPORT_RETRY;
    }
  }
  CORBA::Object* forward_reference() override {
    require_point(point_ == Point::receive_other && outcome_.status == 3);
    return object_of(outcome_.forward);
  }
  CORBA::Any* get_slot(PI::SlotId id) override {
    check_slot(id);
    return id < state_.slots.size() ? new CORBA::Any(state_.slots[id]) : new CORBA::Any;
  }
  IOP::ServiceContext* get_request_service_context(IOP::ServiceId id) override {
    return service_context(request_, false, id);
  }
  IOP::ServiceContext* get_reply_service_context(IOP::ServiceId id) override {
    require_point(point_ != Point::send_request && point_ != Point::send_poll);
    return service_context(request_, true, id);
  }
  CORBA::Object* target() override { return object_of(facts_.target); }
  CORBA::Object* effective_target() override { return object_of(facts_.effective); }
  IOP::TaggedProfile* effective_profile() override {
    IOP::TaggedProfile* profile = new IOP::TaggedProfile;
    profile->tag = IOP::TAG_INTERNET_IOP;
    unsigned char* data = nullptr;
    uint32_t length = 0;
    if (WZ_reference_profile(facts_.effective, &data, &length)) {
      profile->profile_data.length(length);
      if (length) std::memcpy(profile->profile_data.get_buffer(), data, length);
      CORBA_free(data);
    }
    return profile;
  }
  CORBA::Any* received_exception() override {
    require_point(point_ == Point::receive_exception);
    return exception_any(outcome_);
  }
  char* received_exception_id() override {
    require_point(point_ == Point::receive_exception);
    const char* wire = outcome_.status == 2 ? CORBA::StExcep::wire_id(outcome_.id) : nullptr;
    return CORBA::string_dup(wire ? wire : outcome_.id);
  }
  IOP::TaggedComponent* get_effective_component(IOP::ComponentId) override {
    throw CORBA::BAD_PARAM(kMinorNoComponent, CORBA::COMPLETED_NO);
  }
  IOP::TaggedComponentSeq* get_effective_components(IOP::ComponentId) override {
    throw CORBA::BAD_PARAM(kMinorNoComponent, CORBA::COMPLETED_NO);
  }
  CORBA::Policy* get_request_policy(CORBA::ULong) override {
    throw CORBA::INV_POLICY(0, CORBA::COMPLETED_NO);
  }
  void add_request_service_context(const IOP::ServiceContext& context,
                                   CORBA::Boolean replace) override {
    require_point(point_ == Point::send_request);
    add_service_context(request_, context, replace != 0);
  }

 private:
  static CORBA::NO_RESOURCES no_type_information() {
    return CORBA::NO_RESOURCES(1, CORBA::COMPLETED_NO);
  }
  void release_forward() {
    if (outcome_.forward) {
      CORBA_Environment env{};
      CORBA_object_release(outcome_.forward, &env);
      outcome_.forward = nullptr;
    }
  }

  void* request_;
  ClientState& state_;
  WZ_client_request_facts facts_{};
  WZ_reply_outcome outcome_;
  Point point_ = Point::send_request;
};

// The ending point of the outcome the info holds, for one interceptor.
void end_point(PI::ClientRequestInterceptor* interceptor, ClientInfo& info) {
  switch (info.outcome().status) {
    case 0:
      info.at(Point::receive_reply);
      interceptor->receive_reply(&info);
      return;
    case 1:
    case 2:
      info.at(Point::receive_exception);
      interceptor->receive_exception(&info);
      return;
    default:
      info.at(Point::receive_other);
      interceptor->receive_other(&info);
  }
}

// The ending points of the interceptors whose send_request ran, last
// first. True when one of them changed the outcome: the core is told.
void run_ending_points(void* request, ClientState& state, ClientInfo& info, bool changed) {
  const auto& list = client_interceptors();
  state.ended = true;
  for (size_t i = state.started; i-- > 0;) {
    RaisedOutcome raised;
    if (!run_point([&] { end_point(list[i], info); }, &raised)) {
      info.set_outcome(raised);
      changed = true;
    }
  }
  if (!changed) return;
  const WZ_reply_outcome& o = info.outcome();
  if (o.status == 3 && o.forward)
    WZ_req_lib_client_answer(request, nullptr, 0, 0, o.forward);
  else
    WZ_req_lib_client_answer(request, o.status == 2 ? o.id : CORBA::StExcep::UNKNOWN::_repository_id,
                             o.minor, o.completed, nullptr);
}

void* start(void* request) {
  ClientState* state = new ClientState;
  state->slots = thread_slots();
  ClientInfo info(request, *state);
  const auto& list = client_interceptors();
  for (size_t i = 0; i < list.size(); ++i) {
    RaisedOutcome raised;
    if (!run_point([&] { list[i]->send_request(&info); }, &raised)) {
      info.set_outcome(raised);
      run_ending_points(request, *state, info, true);
      return state;
    }
    state->started = i + 1;
  }
  return state;
}

void finish(void* request, void* opaque) {
  ClientState* state = static_cast<ClientState*>(opaque);
  if (!state || state->ended) return;
  ClientInfo info(request, *state);
  WZ_reply_outcome outcome{};
  if (!WZ_req_lib_client_outcome(request, &outcome)) {
    outcome.status = 2;
    std::strncpy(outcome.id, CORBA::StExcep::MARSHAL::_repository_id, WZ_EXCEPTION_ID_MAX);
    outcome.completed = CORBA::COMPLETED_YES;
  }
  info.set_outcome(outcome);
  run_ending_points(request, *state, info, false);
}

// A request given back before its outcome came (its arguments could not
// be written): the ending points see MARSHAL.
void end(void* request, void* opaque) {
  ClientState* state = static_cast<ClientState*>(opaque);
  if (!state) return;
  if (!state->ended) {
    ClientInfo info(request, *state);
    WZ_reply_outcome outcome{};
    outcome.status = 2;
    std::strncpy(outcome.id, CORBA::StExcep::MARSHAL::_repository_id, WZ_EXCEPTION_ID_MAX);
    outcome.completed = CORBA::COMPLETED_NO;
    info.set_outcome(outcome);
    run_ending_points(request, *state, info, false);
  }
  delete state;
}

// The first poll of a deferred request before its outcome: send_poll of
// the interceptors whose send_request ran, in their order. What one
// raises is not the request's outcome (its reply is on its way) and is
// dropped.
void poll(void* request, void* opaque) {
  ClientState* state = static_cast<ClientState*>(opaque);
  if (!state || state->ended || state->polled) return;
  state->polled = true;
  ClientInfo info(request, *state);
  info.at(Point::send_poll);
  const auto& list = client_interceptors();
  for (size_t i = 0; i < state->started; ++i) {
    RaisedOutcome dropped;
    run_point([&] { list[i]->send_poll(&info); }, &dropped);
  }
}

const WZ_client_interception points = {&start, &finish, &end, &poll};

}  // namespace

const WZ_client_interception* client_points() { return &points; }

}  // namespace orbpoa_interceptors
