// Initial references: the ORB_init options (taken out of argv, unknown ones
// refused), names configured by option and by environment, the default URL,
// register_initial_reference and list_initial_services.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbcpp.h"

namespace {

// Runs ORB_init on a copy of `args`; the arguments left afterwards.
std::vector<std::string> init(std::vector<std::string> args, CORBA::Environment& env) {
  // ORB_init takes writable char pointers, so argv points into the strings of `args`, which must
  // neither be resized nor go away before the result is built.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  // As in main, the array ends in a null pointer that argc does not count.
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv.data(), nullptr, env);
  // ORB_init has lowered argc to the number of arguments it kept and moved those to the front.
  // They are copied into new strings here because `args` ends with this call.
  return std::vector<std::string>(argv.begin(), argv.begin() + argc);
}

// One ORB for the whole process, made on first use without options. The tests look up through it
// what init() configured in a separate ORB_init call, so the settings are shared by the process
// and outlast the test that made them. Each test therefore uses names of its own.
CORBA::ORB* the_orb() {
  static CORBA::ORB* orb = [] {
    int argc = 0;
    CORBA::Environment env;
    return CORBA::ORB_init(argc, nullptr, nullptr, env);
  }();
  return orb;
}

// Compares references, not URL text: `url` is turned into an object first, so two spellings of the
// same address and key count as the same.
bool same(CORBA::Object* obj, const char* url) {
  CORBA::Environment env;
  CORBA::Object_var other = the_orb()->string_to_object(url, env);
  return obj->_is_equivalent(other);
}

TEST(InitOptions, OptionsAreTakenOutOfTheArguments) {
  CORBA::Environment env;
  // Ten arguments go in. Three options with their values, "-ORBTrace" "0" among them, take out
  // six, which leaves four in their old order. "-z" stays because it does not begin with -ORB.
  std::vector<std::string> left = init({"prog", "-ORBInitRef", "OptA=corbaloc::a.example:5/a", "x", "-ORBInitRef",
               "OptB=corbaloc::b.example/b", "-ORBTrace", "0", "y", "-z"},
              env);
  EXPECT_EQ(left, (std::vector<std::string>{"prog", "x", "y", "-z"}));
  CORBA::Object_var a = the_orb()->resolve_initial_references("OptA", env);
  EXPECT_TRUE(same(a, "corbaloc::a.example:5/a"));
  CORBA::Object_var b = the_orb()->resolve_initial_references("OptB", env);
  EXPECT_TRUE(same(b, "corbaloc::b.example/b"));
  // Given again, a name takes the new URL.
  init({"prog", "-ORBInitRef", "OptA=corbaloc::c.example/c"}, env);
  // Assigning to the _var releases the reference it held before.
  a = the_orb()->resolve_initial_references("OptA", env);
  EXPECT_TRUE(same(a, "corbaloc::c.example/c"));
  // An initial reference as a corbaloc of its own.
  CORBA::Object_var rir = the_orb()->string_to_object("corbaloc:rir:/OptB", env);
  EXPECT_TRUE(rir->_is_equivalent(b));
}

TEST(InitOptions, AnOptionThatCannotBeTakenIsRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    // Text that must appear on standard error, so that the user learns which option was refused.
    const char* named;
  };
  // The InitRef cases cover a value without '=', one with an empty name and one with an empty URL.
  // "-ORB" with nothing after it counts as an unknown option.
  const Case cases[] = {
      {{"prog", "-ORBFrobnicate", "1", "x"}, "unknown option -ORBFrobnicate"},
      {{"prog", "-ORB", "1"}, "unknown option -ORB"},
      {{"prog", "x", "-ORBInitRef"}, "no value for option -ORBInitRef"},
      {{"prog", "-ORBInitRef", "NoEquals"}, "bad value for option -ORBInitRef"},
      {{"prog", "-ORBInitRef", "=corbaloc::h/k"}, "bad value for option -ORBInitRef"},
      {{"prog", "-ORBInitRef", "Name="}, "bad value for option -ORBInitRef"},
      {{"prog", "-ORBConnectTimeout", "soon"}, "bad value for option -ORBConnectTimeout"},
      // A refused call applies none of its options, the good ones before
      // the bad one included.
      {{"prog", "-ORBInitRef", "Refused=corbaloc::h/r", "-ORBListen", "127.0.0.1:1", "-ORBx", "1"},
       "unknown option -ORBx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    // A fresh copy for each case, so that c.args stays untouched for the comparison after the
    // call.
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    int argc = static_cast<int>(args.size());
    CORBA::Environment env;
    testing::internal::CaptureStderr();
    try {
      CORBA::ORB_var orb = CORBA::ORB_init(argc, argv.data(), nullptr, env);
      ADD_FAILURE() << "accepted";
    } catch (const CORBA::StExcep::BAD_PARAM& e) {
      EXPECT_EQ(e.minor(), WZ_MINOR_BAD_OPTION);
    }
    // The capture has to be ended on both paths, accepted or refused, before the next case starts
    // another one.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    ASSERT_EQ(argc, static_cast<int>(c.args.size())) << "argv left as it was";
    // The right side is a std::string, so this compares the text and not the pointers.
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(argv[i], c.args[i]);
  }
  CORBA::Environment env;
  // This needs a process without a default URL, since with one an unconfigured name resolves to
  // that URL instead of raising InvalidName.
  EXPECT_THROW(the_orb()->resolve_initial_references("Refused", env), CORBA::ORB::InvalidName);
}

TEST(InitOptions, AConfiguredUrlThatCannotBeReadRaisesBadParam) {
  CORBA::Environment env;
  // The option itself is accepted, as it has a name and a URL. The URL is parsed when the name is
  // resolved, so the space in its host shows up only there.
  init({"prog", "-ORBInitRef", "Broken=corbaloc::bad host/k"}, env);
  EXPECT_THROW(the_orb()->resolve_initial_references("Broken", env), CORBA::StExcep::BAD_PARAM);
}

TEST(InitOptions, RegisteredReferencesAndTheListOfNames) {
  CORBA::Environment env;
  CORBA::Object_var obj = the_orb()->string_to_object("corbaloc::reg.example/r", env);
  the_orb()->register_initial_reference("Registered", obj, env);
  CORBA::Object_var got = the_orb()->resolve_initial_references("Registered", env);
  EXPECT_TRUE(got->_is_equivalent(obj));

  init({"prog", "-ORBInitRef", "Configured=corbaloc::h/c"}, env);
  // One name from each source: registered by call, configured by option, and two built in. A taken
  // name raises the user exception InvalidName, while unusable arguments raise BAD_PARAM.
  for (const char* taken : {"Registered", "Configured", "RootPOA", "POACurrent"}) {
    SCOPED_TRACE(taken);
    EXPECT_THROW(the_orb()->register_initial_reference(taken, obj, env), CORBA::ORB::InvalidName);
  }
  EXPECT_THROW(the_orb()->register_initial_reference("", obj, env), CORBA::StExcep::BAD_PARAM);
  EXPECT_THROW(the_orb()->register_initial_reference("Nil", nullptr, env), CORBA::StExcep::BAD_PARAM);

  CORBA::ORB::ObjectIdList_var list = the_orb()->list_initial_services(env);
  std::vector<std::string> names;
  // The list owns its strings, so each is copied before use.
  for (CORBA::ULong i = 0; i < list->length(); ++i) names.push_back(list[i].in());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* name : {"Registered", "Configured", "RootPOA", "POACurrent"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // The refused registration of a nil object must leave no entry behind.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Nil"), names.end());
}

// The environment settings are read when the library is loaded: a child
// process runs with them.
TEST(InitRefsChild, EnvironmentSettings) {
  // The parent test sets this variable before it executes the binary again. In an ordinary run it
  // is absent, and the checks below would fail without the other settings.
  if (!std::getenv("NAMING_INIT_REFS_CHILD"))
    GTEST_SKIP() << "runs only as the child of InitOptions.EnvironmentSettingsAndTheDefaultUrl";
  CORBA::Environment env;
  init({"child", "-ORBInitRef", "EnvB=corbaloc::option.example/b"}, env);
  CORBA::Object_var a = the_orb()->resolve_initial_references("EnvA", env);
  EXPECT_TRUE(same(a, "corbaloc::env.example:1/a"));
  CORBA::Object_var b = the_orb()->resolve_initial_references("EnvB", env);
  EXPECT_TRUE(same(b, "corbaloc::option.example/b")) << "the option overrides the environment";
  // Other names: the default URL with the name as its key.
  CORBA::Object_var ns = the_orb()->resolve_initial_references("NameService", env);
  // The resolved URL is the default one, then '/', then the name.
  EXPECT_TRUE(same(ns, "corbaloc::default.example:6,:second.example/NameService"));
  CORBA::Object_var odd = the_orb()->resolve_initial_references("a b/c", env);
  // A space in the name is escaped as %20, while '/' stays as it is.
  EXPECT_TRUE(same(odd, "corbaloc::default.example:6,:second.example/a%20b/c"));
  // The built-in names stay the ORB's own.
  CORBA::Object_var root = the_orb()->resolve_initial_references("RootPOA", env);
  EXPECT_FALSE(same(root, "corbaloc::default.example:6,:second.example/RootPOA"));
  CORBA::ORB::ObjectIdList_var list = the_orb()->list_initial_services(env);
  std::vector<std::string> names;
  for (CORBA::ULong i = 0; i < list->length(); ++i) names.push_back(list[i].in());
  for (const char* name : {"EnvA", "EnvB"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // The word without '=' in ORB_INIT_REF yields no entry.
  EXPECT_EQ(std::find(names.begin(), names.end(), "Malformed"), names.end());
}

TEST(InitOptions, EnvironmentSettingsAndTheDefaultUrl) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("NAMING_INIT_REFS_CHILD", "1", 1);
    // Entries are separated by a space or a tab here, with blanks at both ends and one malformed
    // entry between two good ones. EnvB gets a URL that the child's option then replaces.
    setenv("ORB_INIT_REF", " EnvA=corbaloc::env.example:1/a\tMalformed EnvB=corbaloc::env.example/b ", 1);
    setenv("ORB_DEFAULT_INIT_REF", "corbaloc::default.example:6,:second.example", 1);
    // Executing the same binary loads the library afresh, so it reads the variables just set. The
    // filter has to match the child's suite name, because by default gtest also exits with 0 when
    // a filter selects nothing.
    execl("/proc/self/exe", "test_naming_init_refs", "--gtest_filter=InitRefsChild.*",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and the buffered output
    // inherited from the parent.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
