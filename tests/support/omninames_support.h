// A naming server for the tests: omniNames on a free loopback port with a
// fresh scratch data directory, stopped (and its directory removed) when
// the object goes.
#ifndef ORBPOA_TESTS_OMNINAMES_SUPPORT_H
#define ORBPOA_TESTS_OMNINAMES_SUPPORT_H

#include <sys/types.h>

#include <string>

namespace naming_test {

class NamingServer {
 public:
  // Starts omniNames; running() tells whether it answers.
  NamingServer();
  ~NamingServer();
  NamingServer(const NamingServer&) = delete;
  NamingServer& operator=(const NamingServer&) = delete;

  bool running() const { return pid_ > 0; }
  unsigned port() const { return port_; }
  // "corbaloc::127.0.0.1:<port>/NameService"
  std::string corbaloc() const;
  // "127.0.0.1:<port>"
  std::string address() const;
  // What it wrote (for failure messages).
  std::string output() const;

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string dir_;
};

// A loopback port that was free a moment ago.
unsigned free_port();

}  // namespace naming_test

#include <gtest/gtest.h>

#include "orbcpp.h"

namespace naming_test {

// A test suite with one naming server for all its tests and the ORB.
class NamingServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new NamingServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override;
  void TearDown() override { CORBA::release(orb_); }

  static NamingServer* server_;
  CORBA::ORB* orb_ = nullptr;
};

}  // namespace naming_test

#endif
