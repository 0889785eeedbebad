// The orbpoa-idl command: what it refuses (constructs the mapping does not
// cover, IDL errors, unsafe options, names the C++ mapping needs itself),
// each with its message and exit status and with no output left behind, and
// what it writes for valid IDL, which the C++ compiler then takes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// What one command did. The status is the exit code, or -1 if the command did not exit normally;
// compile_cxx() leaves files empty.
struct Outcome {
  int status;
  std::string output;
  std::set<std::string> files;  // what the directory holds afterwards
};

// Gives each test a scratch directory of its own. A test writes its IDL there, runs the compiler
// inside it, and compares the exact set of files left, so a stray output fails as surely as a
// missing one.
class IdlCompiler : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X's.
    char pattern[] = "/tmp/orbpoa-idl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs even when SetUp failed; dir_ is then empty, and rm -rf '' removes nothing.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // later command reads it. An existing file is replaced; a subdirectory in the name must already
  // exist.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Runs the compiler in the scratch directory with `args`, after the shell
  // commands `before` (in the same shell).
  Outcome compile(const std::string& args, const std::string& before = "") {
    // The log lies beside the scratch directory, not in it, or it would turn up among the files
    // the tests compare: for /tmp/orbpoa-idl-test-ab12cd it is /tmp/orbpoa-idl-test-ab12cd.log.
    const std::string log = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + ".log";
    // `args` goes to the shell as it stands, so the caller quotes what must stay one argument.
    // `before` must end with its own separator, as in "ulimit -v 400000; ". The compiler's path is
    // a macro that has to be a string literal to join its neighbours.
    const std::string cmd = "cd '" + dir_ + "' && " + before + "'" ORBPOA_IDL_COMPILER "' " +
                            args + " >'" + log + "' 2>&1";
    const int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code, so it has to be taken apart. A shell
    // killed by a signal gives -1, which matches no status a test expects.
    Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", {}};
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    std::remove(log.c_str());
    // Lists the directory after the run, subdirectories by name only. Skipping names with a
    // leading dot drops "." and "..", and hidden files with them.
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') run.files.insert(e->d_name);
      closedir(d);
    }
    return run;
  }

  // Compiles x.cpp (which includes x.h) as a program built with the
  // compiler's defaults would: GNU extensions on, so that linux and unix are
  // macros.
  Outcome compile_cxx() {
    // -fsyntax-only checks the code without writing an object file. Its log does go into the
    // scratch directory, so a file list compared exactly has to be taken before this call.
    const std::string cmd = "cd '" + dir_ + "' && '" ORBPOA_TEST_CXX "' -std=gnu++17 -fsyntax-only " +
                            std::string(ORBPOA_TEST_INCLUDES) + " x.cpp >cxx.log 2>&1";
    const int raw = std::system(cmd.c_str());
    std::ifstream in(dir_ + "/cxx.log");
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str(), {}};
  }

  std::string dir_;
};

// nested_modules(2, "X") gives "module m0 { module m1 { X }; };". With 127 modules a struct inside
// is the 128th scope, the deepest that is accepted.
std::string nested_modules(int depth, const std::string& inside) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "module m" + std::to_string(i) + " { ";
  text += inside;
  for (int i = 0; i < depth; ++i) text += " };";
  return text;
}

// IDL whose C++ names are, or would be, taken by the mapping itself, and
// IDL that goes deep: each case either compiles and gives C++ that
// compiles, or ends in one error line with its place (never a traceback).
TEST_F(IdlCompiler, NamesTheMappingTakesAndDeepIdlCompileOrFailWithTheirPlace) {
  // Both chains start at 0 and end at 999, so T999 is reached through 999 other typedefs and I999
  // has 999 ancestors.
  std::string typedef_chain = "typedef long T0;\n";
  std::string base_chain = "interface I0 { };\n";
  for (int i = 1; i < 1000; ++i) {
    typedef_chain += "typedef T" + std::to_string(i - 1) + " T" + std::to_string(i) + ";";
    base_chain += "interface I" + std::to_string(i) + " : I" + std::to_string(i - 1) + " { };";
  }
  struct Case {
    const char* what;
    std::string idl;      // from line 2 of x.idl
    const char* message;  // nullptr: compiles, and so does its C++
    bool check_cxx;       // compile the C++ as well
  };
  const Case cases[] = {
      // Macros of the compiler and of the headers the generated code includes
      // are escaped like C++ keywords, everywhere a name goes.
      {"macro names", "module linux { struct unix { long EOF; };\n"
       "  interface errno { void NULL(in long stdin); attribute long stdout; };\n"
       "  union offsetof switch (long) { case 1: long EINTR; };\n"
       "  enum E { EAGAIN, WEOF }; exception ENOENT { long BUFSIZ; }; };",
       nullptr, true},
      {"namespaces the code relies on",
       "module std { interface strcmp { void f(); }; };\n"
       "module M { module std { struct S { long x; }; }; interface I { void f(); }; };\n"
       "module orbpoa { struct CDR { long x; }; interface Var { }; };",
       nullptr, true},
      {"a module POA_M beside module M",
       "module M { interface I { }; }; module POA_M { interface J { }; };", nullptr, true},
      {"recursion through a forward-declared struct",
       "struct Tree; typedef sequence<Tree> Forest;\nstruct Tree { long value; Forest kids; };\n"
       "interface I { Tree grow(in Tree seed, out Tree more, inout Forest woods); };",
       nullptr, true},
      {"recursion through a forward-declared union",
       "module M { union U; typedef sequence<U> Us;\n"
       "union U switch (long) { case 1: Us kids; case 2: string leaf; }; };",
       nullptr, true},
      {"a struct in 127 nested modules", nested_modules(127, "struct S { long x; };"), nullptr, true},
      {"1000 typedefs of typedefs", typedef_chain + "interface I { T999 f(); };", nullptr, true},
      {"1000 interfaces deriving in a chain", base_chain, nullptr, false},

      {"1000 nested modules", nested_modules(1000, "struct S { long x; };"),
       "x.idl:2: error: 'm128' is nested 129 scopes deep; orbpoa-idl takes at most 128", false},
      {"typedef I_ptr beside interface I", "interface I { };\ntypedef long I_ptr;",
       "x.idl:3: error: the C++ name 'I_ptr' of typedef 'I_ptr' is taken by interface 'I' "
       "(x.idl:2)", false},
      {"interface I after typedef I_out", "typedef long I_out;\ninterface I { };",
       "x.idl:3: error: the C++ name 'I_out' of interface 'I' is taken by typedef 'I_out' "
       "(x.idl:2)", false},
      {"struct I_var", "module M { interface I; struct I_var { long x; }; interface I { }; };",
       "x.idl:2: error: the C++ name 'M::I_var' of struct 'M::I_var' is taken by interface 'M::I'",
       false},
      {"typedef S_out beside struct S", "struct S { long x; };\ntypedef long S_out;",
       "x.idl:3: error: the C++ name 'S_out' of typedef 'S_out'", false},
      {"union U_var", "union U switch (long) { case 1: long x; };\nconst long U_var = 1;",
       "x.idl:3: error: the C++ name 'U_var' of constant 'U_var'", false},
      {"enum E_out", "enum E { a };\nstruct E_out { long x; };",
       "x.idl:3: error: the C++ name 'E_out' of struct 'E_out'", false},
      {"typedef T_slice beside array T", "typedef long T[2];\ntypedef long T_slice;",
       "x.idl:3: error: the C++ name 'T_slice' of typedef 'T_slice' is taken by typedef 'T'", false},
      {"array T_alloc", "typedef long T[2];\nenum F { T_alloc };",
       "x.idl:3: error: the C++ name 'T_alloc' of enumerator 'T_alloc'", false},
      {"an enumerator beside an interface", "enum E { I_ptr };\ninterface I { };",
       "x.idl:3: error: the C++ name 'I_ptr' of interface 'I' is taken by enumerator 'I_ptr'",
       false},
      {"an operation beside a nested struct", "interface I { struct S { long x; };\nvoid S_var(); };",
       "x.idl:3: error: the C++ name 'I::S_var' of operation 'I::S_var' is taken by struct 'I::S'",
       false},
      {"a member beside a nested struct",
       "struct S { struct Inner { long x; } part;\nlong Inner_out; };",
       "x.idl:3: error: the C++ name 'S::Inner_out' of member 'S::Inner_out' is taken by struct "
       "'S::Inner'", false},
      {"POA_M::I beside M::I", "module M { interface I { }; };\nmodule POA_M { struct I { long x; }; };",
       "x.idl:3: error: the C++ name 'POA_M::I' of struct 'POA_M::I' is taken by interface 'M::I'",
       false},
      {"interface POA_I beside interface I", "interface I { };\ninterface POA_I { };",
       "x.idl:3: error: the C++ name 'POA_I' of interface 'POA_I' is taken by interface 'I'",
       false},
      {"struct PortableServer", "struct PortableServer { long x; };",
       "x.idl:2: error: the C++ name 'PortableServer' of struct 'PortableServer' is taken by the "
       "C++ namespace PortableServer", false},
      {"an interface used and never defined", "interface I;\ninterface J { I f(); };",
       "x.idl:3: error: interface 'I' is used but not defined", false},
  };
  // One directory serves all cases, so each starts by emptying it; otherwise the outputs of a case
  // that compiled would count against a later one that must leave nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -f '" + dir_ + "'/*").c_str());
    write("x.idl", "// " + std::string(c.what) + "\n" + c.idl + "\n");
    const Outcome run = compile("x.idl");
    EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
    if (c.message) {
      EXPECT_EQ(run.status, 1);
      // The message is looked for anywhere in the output, so a case may give only its beginning,
      // as several in the table do.
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
      EXPECT_EQ(run.files, (std::set<std::string>{"x.idl"}));
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.output;
    // Without a successful run there is no x.cpp to check. The failure is already recorded, and
    // the remaining cases still run.
    if (run.status == 0 && c.check_cxx) {
      const Outcome cxx = compile_cxx();
      EXPECT_EQ(cxx.status, 0) << cxx.output.substr(0, 2000);
    }
  }
}

// Every macro the headers of generated code define, as an IDL name: the
// escaped names keep up with the headers.
TEST_F(IdlCompiler, EveryMacroOfTheGeneratedCodesHeadersIsEscaped) {
  // The probe includes headers that generated code uses. With -dM -E the C++ compiler then prints
  // each macro defined at the end as a "#define" line, predefined ones among them.
  write("probe.cpp", "#include <orbpoa_idl.h>\n#include <orbpoa_calls.h>\n#include <cstring>\n");
  const std::string cmd = "cd '" + dir_ + "' && '" ORBPOA_TEST_CXX "' -std=gnu++17 -dM -E " +
                          std::string(ORBPOA_TEST_INCLUDES) + " probe.cpp >macros.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ + "/macros.txt");
  std::set<std::string> lowered;  // IDL names may not differ only in case
  std::string line, names;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string define, name;
    words >> define >> name;
    // A function-like macro comes with its parameters: "assert(expr)" is cut to "assert". A name
    // without a parenthesis is kept whole, since find() then gives npos.
    name = name.substr(0, name.find('('));
    if (name.empty() || name[0] == '_') continue;  // no IDL name starts with _
    std::string low;
    // tolower is defined only for values of unsigned char and EOF, hence the cast before the call.
    for (char ch : name) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Of names that differ only in case the first one read is used and the others are dropped, or
    // the IDL itself would be refused.
    if (!lowered.insert(low).second) continue;
    names += (names.empty() ? "" : ", ") + name;
  }
  // Guards against a hollow pass: if the probe gave few or no macros, the enum below would prove
  // nothing.
  ASSERT_GT(lowered.size(), 100u);
  // One enum puts all the names into the C++ as enumerators. A name left unescaped would be
  // replaced by the preprocessor, or vanish, before the C++ compiler saw it.
  write("x.idl", "module M { enum Names { " + names + " }; };\n");
  const Outcome run = compile("x.idl");
  ASSERT_EQ(run.status, 0) << run.output;
  const Outcome cxx = compile_cxx();
  EXPECT_EQ(cxx.status, 0) << cxx.output.substr(0, 2000);
}

TEST_F(IdlCompiler, AnUnwritableDepfileLeavesNothingBehind) {
  write("x.idl", "module M { struct S { long x; }; };\n");
  // The directory "missing" does not exist, so only the depfile fails; the IDL is valid. The
  // header and source must not stay either, or a build could take them for the results of a
  // complete run.
  const Outcome run = compile("--depfile missing/x.d x.idl");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("cannot write missing/x.d"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
  EXPECT_EQ(run.files, (std::set<std::string>{"x.idl"}));
}

// The back end asks for a large stack for deep IDL; where the address space
// is too small for one it still compiles ordinary IDL.
TEST_F(IdlCompiler, CompilesWithinASmallAddressSpace) {
  write("x.idl", "module M { struct S { long x; }; interface I { S f(); }; };\n");
  // ulimit -v counts in KiB, so this is about 390 MiB. It holds for the shell of this one command
  // and the compiler it starts, not for the test process.
  const Outcome run = compile("x.idl", "ulimit -v 400000; ");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.files, (std::set<std::string>{"x.cpp", "x.h", "x.idl"}));
}

// The front end cuts its back end's options at commas; paths with commas
// still work (output directory, include directory, file and depfile).
TEST_F(IdlCompiler, PathsWithCommasWork) {
  // The directories come first because write() does not create them.
  system(("mkdir -p '" + dir_ + "/in,c' '" + dir_ + "/out,put'").c_str());
  write("in,c/base.idl", "module B { struct P { long x; }; };\n");
  // base.idl is not beside this file, so the include resolves only if the -I path with its comma
  // arrives in one piece.
  write("a,b.idl", "#include \"base.idl\"\nmodule M { struct Q { B::P p; }; };\n");
  const Outcome run =
      compile("-I in,c -o out,put --depfile out,put/a,b.d a,b.idl in,c/base.idl");
  ASSERT_EQ(run.status, 0) << run.output;
  // Only the top directory is listed. No new name here means that nothing was written beside the
  // sources or under a path cut at its comma; the outputs are looked for one by one below.
  EXPECT_EQ(run.files, (std::set<std::string>{"a,b.idl", "in,c", "out,put"}));
  for (const char* name : {"a,b.h", "a,b.cpp", "base.h", "base.cpp", "a,b.d"})
    EXPECT_TRUE(std::ifstream(dir_ + "/out,put/" + name).good()) << name;
}

// Status 1 is for faults in the IDL, unlike the 2 given for bad options. For a syntax error only
// the file name is expected in the message, not a line.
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
    // The valid file comes first so that its output could already exist when the second one fails.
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
  // The test's own shell removes the single quotes, so the compiler receives "A=1;touch pwned" as
  // one argument. Were a later shell to run it, a file named pwned would appear and the comparison
  // of the files would fail.
  const Case cases[] = {
      {"-D 'A=1;touch pwned' x.idl", "refusing -D"},
      {"-I '$(touch pwned)' x.idl", "refusing the path"},
      {"", "no IDL file given"},
      {"nothere.idl", "nothere.idl: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome run = compile(c.args);
    // Status 2 marks a command line that is refused, as against 1 for errors in the IDL.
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
  // The space after the name keeps longer names that begin with I, such as I_var, from matching.
  EXPECT_NE(text.str().find("class I "), std::string::npos);
  EXPECT_EQ(text.str().find("struct P"), std::string::npos) << "base.idl's struct written again";
  std::ifstream base(dir_ + "/out/base.h");
  EXPECT_TRUE(base.good());
  std::ifstream dep(dir_ + "/x.d");
  std::stringstream deps;
  deps << dep.rdbuf();
  EXPECT_NE(deps.str().find("inc/base.idl"), std::string::npos) << deps.str();

  // rfind with position 0 can match only at the start, so this tests for a prefix without fixing
  // the version number.
  EXPECT_EQ(compile("--version").output.rfind("orbpoa-idl ", 0), 0u);
}

TEST_F(IdlCompiler, ItsOwnOrbIdlNeedsNoIncludePath) {
  // No -I is given below and the directory holds only x.idl, so both includes must be found by the
  // compiler itself.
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
  // A plain text search: the name may not occur anywhere in the header, not just in an #include
  // line.
  EXPECT_EQ(text.str().find("ir.h"), std::string::npos);
  // Shows that the header was really read and has the code for I; the two searches above would
  // also succeed on an empty text.
  EXPECT_NE(text.str().find("_tc_I"), std::string::npos);
}

}  // namespace
