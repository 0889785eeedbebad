// The orbpoa-idl command: what it refuses (constructs the mapping does not
// cover, IDL errors, unsafe options), each with its message and exit
// status and with no output left behind, and what it writes for valid IDL.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string output;
  std::set<std::string> files;  // what the directory holds afterwards
};

class IdlCompiler : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orbpoa-idl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Runs the compiler in the scratch directory with `args`.
  Outcome compile(const std::string& args) {
    const std::string log = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + ".log";
    const std::string cmd = "cd '" + dir_ + "' && '" ORBPOA_IDL_COMPILER "' " + args + " >'" +
                            log + "' 2>&1";
    const int raw = std::system(cmd.c_str());
    Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", {}};
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    std::remove(log.c_str());
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') run.files.insert(e->d_name);
      closedir(d);
    }
    return run;
  }

  std::string dir_;
};

TEST_F(IdlCompiler, RefusalsAndErrorsNameTheirPlaceAndWriteNothing) {
  struct Case {
    const char* construct;
    const char* idl;  // the declaration, on line 2 of x.idl
    const char* message;
    int status;
  };
  const Case cases[] = {
      {"valuetype", "valuetype V { public long x; };",
       "x.idl:2: error: 'valuetype' is not supported", 1},
      {"fixed", "typedef fixed<5,2> F;", "x.idl:2: error: 'fixed' is not supported", 1},
      {"native", "native N;", "x.idl:2: error: 'native' is not supported", 1},
      {"context", "interface I { void f() context(\"x\"); };",
       "x.idl:2: error: 'context' is not supported", 1},
      {"long double", "typedef long double D;", "x.idl:2: error: 'long double' is not supported",
       1},
      {"local interface", "local interface L { };",
       "x.idl:2: error: local interface is not supported", 1},
      {"syntax error", "interface I { void f( };", "x.idl:", 1},
      {"unknown type", "struct S { Missing m; };", "x.idl:2: Error in look-up of 'Missing'", 1},
      {"missing include", "#include \"missing.idl\"", "missing.idl", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.construct);
    write("x.idl", std::string("module M {\n") + c.idl + "\n};\n");
    // A second, valid file given first: nothing of it is kept either.
    write("good.idl", "module G { struct P { long x; }; };\n");
    const Outcome run = compile("good.idl x.idl");
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.files, (std::set<std::string>{"good.idl", "x.idl"}));
  }
}

TEST_F(IdlCompiler, RefusesOptionsTheFrontEndsShellWouldRead) {
  write("x.idl", "module M { };\n");
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"-D 'A=1;touch pwned' x.idl", "refusing -D"},
      {"-I '$(touch pwned)' x.idl", "refusing the path"},
      {"", "no IDL file given"},
      {"nothere.idl", "nothere.idl: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome run = compile(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(run.files, (std::set<std::string>{"x.idl"}));
  }
}

TEST_F(IdlCompiler, WritesOnePairPerFileAndIncludesTheIncludedHeader) {
  system(("mkdir -p '" + dir_ + "/inc' '" + dir_ + "/out'").c_str());
  write("inc/base.idl", "module B { struct P { long x; }; };\n");
  write("x.idl",
        "#include \"base.idl\"\n"
        "#ifdef WITH_I\nmodule M { interface I { B::P get(); }; };\n#endif\n");
  const Outcome run = compile("-I inc -D WITH_I -o out --depfile x.d x.idl inc/base.idl");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.files, (std::set<std::string>{"inc", "out", "x.d", "x.idl"}));
  std::ifstream header(dir_ + "/out/x.h");
  std::stringstream text;
  text << header.rdbuf();
  EXPECT_NE(text.str().find("#include \"base.h\""), std::string::npos);
  EXPECT_NE(text.str().find("class I "), std::string::npos);
  EXPECT_EQ(text.str().find("struct P"), std::string::npos) << "base.idl's struct written again";
  std::ifstream base(dir_ + "/out/base.h");
  EXPECT_TRUE(base.good());
  std::ifstream dep(dir_ + "/x.d");
  std::stringstream deps;
  deps << dep.rdbuf();
  EXPECT_NE(deps.str().find("inc/base.idl"), std::string::npos) << deps.str();

  EXPECT_EQ(compile("--version").output.rfind("orbpoa-idl ", 0), 0u);
}

TEST_F(IdlCompiler, ItsOwnOrbIdlNeedsNoIncludePath) {
  write("x.idl",
        "#include <orb.idl>\n#include <ir.idl>\n"
        "module M { interface I { any f(in CORBA::TypeCode t, in CORBA::Policy p);\n"
        "  attribute CORBA::InterfaceDef def; CORBA::PolicyType kind(); }; };\n");
  const Outcome run = compile("x.idl");
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream header(dir_ + "/x.h");
  std::stringstream text;
  text << header.rdbuf();
  // The CORBA module is the binding's: no header of its own.
  EXPECT_EQ(text.str().find("orb.h"), std::string::npos);
  EXPECT_EQ(text.str().find("ir.h"), std::string::npos);
  EXPECT_NE(text.str().find("_tc_I"), std::string::npos);
}

}  // namespace
