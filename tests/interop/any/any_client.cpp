// any_client: calls an AnyInterop::Tester with every case of any_values.h
// both ways, TypeCodes as arguments and results, and values of types only
// this client knows (client_only.idl), written in the standard mapping so
// that the same source builds against either ORB.
//
//   any_client IOR-FILE [ORB options...]
//
// Prints one line per case, stops the server and exits 0 only if every
// case passed.
#include "../interop_ior_file.h"
#include "any_values.h"

#ifdef INTEROP_OMNIORB
#include "client_only.hh"
#else
#include "client_only.h"
#endif

#include <cstdio>
#include <cstring>
#include <string>

namespace av = any_values;

namespace {

// Raised by check and read by main, which turns any count above zero into exit status 1.
int failures = 0;

// Runs one case. `run` returns an empty string for a pass and otherwise the text of the problem. A
// CORBA exception becomes such a text too, so a call that raises counts as one failed case and the
// cases after it still run. SystemException is caught first because it derives from Exception and
// carries the minor code worth printing.
template <class Run>
void check(const std::string& what, Run run) {
  std::string problem;
  try {
    problem = run();
  } catch (const CORBA::SystemException& e) {
    problem = std::string(e._rep_id()) + " minor " + std::to_string(e.minor());
  } catch (const CORBA::Exception& e) {
    problem = e._rep_id();
  }
  if (!problem.empty()) ++failures;
  std::printf("%s %s%s%s\n", problem.empty() ? "ok  " : "FAIL", what.c_str(), problem.empty() ? "" : ": ",
              problem.c_str());
  // Flushed per case, so the lines so far are out even if a later call hangs or the process dies.
  std::fflush(stdout);
}

// The values are 0, 0.5 and 1.0, which binary floating point holds exactly, so same_reading may
// compare with ==.
ClientOnly::Reading reading(const char* where) {
  ClientOnly::Reading r;
  r.where = CORBA::string_dup(where);
  r.values.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) r.values[i] = 0.5 * i;
  r.flags = 0x81;
  return r;
}

// The length is tested before values[2] is touched; that element must be 0.5 * 2 = 1.0.
bool same_reading(const ClientOnly::Reading& r, const char* where) {
  return std::strcmp(r.where, where) == 0 && r.values.length() == 3 && r.values[2] == 1.0 &&
         r.flags == 0x81;
}

// Puts each table entry through up to three checks. The server finds its own entry by c.name, so
// both programs must be built with the same case names.
void run_cases(AnyInterop::Tester_ptr tester) {
  CORBA::ULong n = 0;
  const av::Case* table = av::cases(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    const av::Case& c = table[i];
    check(std::string("both ways: ") + c.name, [&]() -> std::string {
      CORBA::Any sent;
      c.insert(sent, tester);
      CORBA::Any_var back;
      // The server judges what it received and fills `back` with a value it built itself, so
      // encoding is tested in both directions by one call. An empty verdict means accepted; an
      // unknown name comes back as a text and fails the case.
      CORBA::String_var verdict = tester->check(c.name, sent, back.out());
      if (std::strlen(verdict) != 0) return std::string("the server found ") + verdict.in();
      const std::string mine = c.check(back.in(), tester);
      return mine.empty() ? "" : "the client found " + mine;
    });
    // Here the server only copies the Any it decoded, so the value has to survive being decoded
    // and encoded again.
    check(std::string("echo: ") + c.name, [&]() -> std::string {
      CORBA::Any sent;
      c.insert(sent, tester);
      CORBA::Any_var back = tester->echo(sent);
      return c.check(back.in(), tester);
    });
    // This must stay the last check of the loop body's order, since the continue skips what
    // follows. The server's type_of also answers _tc_null for a name it cannot find.
    if (c.type() == CORBA::_tc_null) continue;  // no constant to compare with
    check(std::string("TypeCode: ") + c.name, [&]() -> std::string {
      // Three routes are compared: the TypeCode as a result, as an argument, and as the text that
      // av::describe makes of it on each side.
      CORBA::TypeCode_var theirs = tester->type_of(c.name);
      if (!theirs->equal(c.type())) return "the result is not equal to the constant";
      if (!tester->is_type(c.name, c.type())) return "the argument is not equal to the server's constant";
      CORBA::String_var told = tester->describe(c.type());
      if (av::describe(c.type()) != told.in()) return std::string("described as ") + told.in();
      return "";
    });
  }
}

// The server has no generated code for these types, so it must rebuild each value from the
// TypeCode that travels with it.
void run_unknown(AnyInterop::Tester_ptr tester) {
  check("a struct only the client knows, through the server", [&]() -> std::string {
    CORBA::Any sent;
    sent <<= reading("roof");
    CORBA::Any_var back = tester->echo(sent);
    // The extracted pointer belongs to the Any, so `r` is valid only as long as `back` is.
    const ClientOnly::Reading* r = nullptr;
    if (!(back.in() >>= r)) return "not extracted";
    if (!same_reading(*r, "roof")) return "another value";
    CORBA::TypeCode_var tc = back->type();
    return tc->equal(ClientOnly::_tc_Reading) ? "" : "another TypeCode";
  });
  check("a union only the client knows, through the server", [&]() -> std::string {
    ClientOnly::Readings many;
    many.length(2);
    many[0] = reading("cellar");
    many[1] = reading("attic");
    ClientOnly::Either e;
    // Setting the member also sets the discriminator, which must come back as 2.
    e.many(many);
    CORBA::Any sent;
    sent <<= e;
    CORBA::Any_var back = tester->echo(sent);
    const ClientOnly::Either* got = nullptr;
    if (!(back.in() >>= got)) return "not extracted";
    const bool same = got->_d() == 2 && got->many().length() == 2 && same_reading(got->many()[1], "attic");
    return same ? "" : "another value";
  });
  // Builds the chain 1 -> 2 -> 3, whose last link has an empty `next`; that empty sequence is what
  // ends the recursion and is checked as well.
  check("a recursive struct only the client knows, through the server", [&]() -> std::string {
    ClientOnly::Chain c;
    c.link = 1;
    c.next.length(1);
    c.next[0].link = 2;
    c.next[0].next.length(1);
    c.next[0].next[0].link = 3;
    CORBA::Any sent;
    sent <<= c;
    CORBA::Any_var back = tester->echo(sent);
    const ClientOnly::Chain* got = nullptr;
    if (!(back.in() >>= got)) return "not extracted";
    const bool same = got->link == 1 && got->next.length() == 1 && got->next[0].next.length() == 1 &&
                      got->next[0].next[0].link == 3 && got->next[0].next[0].next.length() == 0;
    return same ? "" : "another value";
  });
  check("the server reads the TypeCode of a type it does not know", [&]() -> std::string {
    CORBA::Any sent;
    sent <<= reading("shed");
    CORBA::String_var told = tester->describe_any(sent);
    return av::describe(ClientOnly::_tc_Reading) == told.in() ? "" : std::string("described as ") + told.in();
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // ORB_init takes the ORB options it knows out of argc and argv, so the file name is looked for
    // only afterwards.
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    if (argc < 2) {
      std::fprintf(stderr, "usage: %s IOR-FILE [ORB options...]\n", argv[0]);
      return 2;
    }
    const std::string ior = interop_read_ior(argv[1]);
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    AnyInterop::Tester_var tester = AnyInterop::Tester::_narrow(obj);
    if (CORBA::is_nil(tester)) {
      std::fprintf(stderr, "any_client: not a Tester: %s\n", ior.c_str());
      return 1;
    }
    run_cases(tester);
    run_unknown(tester);
    // Reached even when cases failed, because check keeps their exceptions; it lets the server's
    // run return.
    tester->shutdown();
    std::printf("%s\n", failures ? "SOME CASES FAILED" : "all cases passed");
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "any_client: exception %s\n", e._rep_id());
    return 1;
  }
  return failures ? 1 : 0;
}
