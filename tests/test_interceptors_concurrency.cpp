// Portable interceptors under concurrent requests: several threads call
// the same collocated object at once, each with a value of its own in its
// PICurrent slot. The client interceptor sends the slot in a request
// service context, the server interceptor puts the context into the
// request's slot (the servant's PICurrent) and answers with a reply
// context; each thread must get back its own value both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "PortableInterceptor.h"
#include "requests_support.h"
#include "traced.h"

namespace {

namespace PI = PortableInterceptor;

// Drives collocated calls from several threads and compares what each thread put in its slot with
// what the servant saw and what came back in the reply. A value goes from the calling thread's
// slot into a request context, from there into the server-side slot, through the servant, and back
// in a reply context that ends up in a thread-local string. The initializer has to be registered
// before the ORB is created, since its post_init allocates the shared slot id and installs both
// interceptors.
constexpr IOP::ServiceId kValueContext = 0x5A5A0011;
// Written in post_init during ORB_init; the test threads only read it, so it must be set before
// they start.
PI::SlotId slot = 0;
// Thread-local so that concurrent replies cannot overwrite each other; the check relies on
// receive_reply running on the calling thread.
thread_local std::string reply_seen;  // the reply context of the thread's last call

// An Any that holds no string gives "", so an unset slot shows up as a mismatch rather than a
// crash. The extracted pointer still belongs to the Any, hence the copy.
std::string text_of(const CORBA::Any& any) {
  const char* text = nullptr;
  return (any >>= text) && text ? text : "";
}
IOP::ServiceContext context_of(const std::string& text) {
  IOP::ServiceContext context;
  context.context_id = kValueContext;
  // The sequence must have its length before elements are assigned by index; no terminating null
  // is sent.
  context.context_data.length(static_cast<CORBA::ULong>(text.size()));
  for (CORBA::ULong i = 0; i < text.size(); ++i) context.context_data[i] = text[i];
  return context;
}
std::string text_of(const IOP::ServiceContext& context) {
  // The octets carry no terminator, so the length has to be passed explicitly.
  return std::string(reinterpret_cast<const char*>(context.context_data.get_buffer()),
                     context.context_data.length());
}

class Client : public PI::ClientRequestInterceptor {
 public:
  char* name() override { return CORBA::string_dup("client"); }
  void send_request(PI::ClientRequestInfo* ri) override {
    CORBA::Any_var value = ri->get_slot(slot);
    ri->add_request_service_context(context_of(text_of(value.in())), 0);
  }
  void send_poll(PI::ClientRequestInfo*) override {}
  void receive_reply(PI::ClientRequestInfo* ri) override {
    IOP::ServiceContext_var reply = ri->get_reply_service_context(kValueContext);
    reply_seen = text_of(reply.in());
  }
  void receive_exception(PI::ClientRequestInfo*) override {}
  void receive_other(PI::ClientRequestInfo*) override {}
};

class Server : public PI::ServerRequestInterceptor {
 public:
  char* name() override { return CORBA::string_dup("server"); }
  void receive_request_service_contexts(PI::ServerRequestInfo* ri) override {
    IOP::ServiceContext_var context = ri->get_request_service_context(kValueContext);
    CORBA::Any value;
    // The slot is filled at this early interception point so that the value is in place when
    // current_slot() runs.
    value <<= text_of(context.in()).c_str();
    ri->set_slot(slot, value);
  }
  void receive_request(PI::ServerRequestInfo*) override {}
  void send_reply(PI::ServerRequestInfo* ri) override {
    CORBA::Any_var value = ri->get_slot(slot);
    // The prefix tells a reply context from an echoed request: "thread 3 call 7" returns as
    // "reply:thread 3 call 7".
    ri->add_reply_service_context(context_of("reply:" + text_of(value.in())), 0);
  }
  void send_exception(PI::ServerRequestInfo*) override {}
  void send_other(PI::ServerRequestInfo*) override {}
};

class Initializer : public PI::ORBInitializer {
 public:
  void pre_init(PI::ORBInitInfo*) override {}
  void post_init(PI::ORBInitInfo* info) override {
    slot = info->allocate_slot_id();
    PI::ClientRequestInterceptor_var client = new Client;
    PI::ServerRequestInterceptor_var server = new Server;
    info->add_client_request_interceptor(client.in());
    info->add_server_request_interceptor(server.in());
  }
};

// Runs during static initialization, because an ORB only calls initializers registered before its
// ORB_init.
const bool registered = [] {
  PI::ORBInitializer_var init = new Initializer;
  PI::register_orb_initializer(init.in());
  return true;
}();

PI::Current* pi_current() {
  // The function-local static is initialized once even with concurrent callers, and the narrowed
  // reference is held for the rest of the process.
  static PI::Current* current = [] {
    reqtest::root_poa();
    static int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var obj = orb->resolve_initial_references("PICurrent");
    return PI::Current::_narrow(obj.in());
  }();
  return current;
}

class SlotServant : public POA_Traced::Target {
 public:
  CORBA::Long call(CORBA::Long how) override { return how; }
  void notify(CORBA::Long) override {}
  CORBA::LongLong wide(CORBA::LongLong n) override { return n; }
  char* current_slot() override {
    CORBA::Any_var value = pi_current()->get_slot(slot);
    return CORBA::string_dup(text_of(value.in()).c_str());
  }
  char* take_log() override { return CORBA::string_dup(""); }
};

TEST(InterceptorsConcurrency, EachThreadGetsItsOwnSlotBackBothWays) {
  PortableServer::POA* root = reqtest::root_poa();
  CORBA::Environment env;
  PortableServer::POAManager_var manager = root->the_POAManager(env);
  manager->activate(env);
  // Static, so the servant outlives the test body, which never deactivates it.
  static SlotServant servant;
  PortableServer::ObjectId_var id = root->activate_object(&servant, env);
  CORBA::Object_var obj = root->id_to_reference(id.in(), env);
  Traced::Target_var target = Traced::Target::_narrow(obj.in());
  // Forces ORB setup on the main thread, so slot is assigned before any worker reads it.
  pi_current();

  constexpr int kThreads = 8, kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique per thread and call, so a value leaked from another thread or left from an
        // earlier call is detected.
        const std::string mine = "thread " + std::to_string(t) + " call " + std::to_string(i);
        CORBA::Any value;
        value <<= mine.c_str();
        pi_current()->set_slot(slot, value);
        CORBA::String_var seen = target->current_slot();
        // A call counts once even if both directions fail, so wrong is at most 8 * 200 = 1600.
        if (mine != seen.in() || reply_seen != "reply:" + mine) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
