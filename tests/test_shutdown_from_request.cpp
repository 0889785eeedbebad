// ORB::shutdown(false) called by a servant inside a request: the request's
// reply still reaches its client, and the server's run() returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"
#include "everything.h"

namespace {

constexpr const char* kChildMarker = "SHUTDOWN_SERVER_CHILD";

// Stops the ORB from inside its one operation, and only then returns: the
// reply goes out after the shutdown has begun.
class StoppingServant : public POA_Every::Stranger {
 public:
  explicit StoppingServant(CORBA::ORB_ptr orb) : orb_(orb) {}
  void nothing() override {
    orb_->shutdown(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

 private:
  CORBA::ORB_ptr orb_;
};

// The server: prints "IOR <ior>", serves until run() returns and then
// prints "STOPPED run returned".
TEST(ShutdownServerChild, Serve) {
  if (!std::getenv(kChildMarker)) GTEST_SKIP() << "runs only as the server process";
  std::string opt = "-ORBListen", where = "127.0.0.1:0";
  char* argv[] = {opt.data(), where.data(), nullptr};
  int argc = 2;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  CORBA::Object_var root_obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
  StoppingServant servant(orb.in());
  CORBA::Object_var ref = root->servant_to_reference(&servant);
  CORBA::String_var ior = orb->object_to_string(ref);
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  std::printf("IOR %s\n", ior.in());
  std::fflush(stdout);
  orb->run();
  PortableServer::ObjectId_var id = root->servant_to_id(&servant);
  root->deactivate_object(id.in());
  orb->destroy();
  std::printf("STOPPED run returned\n");
  std::fflush(stdout);
}

TEST(ShutdownFromRequest, TheRequestGetsItsReplyAndRunReturns) {
  childtest::Child server = childtest::start_self("ShutdownServerChild.*", kChildMarker);
  ASSERT_GT(server.pid, 0);
  const std::string ior = childtest::line_after(server.from_child, "IOR ");
  ASSERT_FALSE(ior.empty()) << "the server did not start";
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
  CORBA::Object_var obj = orb->string_to_object(ior.c_str());
  Every::Stranger_var stranger = Every::Stranger::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(stranger.in()));
  try {
    stranger->nothing();
  } catch (const CORBA::Exception& e) {
    ADD_FAILURE() << "the call that shut the server down raised " << e._rep_id();
  }
  // run() returned with the server's input still open.
  EXPECT_EQ(childtest::line_after(server.from_child, "STOPPED "), "run returned");
  EXPECT_TRUE(childtest::exited_ok(childtest::finish(server)));
  orb->destroy();
}

}  // namespace
