// The requests sent deferred and not yet answered, and the ORB operations
// over several requests: send_multiple_requests_oneway and _deferred,
// poll_next_response, get_next_response. Lock: the deferred list's, taken
// alone or under a request's _pending_lock; under it the list is read or changed and a request's count taken,
// nothing else (no request is sent or read, no request deleted).
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "orbcpp.h"

namespace CORBA {
namespace {

struct DeferredList {
  std::mutex m;
  std::vector<Request*> requests;  // no count of their own: a request leaves as it goes
};

DeferredList& deferred() {
  static DeferredList* const list = new DeferredList;
  return *list;
}

// Counts of the requests in the list (the caller releases them).
std::vector<Request*> outstanding() {
  DeferredList& d = deferred();
  std::lock_guard<std::mutex> lock(d.m);
  std::vector<Request*> held;
  held.reserve(d.requests.size());
  for (Request* r : d.requests)
    if (r->_add_unless_gone()) held.push_back(r);
  return held;
}

void release_all(std::vector<Request*>& held) {
  for (Request* r : held) CORBA::release(r);
  held.clear();
}

}  // namespace

void Request::_remember_deferred() {
  DeferredList& d = deferred();
  std::lock_guard<std::mutex> lock(d.m);
  d.requests.push_back(this);
}

bool Request::_forget_deferred() {
  if (_stage() != Stage::kDeferred) return false;  // only these are listed
  DeferredList& d = deferred();
  std::lock_guard<std::mutex> lock(d.m);
  for (size_t i = 0; i < d.requests.size(); ++i)
    if (d.requests[i] == this) {
      d.requests.erase(d.requests.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}

void ORB::send_multiple_requests_oneway(const RequestSeq& req) {
  for (ULong i = 0; i < req.length(); ++i)
    if (Request_ptr r = req[i].in()) r->send_oneway();
}

void ORB::send_multiple_requests_deferred(const RequestSeq& req) {
  for (ULong i = 0; i < req.length(); ++i)
    if (Request_ptr r = req[i].in()) r->send_deferred();
}

Boolean ORB::poll_next_response() {
  std::vector<Request*> held = outstanding();
  if (held.empty()) throw BAD_INV_ORDER(0, COMPLETED_NO);
  Boolean any = 0;
  for (Request* r : held)
    if (!any && r->_stage() == Request::Stage::kDeferred) any = r->poll_response();
  release_all(held);
  return any;
}

void ORB::get_next_response(Request_out req) {
  // The replies are read by the requests' callers: the outstanding ones are
  // looked at in turn, with a pause that grows to 2 ms while none has come
  // (with one outstanding, its reply is waited for).
  std::chrono::microseconds pause(20);
  for (;;) {
    std::vector<Request*> held = outstanding();
    if (held.empty()) throw BAD_INV_ORDER(0, COMPLETED_NO);
    Request* ready = nullptr;
    for (Request* r : held)
      if (!ready && r->_collect(held.size() == 1)) ready = Request::_duplicate(r);
    release_all(held);
    if (ready) {
      req = ready;
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

}  // namespace CORBA
