// interop_client: calls every operation of an Interop::Tester, written the
// way a user of the standard C++ mapping writes a client, so that the same
// source builds against our generated code and against the peer ORB's.
//
//   interop_client IOR-FILE [--dynamic] [ORB options...]
//
// Prints one line per case ("ok" or "FAIL" with what differed), stops the
// server with Tester::shutdown and exits 0 only if every case passed.
#include "interop_ior_file.h"
#include "interop_values.h"
#include "interop_tls.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace iv = interop_values;

namespace {

// Counts failed cases. Only check() raises it, and main() turns any non-zero count into exit
// status 1.
int failures = 0;

// Runs one case; it returns what differed, empty when nothing did.
template <class Run>
void check(const char* what, Run run) {
  std::string problem;
  try {
    // The handlers below run from most to least derived: Mismatch and SystemException are both
    // CORBA::Exceptions, so the general handler placed first would swallow the details they print.
    // An exception of any other kind is not caught here and leaves check().
    problem = run();
  } catch (const Interop::Mismatch& e) {
    // The server builds this text as type, space, slot, so a bad in argument of t_long reads "the
    // server received a wrong CORBA::Long in".
    problem = std::string("the server received a wrong ") + static_cast<const char*>(e.what);
  } catch (const CORBA::SystemException& e) {
    problem = std::string(e._rep_id()) + " minor " + std::to_string(e.minor());
  } catch (const CORBA::Exception& e) {
    problem = e._rep_id();
  }
  if (!problem.empty()) ++failures;
  std::printf("%s %s%s%s\n", problem.empty() ? "ok  " : "FAIL", what, problem.empty() ? "" : ": ",
              problem.c_str());
  // Output to a pipe or file is normally buffered in blocks; flushing here keeps the finished
  // cases visible if a later one hangs or ends the process.
  std::fflush(stdout);
}

// Names the first slot that came back wrong.
std::string slots(bool result, bool back, bool out) {
  // When several slots differ, only the first in the order result, inout, out is named.
  if (!result) return iv::slot_name(iv::RESULT);
  if (!back) return iv::slot_name(iv::BACK);
  if (!out) return iv::slot_name(iv::OUT);
  return "";
}

// Fixed-length types: basic types and enums by value.
template <class T, class Value, class Call>
std::string basic_case(Value v, Call call) {
  // b must hold the SENT value, because the server compares it before it overwrites it. c is
  // value-initialized so that the comparison below never reads an indeterminate value.
  T b = v(iv::SENT), c = T();
  const T r = call(v(iv::IN), b, c);
  return slots(r == v(iv::RESULT), b == v(iv::BACK), c == v(iv::OUT));
}

// Fixed-length structs and unions: the out argument is the caller's.
template <class T, class Call>
std::string fixed_case(Call call) {
  // want is indexed by slot number, so the slots used below must lie in 0 to 4, the range the loop
  // fills.
  T a, b, c, want[5];
  for (int k = 0; k < 5; ++k) iv::fill(k, want[k]);
  iv::fill(iv::IN, a);
  iv::fill(iv::SENT, b);
  const T r = call(a, b, c);
  return slots(iv::same(r, want[iv::RESULT]), iv::same(b, want[iv::BACK]), iv::same(c, want[iv::OUT]));
}

// Variable-length types: the out argument and the result are new values the
// caller's _var holders take over.
template <class T, class Var, class Call>
std::string variable_case(Call call) {
  // want holds one expected value per slot, built locally by the same iv::fill the server uses.
  // Neither side therefore depends on the other's reply for its idea of the right value.
  T a, want[5];
  for (int k = 0; k < 5; ++k) iv::fill(k, want[k]);
  iv::fill(iv::IN, a);
  Var b = new T, c = new T;  // c's old value is freed by out()
  iv::fill(iv::SENT, b.inout());
  // b is changed in place through inout(), while out() lets the call store a new pointer in c. r
  // adopts the returned pointer and frees it at the end of the case.
  Var r = call(a, b.inout(), c.out());
  return slots(iv::same(r.in(), want[iv::RESULT]), iv::same(b.in(), want[iv::BACK]),
               iv::same(c.in(), want[iv::OUT]));
}

// Strings: inout and out are held in _var holders (out() frees the old one).
template <class Value, class Call>
std::string string_case(Value v, Call call) {
  // Both holders must own strings from string_dup: the mapping lets a call free an inout string
  // and put another in its place. Giving c a value first makes out() release something.
  CORBA::String_var b = CORBA::string_dup(v(iv::SENT)), c = CORBA::string_dup("old");
  CORBA::String_var r = call(v(iv::IN), b.inout(), c.out());
  return slots(iv::same_string(r, v(iv::RESULT)), iv::same_string(b, v(iv::BACK)), iv::same_string(c, v(iv::OUT)));
}
template <class Value, class Call>
std::string wstring_case(Value v, Call call) {
  // c starts without a string, so this case covers out() on an empty holder, where string_case
  // covers a full one.
  CORBA::WString_var b = CORBA::wstring_dup(v(iv::SENT)), c;
  CORBA::WString_var r = call(v(iv::IN), b.inout(), c.out());
  return slots(iv::same_wstring(r, v(iv::RESULT)), iv::same_wstring(b, v(iv::BACK)),
               iv::same_wstring(c, v(iv::OUT)));
}

// Wraps an operation in a generic lambda so that the case templates can take it as an ordinary
// argument. It needs a variable called tester in scope. Forwarding keeps inout arguments as
// lvalues and passes the temporaries made by out() on as rvalues.
#define CALL(op) [&](auto&&... args) { return tester->op(std::forward<decltype(args)>(args)...); }
// BASIC_CASE(t_long, CORBA::Long, v_long) prints as "t_long" and runs basic_case<CORBA::Long> with
// iv::v_long and a lambda calling tester->t_long.
#define BASIC_CASE(op, T, v) check(#op, [&] { return basic_case<T>(iv::v, CALL(op)); })
#define FIXED_CASE(op, T) check(#op, [&] { return fixed_case<T>(CALL(op)); })
#define STRING_CASE(op, v) check(#op, [&] { return string_case(iv::v, CALL(op)); })
#define WSTRING_CASE(op, v) check(#op, [&] { return wstring_case(iv::v, CALL(op)); })
// Pasting joins _var to the last token of T, so Interop::Person gives Interop::Person_var.
#define VARIABLE_CASE(op, T) check(#op, [&] { return variable_case<T, T##_var>(CALL(op)); })

// Borrows obj and asks the object itself for its name. A nil reference yields "(nil)", so a
// comparison with the expected name fails instead of a call being made on nil.
std::string name_of(Interop::Named_ptr obj) {
  if (CORBA::is_nil(obj)) return "(nil)";
  CORBA::String_var name = obj->name();
  return name.in();
}

// Exceptions, attributes and one-way calls.
void run_shared_cases(Interop::Tester_ptr tester) {
  check("user exception with members", [&]() -> std::string {
    try {
      tester->fail(42, "because");
    } catch (const Interop::Failed& e) {
      // The sequence in the exception is not sent by the client: the server fills it with
      // fill_failed_data, and the same function builds the expected copy here.
      Interop::LongSeq data;
      iv::fill_failed_data(data);
      if (e.code != 42 || !iv::same_string(e.reason, "because") || !iv::same(e.data, data)) return "members";
      if (!iv::same_string(e._rep_id(), "IDL:Interop/Failed:1.0")) return "repository id";
      return "";
    }
    return "nothing raised";
  });
  check("user exception caught by its base", [&]() -> std::string {
    try {
      tester->fail(-1, "");
    } catch (CORBA::UserException& e) {
      // Catching the base class shows that the stub raised a real Failed object; _narrow gives
      // null if the dynamic type is another one. The code -1 also checks that a negative number
      // survives.
      Interop::Failed* failed = Interop::Failed::_narrow(&e);
      return failed && failed->code == -1 ? "" : "_narrow";
    }
    return "nothing raised";
  });
  check("system exception", [&]() -> std::string {
    try {
      tester->fail_system(7);
    } catch (const CORBA::NO_PERMISSION& e) {
      // The server echoes the argument as the minor code and always reports COMPLETED_YES, so both
      // fields must come through the reply unchanged.
      return e.minor() == 7 && e.completed() == CORBA::COMPLETED_YES ? "" : "minor or completion";
    }
    return "nothing raised";
  });
  check("wrong in argument", [&]() -> std::string {
    // Only the in argument is wrong: b carries the proper SENT value, so the Mismatch must name
    // "CORBA::Long in" and nothing else.
    CORBA::Long b = iv::v_long(iv::SENT), c = 0;
    try {
      tester->t_long(iv::v_long(iv::IN) + 1, b, c);
    } catch (const Interop::Mismatch& e) {
      return iv::same_string(e.what, "CORBA::Long in") ? "" : "member";
    }
    return "nothing raised";
  });

  check("attributes", [&]() -> std::string {
    // "initial" is the label a new servant starts with, so this case needs a server whose label
    // has not been set before.
    CORBA::String_var before = tester->label();
    tester->label("changed");
    CORBA::String_var after = tester->label();
    return iv::same_string(before, "initial") && iv::same_string(after, "changed") ? "" : "label";
  });
  check("oneway", [&]() -> std::string {
    // The servant counts only notes whose text is exactly "note", so a damaged string shows up as
    // a count that is too low. The wait below lasts about 5 seconds at most: 500 rounds of 10 ms.
    for (int i = 0; i < 3; ++i) tester->note("note");
    // One-way requests may be served after the next two-way one.
    for (int i = 0; i < 500 && tester->notes() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The count must be exactly 3, so a request delivered twice by now fails just as a lost one
    // does.
    return tester->notes() == 3 ? "" : "notes " + std::to_string(tester->notes());
  });
}

void run_cases(Interop::Tester_ptr tester) {
  BASIC_CASE(t_short, CORBA::Short, v_short);
  BASIC_CASE(t_ushort, CORBA::UShort, v_ushort);
  BASIC_CASE(t_long, CORBA::Long, v_long);
  BASIC_CASE(t_ulong, CORBA::ULong, v_ulong);
  BASIC_CASE(t_llong, CORBA::LongLong, v_llong);
  BASIC_CASE(t_ullong, CORBA::ULongLong, v_ullong);
  BASIC_CASE(t_float, CORBA::Float, v_float);
  BASIC_CASE(t_double, CORBA::Double, v_double);
  BASIC_CASE(t_boolean, CORBA::Boolean, v_boolean);
  BASIC_CASE(t_char, CORBA::Char, v_char);
  BASIC_CASE(t_wchar, CORBA::WChar, v_wchar);
  BASIC_CASE(t_octet, CORBA::Octet, v_octet);
  BASIC_CASE(t_color, Interop::Color, v_color);
  BASIC_CASE(t_count, Interop::Count, v_count);
  FIXED_CASE(t_basics, Interop::Basics);
  FIXED_CASE(t_number, Interop::Number);
  // The macro has to match how the mapping returns the type: FIXED_CASE expects a T by value,
  // VARIABLE_CASE a T* that the T_var takes over.
  VARIABLE_CASE(t_person, Interop::Person);
  VARIABLE_CASE(t_longs, Interop::LongSeq);
  VARIABLE_CASE(t_octets, Interop::OctetSeq);
  VARIABLE_CASE(t_short_octets, Interop::ShortOctets);
  VARIABLE_CASE(t_strings, Interop::StringSeq);
  VARIABLE_CASE(t_people, Interop::People);
  VARIABLE_CASE(t_shape, Interop::Shape);
  VARIABLE_CASE(t_value, Interop::Value);

  STRING_CASE(t_string, v_string);
  STRING_CASE(t_short_text, v_short_text);
  WSTRING_CASE(t_wstring, v_wstring);
  WSTRING_CASE(t_short_wide, v_short_wide);
  // Arrays cannot be returned or assigned like structs, so they are written out by hand. Grid is
  // fixed-length: the call fills c directly, and only the result is a new slice, owned by
  // Grid_var.
  check("t_grid", [&] {
    Interop::Grid a, b, c, want[5];
    for (int k = 0; k < 5; ++k) iv::fill(k, want[k]);
    iv::fill(iv::IN, a);
    iv::fill(iv::SENT, b);
    Interop::Grid_var r = tester->t_grid(a, b, c);
    return slots(iv::same_grid(r.in(), want[iv::RESULT]), iv::same_grid(b, want[iv::BACK]),
                 iv::same_grid(c, want[iv::OUT]));
  });
  check("t_names", [&] {
    Interop::Names a, b, want[5];
    for (int k = 0; k < 5; ++k) iv::fill(k, want[k]);
    iv::fill(iv::IN, a);
    iv::fill(iv::SENT, b);
    // The elements of Names are variable-length, so the out array arrives as a newly allocated
    // slice and needs a _var to own it.
    Interop::Names_var c;
    Interop::Names_var r = tester->t_names(a, b, c.out());
    return slots(iv::same_names(r.in(), want[iv::RESULT]), iv::same_names(b, want[iv::BACK]),
                 iv::same_names(c.in(), want[iv::OUT]));
  });
  check("t_named", [&] {
    // b stays nil because the server insists on a nil inout. c starts with a live reference, so
    // the nil that comes back must replace it.
    Interop::Named_var a = tester->make("in", 0), b, c = tester->make("dropped by out()", 0);
    Interop::Named_var r = tester->t_named(a.in(), b.inout(), c.out());
    // Narrowing the returned inout shows that the reference still leads to a NamedCounter although
    // its static type is only Named.
    Interop::NamedCounter_var back = Interop::NamedCounter::_narrow(b.in());
    return slots(name_of(r) == "result", name_of(b) == "back" && !CORBA::is_nil(back), CORBA::is_nil(c.in()));
  });

  check("narrow across inheritance", [&]() -> std::string {
    Interop::Named_var counter = tester->make("counter", 1), plain = tester->make("plain", 0);
    Interop::NamedCounter_var nc = Interop::NamedCounter::_narrow(counter.in());
    Interop::Counter_var as_counter = Interop::Counter::_narrow(counter.in());
    if (CORBA::is_nil(nc) || CORBA::is_nil(as_counter)) return "a NamedCounter did not narrow to its types";
    nc->step(3);
    // With step 3, add(2) gives 0 + 2 * 3 = 6, then add(1) through the other reference gives 6 + 3
    // = 9. The 9 shows that both references reach one object. Evaluation from left to right
    // matters here.
    if (nc->add(2) != 6 || as_counter->add(1) != 9 || nc->step() != 3) return "NamedCounter state";
    Interop::Named_var widened = Interop::Named::_duplicate(nc.in());
    if (name_of(widened) != "counter") return "the widened reference's name";
    // The temporary _var holders release the reference if a narrow wrongly succeeds.
    if (!CORBA::is_nil(Interop::NamedCounter_var(Interop::NamedCounter::_narrow(plain.in()))) ||
        !CORBA::is_nil(Interop::Counter_var(Interop::Counter::_narrow(plain.in()))))
      return "a plain Named narrowed to a type it does not have";
    if (!CORBA::is_nil(Interop::Named_var(Interop::Named::_narrow(tester))))
      return "the Tester narrowed to Named";
    if (!CORBA::is_nil(Interop::Named_var(Interop::Named::_narrow(CORBA::Object::_nil()))))
      return "nil narrowed to non-nil";
    Interop::NamedSeq_var all = tester->made();
    const CORBA::ULong n = all->length();
    // The server lists objects in order of creation, and this case made the last two. Checking
    // from the end allows for those made by t_named. Testing n < 2 first keeps the unsigned n - 2
    // from wrapping.
    if (n < 2 || name_of(all[n - 2]) != "counter" || name_of(all[n - 1]) != "plain")
      return "the sequence of references";
    return "";
  });

  run_shared_cases(tester);
  check("undeclared user exception", [&]() -> std::string {
    try {
      // The server throws a Failed here, which must reach the client as the system exception
      // UNKNOWN rather than as Failed.
      tester->fail_undeclared();
    } catch (const CORBA::UNKNOWN&) {
      return "";
    }
    return "nothing raised";
  });
  check("constants", [&]() -> std::string {
    // Compares the generated constants locally, without a request. The value -9000000000 does not
    // fit in 32 bits, and 0.5 is exact in binary, so == is reliable.
    const bool ok = Interop::LARGE == 50000 && Interop::SMALL_BOUND == 16 &&
                    iv::same_string(Interop::GREETING, "hello") && Interop::HALF == 0.5 &&
                    Interop::LETTER == 'x' && Interop::YES && Interop::BIG == -9000000000LL;
    return ok ? "" : "values";
  });
}

// The operations dsi_server serves: the cases above that it covers, and
// one it does not serve.
void run_dynamic_cases(Interop::Tester_ptr tester) {
  BASIC_CASE(t_short, CORBA::Short, v_short);
  BASIC_CASE(t_long, CORBA::Long, v_long);
  BASIC_CASE(t_ullong, CORBA::ULongLong, v_ullong);
  BASIC_CASE(t_count, Interop::Count, v_count);
  BASIC_CASE(t_double, CORBA::Double, v_double);
  BASIC_CASE(t_boolean, CORBA::Boolean, v_boolean);
  BASIC_CASE(t_char, CORBA::Char, v_char);
  BASIC_CASE(t_octet, CORBA::Octet, v_octet);
  BASIC_CASE(t_color, Interop::Color, v_color);
  STRING_CASE(t_string, v_string);
  FIXED_CASE(t_basics, Interop::Basics);
  VARIABLE_CASE(t_person, Interop::Person);
  VARIABLE_CASE(t_longs, Interop::LongSeq);
  VARIABLE_CASE(t_strings, Interop::StringSeq);
  VARIABLE_CASE(t_people, Interop::People);
  VARIABLE_CASE(t_shape, Interop::Shape);
  run_shared_cases(tester);
  check("unknown operation", [&]() -> std::string {
    // The arguments are the right ones, so the unserved operation is the only reason for the call
    // to fail.
    CORBA::ULong b = iv::v_ulong(iv::SENT), c = 0;
    try {
      tester->t_ulong(iv::v_ulong(iv::IN), b, c);
    } catch (const CORBA::BAD_OPERATION&) {
      return "";
    }
    return "nothing raised";
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    interop_tls_from_environment();
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    // Checked after ORB_init, which can remove its own options from argv. The IOR file must then
    // be argv[1], and --dynamic is recognised only as argv[2].
    if (argc < 2) {
      std::fprintf(stderr, "usage: %s IOR-FILE [ORB options...]\n", argv[0]);
      return 2;
    }
    const std::string ior = interop_read_ior(argv[1]);
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    Interop::Tester_var tester = Interop::Tester::_narrow(obj);
    // _narrow yields nil when the object is of another type, which is reported apart from a CORBA
    // exception.
    if (CORBA::is_nil(tester)) {
      std::fprintf(stderr, "interop_client: not a Tester: %s\n", ior.c_str());
      return 1;
    }
    // --dynamic: only the operations dsi_server serves.
    if (argc > 2 && std::strcmp(argv[2], "--dynamic") == 0)
      run_dynamic_cases(tester);
    else
      run_cases(tester);
    // Sent even when cases failed, so that the server process ends too. An exception outside
    // check() skips it and goes to the handler below.
    tester->shutdown();
    std::printf("%s\n", failures ? "SOME CASES FAILED" : "all cases passed");
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "interop_client: exception %s\n", e._rep_id());
    return 1;
  }
  return failures ? 1 : 0;
}
