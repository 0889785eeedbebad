// Against a real naming server (omniNames on a free port): its well-known
// key reached through corbaloc, -ORBInitRef and corbaname, and its answer
// for a name that is not bound.
#include <gtest/gtest.h>

#include <string>

#include "omninames_support.h"
#include "orbcpp.h"

namespace {

const char kContextExt[] = "IDL:omg.org/CosNaming/NamingContextExt:1.0";

using OmniNames = naming_test::NamingServerTest;

TEST_F(OmniNames, TheRootContextIsReachedByEveryRoute) {
  CORBA::Environment env;
  std::string init = "NameService=" + server_->corbaloc();
  std::string opt = "-ORBInitRef";
  char arg0[] = "test";
  char* argv[] = {arg0, &opt[0], &init[0], nullptr};
  int argc = 3;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, nullptr, env);
  ASSERT_EQ(argc, 1);

  const std::string routes[] = {
      server_->corbaloc(),
      "corbaloc:iiop:1.2@" + server_->address() + "/NameService",
      "corbaname::" + server_->address(),
      "corbaname:rir:",
      "corbaloc:rir:/NameService",
  };
  for (const std::string& url : routes) {
    SCOPED_TRACE(url);
    CORBA::Object_var ctx = orb_->string_to_object(url.c_str(), env);
    ASSERT_FALSE(CORBA::is_nil(ctx));
    EXPECT_TRUE(ctx->_is_a(kContextExt, env));
  }
  CORBA::Object_var ns = orb_->resolve_initial_references("NameService", env);
  EXPECT_TRUE(ns->_is_a(kContextExt, env));
}

TEST_F(OmniNames, ANameNotBoundRaisesObjectNotExist) {
  CORBA::Environment env;
  std::string url = "corbaname::" + server_->address() + "#no/such.thing";
  EXPECT_THROW(orb_->string_to_object(url.c_str(), env), CORBA::StExcep::OBJECT_NOT_EXIST);
}

}  // namespace
