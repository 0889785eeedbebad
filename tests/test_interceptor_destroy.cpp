// ORB::destroy and the registered interceptors: each one's destroy runs
// once, in the order they were added (one that raises does not stop the
// others), and the ORB gives back its counts then, so that an interceptor
// nobody else holds is deleted while one the application still holds
// lives on. Each case is its own process (its own ORB).
#include <gtest/gtest.h>
#include <string>

#include "PortableInterceptor.h"

namespace PI = PortableInterceptor;

namespace {

std::string events;  // "d<name>" for destroy, "~<name>" when deleted

template <class Base>
class Counted : public Base {
 public:
  Counted(const char* name, bool raise) : name_(name), raise_(raise) {}
  ~Counted() override { events += "~" + name_ + " "; }
  char* name() override { return CORBA::string_dup(name_.c_str()); }
  void destroy() override {
    events += "d" + name_ + " ";
    if (raise_) throw CORBA::INTERNAL(1, CORBA::COMPLETED_NO);
  }

 private:
  std::string name_;
  bool raise_;
};

class Client : public Counted<PI::ClientRequestInterceptor> {
 public:
  using Counted::Counted;
  void send_request(PI::ClientRequestInfo*) override {}
  void send_poll(PI::ClientRequestInfo*) override {}
  void receive_reply(PI::ClientRequestInfo*) override {}
  void receive_exception(PI::ClientRequestInfo*) override {}
  void receive_other(PI::ClientRequestInfo*) override {}
};

class Server : public Counted<PI::ServerRequestInterceptor> {
 public:
  using Counted::Counted;
  void receive_request_service_contexts(PI::ServerRequestInfo*) override {}
  void receive_request(PI::ServerRequestInfo*) override {}
  void send_reply(PI::ServerRequestInfo*) override {}
  void send_exception(PI::ServerRequestInfo*) override {}
  void send_other(PI::ServerRequestInfo*) override {}
};

class Ior : public Counted<PI::IORInterceptor> {
 public:
  using Counted::Counted;
  void establish_components(PI::IORInfo*) override {}
};

PI::ClientRequestInterceptor_var held;  // the one the application keeps

class Initializer : public PI::ORBInitializer {
 public:
  void pre_init(PI::ORBInitInfo*) override {}
  void post_init(PI::ORBInitInfo* info) override {
    held = new Client("c1", false);
    info->add_client_request_interceptor(held.in());
    PI::ClientRequestInterceptor_var c2 = new Client("c2", false);
    info->add_client_request_interceptor(c2.in());
    PI::ServerRequestInterceptor_var s1 = new Server("s1", true);
    info->add_server_request_interceptor(s1.in());
    PI::IORInterceptor_var i1 = new Ior("i1", false);
    info->add_ior_interceptor(i1.in());
  }
};

TEST(InterceptorDestroy, OrbDestroyDestroysEachOnceAndGivesBackItsCounts) {
  PI::ORBInitializer_var init = new Initializer;
  PI::register_orb_initializer(init.in());
  static int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
  EXPECT_EQ(events, "");

  orb->destroy();
  EXPECT_EQ(events, "dc1 dc2 ds1 di1 ~c2 ~s1 ~i1 ") << "c1 is still held by the test";
  orb->destroy();
  held = PI::ClientRequestInterceptor::_nil();
  EXPECT_EQ(events, "dc1 dc2 ds1 di1 ~c2 ~s1 ~i1 ~c1 ");
}

}  // namespace
