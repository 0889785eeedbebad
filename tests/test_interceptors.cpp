// Portable interceptors: an ORB initializer registers two client and two
// server request interceptors, which log every interception point they
// pass. A plan in PICurrent's slot travels to the server in a request
// service context and says which point raises what; the server answers
// with a reply service context. Every case lists the points both sides
// saw, in order, for calls to a server process and for collocated calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "PortableInterceptor.h"
#include "child_process.h"
#include "hostile_support.h"
#include "portableserver_servantlocator_impl.h"
#include "raw_cdr.h"
#include "requests_support.h"
#include "traced.h"

namespace {

namespace PI = PortableInterceptor;

// The three ids must stay distinct. kPlanContext takes the plan from c1 to s1, and kReplyContext
// brings "reply:" plus that plan back from s1 to c1. The lookups that must fail ask for
// kAbsentContext, so it must not be added to a request; the client's probe adds kAbsentContext + 1
// instead.
constexpr IOP::ServiceId kPlanContext = 0x5A5A0001;
constexpr IOP::ServiceId kReplyContext = 0x5A5A0002;
constexpr IOP::ServiceId kAbsentContext = 0x5A5A0003;

// What the interceptors and the initializer recorded.
struct Record {
  // Guards the other members. It is not recursive and log_point takes it, so code that holds it
  // must release it before it logs or makes a call that runs an interceptor.
  std::mutex m;
  // In a remote run the server lines are recorded in the child process, so this process gets them
  // through Target::take_log and not from its own record. In a collocated run both lists fill up
  // here.
  std::vector<std::string> client, server;
  std::string reply_context;  // the last reply context c1 read
  int pre_inits = 0, post_inits = 0;
  std::string init_facts;     // what the initializer found out
  // s1 raises this at its first point and lowers it at its ending point, or at once if its first
  // point raises. TargetServant::take_log waits for it to be zero.
  int server_busy = 0;        // requests between s1's first and last point
};
Record& record() {
  // Never deleted, so an interceptor that still runs while static objects are being destroyed
  // finds a live record and mutex.
  static Record* r = new Record;
  return *r;
}
// The member pointer picks the side, so the client and server tracers share one locked append.
void log_point(std::vector<std::string> Record::*side, const std::string& entry) {
  std::lock_guard<std::mutex> lock(record().m);
  (record().*side).push_back(entry);
}

// Set by Initializer::post_init, so it means something only once the ORB exists.
PI::SlotId plan_slot = 0;
// The object forwards go to, on either side (the server's B).
CORBA::Object_var forward_target;

std::string text_of(const CORBA::Any& any) {
  const char* text = nullptr;
  // An any that holds no string, such as a slot nobody has set, gives "". The text is copied into
  // the result because the extracted pointer still belongs to the any.
  return (any >>= text) && text ? text : "";
}
CORBA::Any any_of(const std::string& text) {
  CORBA::Any any;
  any <<= text.c_str();
  return any;
}
std::string bytes_text(const CORBA::OctetSeq& bytes) {
  // The length is passed because context data has no terminating zero; context_of writes just the
  // characters of its text.
  return std::string(reinterpret_cast<const char*>(bytes.get_buffer()), bytes.length());
}
IOP::ServiceContext context_of(IOP::ServiceId id, const std::string& text) {
  IOP::ServiceContext context;
  context.context_id = id;
  context.context_data.length(static_cast<CORBA::ULong>(text.size()));
  for (CORBA::ULong i = 0; i < text.size(); ++i) context.context_data[i] = text[i];
  return context;
}
// "IDL:omg.org/CORBA/NO_PERMISSION:1.0" -> "NO_PERMISSION".
std::string short_name(const std::string& id) {
  // The last colon is found first, then the last slash before it, which drops the version and the
  // scope: "IDL:Traced/Refused:1.0" gives "Refused". Without a slash, start is npos and start + 1
  // wraps to 0, so the text is taken from the beginning.
  const size_t end = id.rfind(':');
  const size_t start = id.rfind('/', end);
  return id.substr(start + 1, end - start - 1);
}
// "" when a system exception's any (from received_exception or
// sending_exception) has the type `id` names (with a null id: a standard
// exception's type), else what was wrong; other outcomes give "".
template <class F>
std::string any_mismatch(PI::ReplyStatus status, const char* id, F exception_any) {
  // exception_any is a callable so that the any is requested only for a system exception, and
  // inside the try, where a refusal becomes text in the log line instead of leaving the
  // interceptor.
  if (status != PI::SYSTEM_EXCEPTION) return "";
  try {
    CORBA::Any_var any = exception_any();
    CORBA::TypeCode_var type = any->type();
    const std::string seen = type->id();
    // rfind with position 0 can match only at the start, so this is a prefix test. It serves
    // callers that pass a null id because they do not know which system exception to expect.
    if (type->kind() == CORBA::tk_except &&
        (id ? seen == id : seen.rfind("IDL:omg.org/CORBA/", 0) == 0))
      return "";
    return std::string(" (an any of ") + type->id() + ")";
  } catch (const CORBA::Exception& e) {
    return std::string(" (no any: ") + e._name() + ")";
  }
}

const char* status_name(PI::ReplyStatus status) {
  // Indexed by the status value, so the order must follow the ReplyStatus constants 0 to 5.
  static const char* const names[] = {"SUCCESSFUL", "SYSTEM_EXCEPTION", "USER_EXCEPTION",
                                      "LOCATION_FORWARD", "TRANSPORT_RETRY", "UNKNOWN"};
  return status >= 0 && status <= 5 ? names[status] : "?";
}
// The minor code of the system exception `call` raises, or -1.
template <class E, class F>
long minor_of(F&& call) {
  // No exception and an exception of another type both give -1, so a probe line such as
  // "duplicate:-1" fails the comparison with the expected "duplicate:15".
  try {
    call();
  } catch (const E& e) {
    return static_cast<long>(e.minor());
  } catch (...) {
  }
  return -1;
}

// Raises what the plan says for `who` at `point`: "who:point:NO_PERMISSION"
// or "who:point:forward".
void act(const std::string& plan, const std::string& who, const std::string& point) {
  // For c2 at send_request the prefix is "c2:send_request:", so the plan
  // "c2:send_request:NO_PERMISSION" raises there and nowhere else. An empty plan, "probe" and
  // "hello" match no prefix and change nothing.
  const std::string prefix = who + ":" + point + ":";
  if (plan.compare(0, prefix.size(), prefix) != 0) return;
  if (plan.substr(prefix.size()) == "forward") throw PI::ForwardRequest(forward_target.in());
  throw CORBA::NO_PERMISSION(7, CORBA::COMPLETED_NO);
}

// take_log is itself a request that passes the interceptors. Leaving it out keeps the lists free
// of its points, and keeps s1 from counting it as busy, which would make take_log wait for itself.
bool logged(const char* operation) { return std::string(operation) != "take_log"; }

// Both client interceptors log, but only c1 deals with service contexts. The ORB calls c1 before
// c2 at the starting points and c2 before c1 at the ending points, which is the order the expected
// lists rely on.
class ClientTracer : public PI::ClientRequestInterceptor {
 public:
  explicit ClientTracer(const char* name) : name_(name) {}
  char* name() override { return CORBA::string_dup(name_.c_str()); }

  void send_request(PI::ClientRequestInfo* ri) override {
    CORBA::String_var op = ri->operation();
    if (!logged(op.in())) return;
    log("send_request");
    const std::string plan = plan_of(ri);
    if (name_ == "c1") {
      // Added even when the plan is empty, so that s1 finds a context on every logged call. The 0
      // forbids replacing, which is fine because a forwarded request starts again with contexts of
      // its own.
      ri->add_request_service_context(context_of(kPlanContext, plan), 0);
      if (plan == "probe") probe(ri);
    }
    // Comes last, so a point that raises has already been logged and, for c1, has its context
    // added.
    act(plan, name_, "send_request");
  }
  void send_poll(PI::ClientRequestInfo* ri) override {
    CORBA::String_var op = ri->operation();
    if (!logged(op.in())) return;
    log("send_poll");
    // No reply has been read at this point, so BAD_INV_ORDER is the right answer. If a status came
    // back, the extra line would break the list that the deferred test expects.
    try {
      ri->reply_status();
      log("reply_status-before-the-reply");
    } catch (const CORBA::BAD_INV_ORDER&) {
    }
  }
  void receive_reply(PI::ClientRequestInfo* ri) override {
    ending(ri, "receive_reply", "receive_reply");
  }
  void receive_exception(PI::ClientRequestInfo* ri) override {
    CORBA::String_var id = ri->received_exception_id();
    ending(ri, "receive_exception",
           "receive_exception:" + short_name(id.in()) + any_mismatch(ri->reply_status(), id.in(), [&] {
             return ri->received_exception();
           }));
  }
  void receive_other(PI::ClientRequestInfo* ri) override {
    // The status tells the two uses of this point apart: a forward logs LOCATION_FORWARD and a
    // one-way request logs SUCCESSFUL.
    ending(ri, "receive_other", std::string("receive_other:") + status_name(ri->reply_status()));
  }

 private:
  // The plan of the request's slot; a request the plan forwarded carries
  // none on.
  std::string plan_of(PI::ClientRequestInfo* ri) {
    // The caller's slot keeps its plan until the call returns. Without this test the retry at B
    // would read "c1:send_request:forward" again and be forwarded once more, without end. As c1
    // sends the result to the server, the interceptors there see an empty plan for the retry too.
    CORBA::Object_var target = ri->effective_target();
    if (forward_target.in() && target->_is_equivalent(forward_target.in())) return "";
    CORBA::Any_var slot = ri->get_slot(plan_slot);
    return text_of(slot.in());
  }
  void log(const std::string& what) { log_point(&Record::client, name_ + ":" + what); }
  void ending(PI::ClientRequestInfo* ri, const char* point, const std::string& what) {
    CORBA::String_var op = ri->operation();
    // Returning here also skips act, so a plan cannot disturb take_log.
    if (!logged(op.in())) return;
    log(what);
    if (name_ == "c1") {
      // A request that got no reply context, for instance one that c2 stopped in send_request, is
      // not an error here; reply_context then keeps its earlier value. The lock ends with the try
      // block, before act may throw.
      try {
        IOP::ServiceContext_var reply = ri->get_reply_service_context(kReplyContext);
        std::lock_guard<std::mutex> lock(record().m);
        record().reply_context = bytes_text(reply->context_data);
      } catch (const CORBA::BAD_PARAM&) {
      }
    }
    act(plan_of(ri), name_, point);
  }
  // The errors the standard gives at send_request.
  void probe(PI::ClientRequestInfo* ri) {
    // Nobody added this id to the request, so the lookup must raise BAD_PARAM, and the expected
    // line is "no-context:26".
    log("no-context:" + std::to_string(minor_of<CORBA::BAD_PARAM>(
                            [&] { IOP::ServiceContext_var c = ri->get_request_service_context(kAbsentContext); })));
    // Three adds under one id: the first succeeds, the second has replace 0 and must raise minor
    // 15, and the third has replace 1 and must win, so that reading it back gives "three".
    ri->add_request_service_context(context_of(kAbsentContext + 1, "one"), 0);
    log("duplicate:" + std::to_string(minor_of<CORBA::BAD_INV_ORDER>(
                           [&] { ri->add_request_service_context(context_of(kAbsentContext + 1, "two"), 0); })));
    ri->add_request_service_context(context_of(kAbsentContext + 1, "three"), 1);
    IOP::ServiceContext_var replaced = ri->get_request_service_context(kAbsentContext + 1);
    log("replaced:" + bytes_text(replaced->context_data));
    log("reply_status:" + std::to_string(minor_of<CORBA::BAD_INV_ORDER>([&] { ri->reply_status(); })));
    // Slot plan_slot + 100 was not allocated. The line is logged only if InvalidSlot is raised, so
    // a call that succeeds shows up as a missing entry.
    try {
      CORBA::Any_var none = ri->get_slot(plan_slot + 100);
    } catch (const PI::InvalidSlot&) {
      log("invalid-slot");
    }
    // Only the kind of exception counts here: NO_RESOURCES with whatever minor code logs
    // "arguments:1", anything else "arguments:0". If a list does come back it belongs to the
    // caller and is deleted.
    log(std::string("arguments:") + std::to_string(minor_of<CORBA::NO_RESOURCES>([&] {
          Dynamic::ParameterList* args = ri->arguments();
          delete args;
        }) >= 0));
  }

  std::string name_;
};

// s1 is registered first, so it is the first to see a request and the last to see its end. That is
// why it copies the plan into the slot, keeps the busy count and adds the reply context, while s2
// only logs and acts.
class ServerTracer : public PI::ServerRequestInterceptor {
 public:
  explicit ServerTracer(const char* name) : name_(name) {}
  char* name() override { return CORBA::string_dup(name_.c_str()); }

  void receive_request_service_contexts(PI::ServerRequestInfo* ri) override {
    CORBA::String_var op = ri->operation();
    if (!logged(op.in())) return;
    // s1's first point counts the request busy before it logs anything, so
    // that take_log never sees the first line without the rest; a raise
    // here ends the request without s1's ending point.
    const bool first = name_ == "s1";
    if (first) {
      std::lock_guard<std::mutex> lock(record().m);
      ++record().server_busy;
    }
    // The catch gives the count back and rethrows, so the ORB still sees what act raised. s2 needs
    // no such step: when s2 raises here, s1 has already passed this point, gets send_exception and
    // lowers the count there.
    try {
      log("rrsc");
      if (first) {
        std::string plan;
        // A request without the plan context, such as one whose client has no interceptors, counts
        // as having an empty plan.
        try {
          IOP::ServiceContext_var context = ri->get_request_service_context(kPlanContext);
          plan = bytes_text(context->context_data);
        } catch (const CORBA::BAD_PARAM&) {
        }
        // From here on both server interceptors read the plan from the slot and not from the
        // context. s2 depends on s1 having run first, and the servant reads the same value through
        // PICurrent in current_slot.
        ri->set_slot(plan_slot, any_of(plan));
        if (plan == "probe") probe_before_servant(ri);
      }
      act(plan_of(ri), name_, "rrsc");
    } catch (...) {
      if (first) {
        std::lock_guard<std::mutex> lock(record().m);
        --record().server_busy;
      }
      throw;
    }
  }
  void receive_request(PI::ServerRequestInfo* ri) override {
    CORBA::String_var op = ri->operation();
    if (!logged(op.in())) return;
    log("receive_request");
    // The questions about the target are put here because they cannot be answered earlier:
    // probe_before_servant shows object_id raising at the first point.
    if (name_ == "s1" && plan_of(ri) == "probe") {
      // object_id and adapter_id return sequences that the caller owns, so the unique_ptrs delete
      // them.
      std::unique_ptr<CORBA::OctetSeq> oid(ri->object_id());
      std::unique_ptr<CORBA::OctetSeq> adapter(ri->adapter_id());
      CORBA::String_var type = ri->target_most_derived_interface();
      // For object A this gives "object:A traced IDL:Traced/Target:1.0 is_a not": the object id,
      // the POA's name, the most derived type, then a type the target has and one it lacks.
      log("object:" + bytes_text(*oid) + " " + bytes_text(*adapter) + " " + type.in() +
          (ri->target_is_a(Traced::Target::_repository_id) ? " is_a" : " not") +
          (ri->target_is_a("IDL:Other:1.0") ? " is_a" : " not"));
    }
    act(plan_of(ri), name_, "receive_request");
  }
  void send_reply(PI::ServerRequestInfo* ri) override { ending(ri, "send_reply"); }
  void send_exception(PI::ServerRequestInfo* ri) override { ending(ri, "send_exception"); }
  void send_other(PI::ServerRequestInfo* ri) override { ending(ri, "send_other"); }

 private:
  std::string plan_of(PI::ServerRequestInfo* ri) {
    CORBA::Any_var slot = ri->get_slot(plan_slot);
    return text_of(slot.in());
  }
  void log(const std::string& what) { log_point(&Record::server, name_ + ":" + what); }
  void ending(PI::ServerRequestInfo* ri, const char* point) {
    CORBA::String_var op = ri->operation();
    if (!logged(op.in())) return;
    const std::string plan = plan_of(ri);
    // send_reply is logged bare. The other two get the status, as in
    // "send_exception:USER_EXCEPTION", and for a system exception also whatever any_mismatch finds
    // wrong with its any, which is nothing in a good run.
    log(std::string(point) +
        (std::string(point) == "send_reply" ? "" : std::string(":") + status_name(ri->reply_status())) +
        (std::string(point) == "send_exception"
             ? any_mismatch(ri->reply_status(), nullptr, [&] { return ri->sending_exception(); })
             : ""));
    // A destructor does this because act below may throw, and the count must drop on that path as
    // well. It runs after s1's line has been logged, so take_log cannot see a count of zero while
    // that line is still to come.
    struct Done {  // s1's ending point is the request's last
      bool last;
      ~Done() {
        if (!last) return;
        std::lock_guard<std::mutex> lock(record().m);
        --record().server_busy;
      }
    } done{name_ == "s1"};
    // Done on each of s1's endings, before act can raise. The plan "hello" gives "reply:hello".
    if (name_ == "s1") ri->add_reply_service_context(context_of(kReplyContext, "reply:" + plan), 1);
    act(plan, name_, point);
  }
  void probe_before_servant(PI::ServerRequestInfo* ri) {
    log("no-context:" + std::to_string(minor_of<CORBA::BAD_PARAM>(
                            [&] { IOP::ServiceContext_var c = ri->get_request_service_context(kAbsentContext); })));
    // This goes into the reply, while the lookup above searched the request, so the same id can
    // serve both. The first add succeeds and the second, with replace 0, must raise minor 15.
    ri->add_reply_service_context(context_of(kAbsentContext, "one"), 0);
    log("duplicate:" + std::to_string(minor_of<CORBA::BAD_INV_ORDER>(
                           [&] { ri->add_reply_service_context(context_of(kAbsentContext, "two"), 0); })));
    // The target is not known before receive_request, so the expected line is "object_id:14". The
    // unique_ptr takes the sequence should one be returned.
    log("object_id:" + std::to_string(minor_of<CORBA::BAD_INV_ORDER>([&] {
          std::unique_ptr<CORBA::OctetSeq> oid(ri->object_id());
        })));
  }

  std::string name_;
};

class Initializer : public PI::ORBInitializer {
 public:
  void pre_init(PI::ORBInitInfo* info) override {
    std::lock_guard<std::mutex> lock(record().m);
    ++record().pre_inits;
    CORBA::String_var id = info->orb_id();
    // Assigns, whereas post_init appends to it, so the facts depend on pre_init running first.
    record().init_facts = std::string("orb_id=") + id.in();
  }
  void post_init(PI::ORBInitInfo* info) override {
    {
      // The inner block releases the mutex before the ORB is called and before the second lock at
      // the end of this method, which would otherwise deadlock.
      std::lock_guard<std::mutex> lock(record().m);
      ++record().post_inits;
    }
    plan_slot = info->allocate_slot_id();
    // The order of registration fixes the order of the calls, and the expected lists assume c1
    // before c2 and s1 before s2.
    for (const char* name : {"c1", "c2"}) {
      PI::ClientRequestInterceptor_var tracer = new ClientTracer(name);
      info->add_client_request_interceptor(tracer.in());
    }
    for (const char* name : {"s1", "s2"}) {
      PI::ServerRequestInterceptor_var tracer = new ServerTracer(name);
      info->add_server_request_interceptor(tracer.in());
    }
    std::string facts;
    // A second interceptor named "c1" must be refused. The refusal adds " duplicate=c1" to the
    // facts; if it were accepted, that text would be missing.
    PI::ClientRequestInterceptor_var again = new ClientTracer("c1");
    try {
      info->add_client_request_interceptor(again.in());
    } catch (const PI::ORBInitInfo::DuplicateName& e) {
      facts += std::string(" duplicate=") + e.name.in();
    }
    try {
      CORBA::Object_var none = info->resolve_initial_references("NoSuchService");
    } catch (const PI::ORBInitInfo::InvalidName&) {
      facts += " invalid-name";
    }
    std::lock_guard<std::mutex> lock(record().m);
    record().init_facts += facts;
  }
};

// Registered before any ORB_init of the program.
const bool initializer_registered = [] {
  PI::ORBInitializer_var init = new Initializer;
  PI::register_orb_initializer(init.in());
  return true;
}();

CORBA::ORB* the_orb() {
  static int argc = 0;
  // ORB_init takes argc by reference, hence the static variable. The ORB is made on the first
  // call, which also runs the Initializer, and later calls return the same pointer.
  static CORBA::ORB* orb = CORBA::ORB_init(argc, nullptr);
  return orb;
}

PI::Current* pi_current() {
  // One object serves the whole process, but the slots it reads and writes are those of the
  // calling thread.
  static PI::Current* current = [] {
    reqtest::root_poa();  // the ORB
    CORBA::ORB* orb = the_orb();
    CORBA::Object_var obj = orb->resolve_initial_references("PICurrent");
    return PI::Current::_narrow(obj.in());
  }();
  return current;
}

class TargetServant : public POA_Traced::Target {
 public:
  CORBA::Long call(CORBA::Long how) override {
    // The argument picks the ending: 1 is a user exception, 2 a system exception, and other values
    // are returned as they are.
    if (how == 1) throw Traced::Refused(1);
    if (how == 2) throw CORBA::NO_IMPLEMENT(3, CORBA::COMPLETED_YES);
    return how;
  }
  void notify(CORBA::Long) override {}
  CORBA::LongLong wide(CORBA::LongLong n) override { return n; }
  char* current_slot() override {
    // Reads the slot that s1 filled from the request's context, so the answer shows whether the
    // interceptor's slot reaches the servant's thread.
    CORBA::Any_var slot = pi_current()->get_slot(plan_slot);
    return CORBA::string_dup(text_of(slot.in()).c_str());
  }
  char* take_log() override {
    // A one-way request may still be on its way: wait until the server's
    // interceptors saw something and none is in a request. Only a request
    // the client stopped leaves nothing to see; it waits out the full second
    // (a one-way call on a loaded machine can take longer than 200 ms to
    // reach its first point).
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(record().m);
        if (record().server_busy == 0 && (!record().server.empty() || i >= 100)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Copying and clearing under one lock means that a line added meanwhile is kept for the next
    // take and not lost.
    std::lock_guard<std::mutex> lock(record().m);
    std::string text;
    for (const std::string& line : record().server) text += line + "\n";
    record().server.clear();
    return CORBA::string_dup(text.c_str());
  }
};

// Refuses every request with a forward, which the client receives as
// UNKNOWN (a servant manager's ForwardRequest is a user exception).
class ForwardingLocator : public PortableServer_ServantLocator_impl {
 public:
  PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId&, PortableServer::POA*,
                                         const char*, PortableServer::ServantLocator::Cookie&,
                                         CORBA::Environment&) override {
    // Thrown before receive_request is reached: the expected server lines for C go from "s2:rrsc"
    // straight to "s2:send_exception".
    throw PortableServer::ForwardRequest(forward_target.in());
  }
  void postinvoke(const PortableServer::ObjectId&, PortableServer::POA*, const char*,
                  PortableServer::ServantLocator::Cookie, PortableServer::ServantBase*,
                  CORBA::Environment&) override {}
};

// The server's objects: A and B in the POA "traced", C in "located" (a
// locator that forwards); their stringified references.
struct Served {
  std::string a, b, c;
};
Served serve_objects() {
  // Built once per process. Every later call returns the same references, so tests in one process
  // share the POAs and servants.
  static Served served = [] {
    PortableServer::POA* root = reqtest::root_poa();
    CORBA::Environment env;
    PortableServer::POAManager_var manager = root->the_POAManager(env);
    // Both POAs below are made with this manager, so activating it lets requests through to both.
    manager->activate(env);
    PortableServer::POA_var traced =
        reqtest::make_poa(root, "traced", {{'a', PortableServer::USER_ID}}, manager.in());
    PortableServer::POA_var located = reqtest::make_poa(
        root, "located",
        {{'a', PortableServer::USER_ID}, {'r', PortableServer::NON_RETAIN},
         {'p', PortableServer::USE_SERVANT_MANAGER}},
        manager.in());
    // Static because the POAs are given plain pointers to these objects and use them for as long
    // as requests come in.
    static TargetServant a, b;
    static ForwardingLocator locator;
    traced->activate_object_with_id(reqtest::make_oid("A"), &a, env);
    traced->activate_object_with_id(reqtest::make_oid("B"), &b, env);
    located->set_servant_manager(&locator, env);
    CORBA::Object_var ra = traced->id_to_reference(reqtest::make_oid("A"), env);
    CORBA::Object_var rb = traced->id_to_reference(reqtest::make_oid("B"), env);
    // C has no active servant, so its reference is made from the id and an explicit type. The
    // locator comes into play when a request for it arrives.
    CORBA::Object_var rc =
        located->create_reference_with_id(reqtest::make_oid("C"), Traced::Target::_repository_id, env);
    // Duplicated because forward_target takes over one count while rb gives back its own. In a
    // server process this is what makes s1's forward lead to B.
    forward_target = CORBA::Object::_duplicate(rb.in());
    CORBA::ORB* orb = the_orb();
    CORBA::String_var sa = orb->object_to_string(ra.in());
    CORBA::String_var sb = orb->object_to_string(rb.in());
    CORBA::String_var sc = orb->object_to_string(rc.in());
    return Served{sa.in(), sb.in(), sc.in()};
  }();
  return served;
}

// The server process of the remote runs.
TEST(InterceptedServerChild, Serve) {
  // The same program is both client and server. In an ordinary run this test is skipped; Server
  // starts the program again with this test selected and the variable set.
  if (!std::getenv("INTERCEPTED_SERVER_CHILD"))
    GTEST_SKIP() << "runs only as the server process of the interceptor tests";
  const Served served = serve_objects();
  std::printf("IOR-A %s\nIOR-B %s\nIOR-C %s\n", served.a.c_str(), served.b.c_str(), served.c.c_str());
  // Output to a pipe is buffered, and this process now waits for its input to close. Without the
  // flush the parent could wait for the lines while this process waits for the parent.
  std::fflush(stdout);
  childtest::serve_until_input_closes();
}

// The objects the client calls, in this process or in a server process.
class Server {
 public:
  explicit Server(bool remote) {
    if (remote) {
      child_ = childtest::start_self("InterceptedServerChild.*", "INTERCEPTED_SERVER_CHILD");
      served_.a = childtest::line_after(child_.from_child, "IOR-A ");
      served_.b = childtest::line_after(child_.from_child, "IOR-B ");
      served_.c = childtest::line_after(child_.from_child, "IOR-C ");
    } else {
      served_ = serve_objects();
    }
    // Set anew for each Server, because B's reference differs between a child process and this
    // one, and a reference to an earlier child leads nowhere.
    forward_target = object("B");
  }
  ~Server() {
    // Only a remote Server started a child. Its exit is checked too, so a server that fails while
    // shutting down fails the test.
    if (child_.pid > 0) {
      EXPECT_TRUE(childtest::exited_ok(childtest::finish(child_)));
    }
  }
  bool ready() const { return !served_.a.empty() && !served_.c.empty(); }
  // A fresh reference (a forward redirects the reference it came on).
  Traced::Target_var target(const std::string& which) {
    CORBA::Object_var obj = object(which);
    return Traced::Target::_narrow(obj.in());
  }
  // The server's points since the last take, one per line.
  std::vector<std::string> take_log() {
    // Asks through an ordinary call on A, so it works the same in both kinds of run; logged()
    // keeps the call out of the lists.
    Traced::Target_var a = target("A");
    CORBA::String_var text = a->take_log();
    std::vector<std::string> lines;
    std::string all = text.in();
    // The servant ends each line with a newline, so "s1:rrsc\ns2:rrsc\n" gives two entries and an
    // empty text gives none.
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(all.substr(at, end - at));
    return lines;
  }

 private:
  CORBA::Object* object(const std::string& which) {
    CORBA::ORB* orb = the_orb();
    const std::string& ior = which == "A" ? served_.a : which == "B" ? served_.b : served_.c;
    // The caller owns the returned reference and must put it into a _var.
    return orb->string_to_object(ior.c_str());
  }

  childtest::Child child_;
  Served served_;
};

std::vector<std::string> take_client_log() {
  std::lock_guard<std::mutex> lock(record().m);
  std::vector<std::string> lines;
  // The swap empties the record in the same step that reads it, so each case starts with a clear
  // list.
  lines.swap(record().client);
  return lines;
}

// The call of one case and how it ended for the caller.
std::string run_call(Traced::Target* target, int how) {
  try {
    // A negative argument stands for the one-way notify, which has no result to report, so "ok"
    // only means that sending raised nothing.
    if (how < 0) {
      target->notify(1);
      return "ok";
    }
    target->call(how);
    return "ok";
  } catch (const Traced::Refused&) {
    return "Refused";
  } catch (const CORBA::SystemException& e) {
    return short_name(e._rep_id());
  }
}

using Lines = std::vector<std::string>;

// One row of the table: the plan goes into the caller's slot, the call is made on the target, and
// the outcome and both lists are compared exactly, order included.
struct Case {
  const char* what;
  const char* plan;
  const char* target;  // "A", or "C" (the forwarding locator's)
  int how;             // the call's argument; -1: the one-way notify
  const char* outcome;
  Lines client, server;
};

// The points of a request that ends with a normal reply on each side.
const Lines kClientNormal = {"c1:send_request", "c2:send_request", "c2:receive_reply",
                             "c1:receive_reply"};
// Takes the first list by value, so shared pieces such as kClientNormal are not changed.
Lines then(Lines first, const Lines& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<Case> cases() {
  const Lines server_normal = {"s1:rrsc", "s2:rrsc", "s1:receive_request", "s2:receive_request",
                               "s2:send_reply", "s1:send_reply"};
  const Lines client_start = {"c1:send_request", "c2:send_request"};
  const Lines server_start = {"s1:rrsc", "s2:rrsc", "s1:receive_request", "s2:receive_request"};
  // An interceptor that raises at a starting point gets no ending point, but those before it do:
  // when c2 raises in send_request, only c1 sees receive_exception. One that raises at an ending
  // point changes what the next one sees. A forward adds a whole second pass at B, so "client
  // receive_reply forwards" lists the server's normal points twice.
  return {
      {"normal reply", "", "A", 0, "ok", kClientNormal, server_normal},
      {"user exception from the servant", "", "A", 1, "Refused",
       then(client_start, {"c2:receive_exception:Refused", "c1:receive_exception:Refused"}),
       then(server_start,
            {"s2:send_exception:USER_EXCEPTION", "s1:send_exception:USER_EXCEPTION"})},
      {"system exception from the servant", "", "A", 2, "NO_IMPLEMENT",
       then(client_start, {"c2:receive_exception:NO_IMPLEMENT", "c1:receive_exception:NO_IMPLEMENT"}),
       then(server_start,
            {"s2:send_exception:SYSTEM_EXCEPTION", "s1:send_exception:SYSTEM_EXCEPTION"})},
      {"client send_request raises", "c2:send_request:NO_PERMISSION", "A", 0, "NO_PERMISSION",
       then(client_start, {"c1:receive_exception:NO_PERMISSION"}), {}},
      {"client receive_reply raises", "c2:receive_reply:NO_PERMISSION", "A", 0, "NO_PERMISSION",
       then(client_start, {"c2:receive_reply", "c1:receive_exception:NO_PERMISSION"}), server_normal},
      {"client receive_exception raises over a user exception", "c2:receive_exception:NO_PERMISSION",
       "A", 1, "NO_PERMISSION",
       then(client_start, {"c2:receive_exception:Refused", "c1:receive_exception:NO_PERMISSION"}),
       then(server_start,
            {"s2:send_exception:USER_EXCEPTION", "s1:send_exception:USER_EXCEPTION"})},
      {"server receive_request_service_contexts raises", "s2:rrsc:NO_PERMISSION", "A", 0,
       "NO_PERMISSION",
       then(client_start, {"c2:receive_exception:NO_PERMISSION", "c1:receive_exception:NO_PERMISSION"}),
       {"s1:rrsc", "s2:rrsc", "s1:send_exception:SYSTEM_EXCEPTION"}},
      {"server receive_request raises", "s1:receive_request:NO_PERMISSION", "A", 0, "NO_PERMISSION",
       then(client_start, {"c2:receive_exception:NO_PERMISSION", "c1:receive_exception:NO_PERMISSION"}),
       {"s1:rrsc", "s2:rrsc", "s1:receive_request", "s2:send_exception:SYSTEM_EXCEPTION",
        "s1:send_exception:SYSTEM_EXCEPTION"}},
      {"server send_reply raises", "s2:send_reply:NO_PERMISSION", "A", 0, "NO_PERMISSION",
       then(client_start, {"c2:receive_exception:NO_PERMISSION", "c1:receive_exception:NO_PERMISSION"}),
       then(server_start, {"s2:send_reply", "s1:send_exception:SYSTEM_EXCEPTION"})},
      {"server send_exception raises over a user exception", "s2:send_exception:NO_PERMISSION", "A", 1,
       "NO_PERMISSION",
       then(client_start, {"c2:receive_exception:NO_PERMISSION", "c1:receive_exception:NO_PERMISSION"}),
       then(server_start, {"s2:send_exception:USER_EXCEPTION", "s1:send_exception:SYSTEM_EXCEPTION"})},
      {"client send_request forwards", "c1:send_request:forward", "A", 0, "ok",
       then({"c1:send_request"}, kClientNormal), server_normal},
      {"client receive_reply forwards", "c2:receive_reply:forward", "A", 0, "ok",
       then(then(client_start, {"c2:receive_reply", "c1:receive_other:LOCATION_FORWARD"}),
            kClientNormal),
       then(server_normal, server_normal)},
      {"server receive_request forwards", "s1:receive_request:forward", "A", 0, "ok",
       then(then(client_start,
                 {"c2:receive_other:LOCATION_FORWARD", "c1:receive_other:LOCATION_FORWARD"}),
            kClientNormal),
       then({"s1:rrsc", "s2:rrsc", "s1:receive_request", "s2:send_other:LOCATION_FORWARD",
             "s1:send_other:LOCATION_FORWARD"},
            server_normal)},
      {"servant manager's ForwardRequest", "", "C", 0, "UNKNOWN",
       then(client_start, {"c2:receive_exception:UNKNOWN", "c1:receive_exception:UNKNOWN"}),
       {"s1:rrsc", "s2:rrsc", "s2:send_exception:SYSTEM_EXCEPTION",
        "s1:send_exception:SYSTEM_EXCEPTION"}},
      {"one-way request", "", "A", -1, "ok",
       then(client_start, {"c2:receive_other:SUCCESSFUL", "c1:receive_other:SUCCESSFUL"}),
       server_normal},
      {"errors of the information and the target's facts", "probe", "A", 0, "ok",
       {"c1:send_request", "c1:no-context:26", "c1:duplicate:15", "c1:replaced:three",
        "c1:reply_status:14", "c1:invalid-slot", "c1:arguments:1", "c2:send_request",
        "c2:receive_reply", "c1:receive_reply"},
       {"s1:rrsc", "s1:no-context:26", "s1:duplicate:15", "s1:object_id:14", "s2:rrsc",
        "s1:receive_request", "s1:object:A traced IDL:Traced/Target:1.0 is_a not",
        "s2:receive_request", "s2:send_reply", "s1:send_reply"}},
  };
}

// The parameter is true for a server in a child process and false for objects in this one. The
// expected lists are the same for both.
class Intercepted : public ::testing::TestWithParam<bool> {};

TEST_P(Intercepted, EveryCaseListsThePointsOfBothSidesInOrder) {
  Server server(GetParam());
  ASSERT_TRUE(server.ready());
  // Drops what earlier tests left behind. If the server has recorded nothing yet, this takes about
  // a second, since take_log waits before it accepts an empty log.
  server.take_log();
  take_client_log();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    pi_current()->set_slot(plan_slot, any_of(c.plan));
    Traced::Target_var target = server.target(c.target);
    EXPECT_EQ(run_call(target.in(), c.how), c.outcome);
    // Cleared straight after the call, so the plan cannot act on later requests from this thread.
    pi_current()->set_slot(plan_slot, any_of(""));
    EXPECT_EQ(take_client_log(), c.client);
    // For the one-way case the server may still be at work when notify returns; take_log waits for
    // it, so no delay is needed here.
    EXPECT_EQ(server.take_log(), c.server);
  }
}

TEST_P(Intercepted, ASlotTravelsInARequestContextAndAReplyContextComesBack) {
  Server server(GetParam());
  ASSERT_TRUE(server.ready());
  // "hello" matches no interceptor's prefix, so it travels through without making anything raise.
  pi_current()->set_slot(plan_slot, any_of("hello"));
  Traced::Target_var target = server.target("A");
  CORBA::String_var seen = target->current_slot();
  pi_current()->set_slot(plan_slot, any_of(""));
  // The server's PICurrent held what its interceptor put in the request's
  // slot from the context; its reply context came back to the client.
  EXPECT_STREQ(seen.in(), "hello");
  // Locked only after the call: the interceptors take the same mutex, and in the collocated run
  // they work in this process.
  std::lock_guard<std::mutex> lock(record().m);
  EXPECT_EQ(record().reply_context, "reply:hello");
}

// A deferred dynamic request: send_poll runs once, at the first poll of
// whichever kind, between the starting and the ending points.
TEST_P(Intercepted, ADeferredRequestIsPolledOnceBeforeItsReplyIsRead) {
  struct Collect {
    const char* what;
    void (*collect)(CORBA::Request_ptr req);
  };
  const Collect ways[] = {
      {"polled, then read",
       [](CORBA::Request_ptr req) {
         // Polls for about five seconds at most. The many polls, and the extra one after the reply
         // has arrived, must still give a single send_poll per interceptor.
         for (int i = 0; i < 5000 && !req->poll_response(); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         req->poll_response();
         req->get_response();
       }},
      {"read at once", [](CORBA::Request_ptr req) { req->get_response(); }},
      {"read as the ORB's next",
       [](CORBA::Request_ptr req) {
         // The ORB hands back the request that is ready. Only one is outstanding, so it must be
         // the very object that was sent.
         CORBA::Request_var next;
         the_orb()->get_next_response(next.out());
         EXPECT_EQ(next.in(), req);
       }},
  };
  Server server(GetParam());
  ASSERT_TRUE(server.ready());
  take_client_log();
  for (const Collect& way : ways) {
    SCOPED_TRACE(way.what);
    Traced::Target_var target = server.target("A");
    CORBA::Request_var req = target->_request("call");
    // A dynamic request knows nothing of the IDL, so the argument and the type of the result must
    // be described before it is sent.
    req->add_in_arg("how") <<= CORBA::Long(0);
    req->set_return_type(CORBA::_tc_long);
    req->send_deferred();
    way.collect(req.in());
    // Starts at -1, so an extraction that leaves it alone cannot pass for the expected 0.
    CORBA::Long result = -1;
    EXPECT_TRUE(req->return_value() >>= result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(take_client_log(), (Lines{"c1:send_request", "c2:send_request", "c1:send_poll",
                                        "c2:send_poll", "c2:receive_reply", "c1:receive_reply"}));
  }
}

// Runs each TEST_P above twice, with names ending in Remote and Collocated.
INSTANTIATE_TEST_SUITE_P(RemoteAndCollocated, Intercepted, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Remote" : "Collocated";
                         });

// All eight bytes differ, so a value read from the wrong place or in the wrong byte order cannot
// compare equal.
constexpr uint64_t kWide = 0x0102030405060708ull;

// A GIOP 1.minor request of "wide" (n = 0x0102030405060708) on A with the
// plan context `plan`, written by hand in little-endian order.
std::vector<uint8_t> wide_request(uint8_t minor, const std::vector<uint8_t>& key,
                                  const std::string& plan) {
  raw_cdr::Raw r;
  // The fixed start of a GIOP header: the magic, the version 1.minor, a flags octet of 1 for
  // little-endian, and message type 0, a Request.
  for (uint8_t b : {uint8_t('G'), uint8_t('I'), uint8_t('O'), uint8_t('P'), uint8_t(1), minor,
                    uint8_t(1), uint8_t(0)})
    r.octet(b);
  r.ulong(0);  // the size, filled in below
  auto contexts = [&] {
    // A list of one context: the count, the id, the length of the data, then its bytes.
    r.ulong(1).ulong(kPlanContext).ulong(static_cast<uint32_t>(plan.size()));
    for (char ch : plan) r.octet(static_cast<uint8_t>(ch));
  };
  auto key_octets = [&] {
    r.ulong(static_cast<uint32_t>(key.size()));
    for (uint8_t b : key) r.octet(b);
  };
  // GIOP 1.0 and 1.1 put the service contexts first in the request header; 1.2 puts them last,
  // after the operation.
  if (minor < 2) {
    contexts();
    r.ulong(1).octet(1);  // request id, response expected
    // GIOP 1.1 has three reserved octets here that 1.0 lacks.
    if (minor == 1) r.octet(0).octet(0).octet(0);
    key_octets();
    r.str("wide").ulong(0);  // operation, no principal
  } else {
    // In 1.2 the response flags 3 ask for a reply, three reserved octets follow, and the ushort 0
    // says that the target is given as an object key.
    r.ulong(1).octet(3).octet(0).octet(0).octet(0).ushort(0);
    key_octets();
    r.str("wide");
    contexts();
  }
  r.ulonglong(kWide);
  std::vector<uint8_t> bytes = r.bytes();
  // The size in the header does not count the 12 header bytes. It is written low byte first: 300,
  // which is 0x12C, becomes 2C 01 00 00.
  const uint32_t size = static_cast<uint32_t>(bytes.size() - 12);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(size >> (8 * i));
  return bytes;
}

// What a little-endian GIOP reply says: its status, the text of its reply
// context, and the long long its body starts with.
struct ReadReply {
  // No reply status has this value, so a message that is too short or is not a reply fails the
  // test's check for 0.
  uint32_t status = 99;
  std::string context;
  uint64_t result = 0;
};
ReadReply read_reply(const std::vector<uint8_t>& m) {
  ReadReply out;
  size_t at = 12;
  auto ulong = [&] {
    // Rounds up to the next multiple of four, counted from the start of the message: 13 becomes 16
    // and 16 stays.
    at = (at + 3) & ~size_t(3);
    uint32_t v = 0;
    // Past the end it yields 0 but still moves on, so a short message ends in wrong values and not
    // in a read outside the buffer. The top byte is widened first because shifting it as an int
    // could reach the sign bit.
    if (at + 4 <= m.size()) v = m[at] | m[at + 1] << 8 | m[at + 2] << 16 | uint32_t(m[at + 3]) << 24;
    at += 4;
    return v;
  };
  auto contexts = [&] {
    // The count comes from the message, so the loop also stops at the end of the bytes.
    for (uint32_t n = ulong(), i = 0; i < n && at < m.size(); ++i) {
      const uint32_t id = ulong(), len = ulong();
      if (id == kReplyContext && at + len <= m.size())
        out.context.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + len));
      at += len;
    }
  };
  // Octet 7 is the message type, and 1 is a Reply.
  if (m.size() < 12 || m[7] != 1) return out;
  // Before 1.2 the order is contexts, request id, status; in 1.2 it is request id, status,
  // contexts.
  if (m[5] < 2) {
    contexts();
    ulong();
    out.status = ulong();
  } else {
    ulong();
    out.status = ulong();
    contexts();
  }
  // The long long starts at a multiple of eight from the start of the message, so 60 becomes 64. A
  // server that let the longer header shift the body would give a wrong result here.
  at = (at + 7) & ~size_t(7);
  // The low half comes first in little-endian order. The two reads stand in separate statements
  // because the order of the calls matters.
  const uint64_t low = ulong();
  out.result = low | uint64_t(ulong()) << 32;
  return out;
}

// The reply context goes into the header of a reply in every GIOP version;
// the body keeps its alignment (in 1.0 and 1.1 it follows the header
// without padding, and "reply:abc" changes the header's length by four
// modulo eight, which would move the long long off its 8-byte place).
TEST(InterceptedWire, TheReplyContextGoesIntoTheHeaderOfEveryVersion) {
  serve_objects();
  CORBA::Object_var a = the_orb()->string_to_object(serve_objects().a.c_str());
  uint32_t key_length = 0;
  // The hand-written requests need the raw object key of A. It is copied into a vector and the
  // returned buffer is freed with CORBA_free.
  unsigned char* key = ORBCTL_object_key(a->get_ref(), &key_length);
  ASSERT_NE(key, nullptr);
  const std::vector<uint8_t> key_bytes(key, key + key_length);
  CORBA_free(key);
  // Each version gets a connection of its own, so a failure in one leaves no stray bytes for the
  // next.
  for (uint8_t minor : {0, 1, 2}) {
    SCOPED_TRACE("GIOP 1." + std::to_string(minor));
    const int fd = hostile::connect_to(ORBCTL_listen_port());
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> request = wide_request(minor, key_bytes, "abc");
    ASSERT_EQ(hostile::send_within(fd, request.data(), request.size(), 2000), request.size());
    const ReadReply reply = read_reply(hostile::read_message(fd, 5000));
    ::close(fd);
    // Status 0 is a normal reply. The three checks together cover the header, the added context
    // and the place of the body.
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.context, "reply:abc");
    EXPECT_EQ(reply.result, kWide);
  }
  // The raw requests passed s1 and s2 in this process, so their lines are removed before a later
  // test compares the list.
  std::lock_guard<std::mutex> lock(record().m);
  record().server.clear();
}

TEST(Initializer, RunsOnceBeforeRequestsAndItsRegistrationsAreChecked) {
  // Makes sure that the ORB exists, so the test also works when run alone. It comes before the
  // lock because pre_init and post_init take the same mutex.
  pi_current();
  std::lock_guard<std::mutex> lock(record().m);
  EXPECT_EQ(record().pre_inits, 1);
  EXPECT_EQ(record().post_inits, 1);
  // orb_init was given no ORB id, so nothing follows "orb_id=". The other two facts show that the
  // duplicate name and the unknown service were refused.
  EXPECT_EQ(record().init_facts, "orb_id= duplicate=c1 invalid-name");
  EXPECT_THROW(PI::register_orb_initializer(nullptr), CORBA::BAD_PARAM);
}

TEST(PICurrent, SlotsBelongToTheirThreadAndUnknownSlotsAreRefused) {
  pi_current()->set_slot(plan_slot, any_of("main"));
  std::string other;
  // Joined at once, so other is complete before it is read. The new thread has set nothing, so it
  // sees an empty slot although this thread holds "main".
  std::thread([&] {
    CORBA::Any_var slot = pi_current()->get_slot(plan_slot);
    other = text_of(slot.in());
  }).join();
  CORBA::Any_var mine = pi_current()->get_slot(plan_slot);
  EXPECT_EQ(text_of(mine.in()), "main");
  EXPECT_EQ(other, "");
  // The initializer allocated a single slot, so the next number is unknown to both get_slot and
  // set_slot.
  EXPECT_THROW(pi_current()->get_slot(plan_slot + 1), PI::InvalidSlot);
  EXPECT_THROW(pi_current()->set_slot(plan_slot + 1, any_of("x")), PI::InvalidSlot);
  // Later tests on this thread would otherwise send "main" as their plan.
  pi_current()->set_slot(plan_slot, any_of(""));
}

}  // namespace
