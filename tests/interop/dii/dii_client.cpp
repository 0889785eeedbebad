// dii_client: calls an Interop::Tester through the dynamic invocation
// interface only (CORBA::Request, NVList, anys), written in the standard
// C++ mapping so that the same source builds against our ORB and against
// the peer ORB. It uses the generated code for the values' any operators
// and TypeCodes, never the Tester's stub, so it calls any server of
// interop.idl: a static one or a dynamic one.
//
//   dii_client IOR-FILE [ORB options...]
//
// Prints one line per case ("ok" or "FAIL" with what differed), stops the
// server with Tester::shutdown (itself a dynamic request) and exits 0 only
// if every case passed.
#include "../interop_ior_file.h"
#include "interop_values.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace iv = interop_values;

namespace {

int failures = 0;

// Runs one case; it returns what differed, empty when nothing did.
template <class Run>
void check(const char* what, Run run) {
  std::string problem;
  try {
    problem = run();
  } catch (const CORBA::SystemException& e) {
    problem = std::string("raised ") + e._rep_id() + " minor " + std::to_string(e.minor());
  } catch (const CORBA::Exception& e) {
    problem = std::string("raised ") + e._rep_id();
  }
  if (!problem.empty()) ++failures;
  std::printf("%s %s%s%s\n", problem.empty() ? "ok  " : "FAIL", what, problem.empty() ? "" : ": ",
              problem.c_str());
  std::fflush(stdout);
}

// How a dynamic request ended, whether the ORB threw its system exception
// or only left it in the request's environment (the mapping allows both).
struct Outcome {
  std::string id;  // repository id; empty for a normal reply
  CORBA::ULong minor = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_NO;
  const CORBA::Any* user = nullptr;  // the exception of an UnknownUserException
};

Outcome outcome_of(CORBA::Request_ptr req) {
  Outcome o;
  CORBA::Exception* e = req->env()->exception();
  if (!e) return o;
  o.id = e->_rep_id();
  if (CORBA::SystemException* s = CORBA::SystemException::_downcast(e)) {
    o.minor = s->minor();
    o.completed = s->completed();
  } else if (CORBA::UnknownUserException* u = CORBA::UnknownUserException::_downcast(e)) {
    o.user = &u->exception();
  }
  return o;
}

template <class Call>
Outcome run(CORBA::Request_ptr req, Call call) {
  try {
    call();
  } catch (const CORBA::SystemException& e) {
    Outcome o = outcome_of(req);
    if (o.id.empty()) {  // thrown but not stored
      o.id = e._rep_id();
      o.minor = e.minor();
      o.completed = e.completed();
    }
    return o;
  }
  return outcome_of(req);
}

Outcome invoke(CORBA::Request_ptr req) {
  return run(req, [&] { req->invoke(); });
}

std::string normal(const Outcome& o) { return o.id.empty() ? "" : "ended with " + o.id; }

// Names the first slot that came back wrong.
std::string slots(bool result, bool back, bool out) {
  if (!result) return iv::slot_name(iv::RESULT);
  if (!back) return iv::slot_name(iv::BACK);
  if (!out) return iv::slot_name(iv::OUT);
  return "";
}

// The four values of a Tester operation as a request's arguments: in and
// inout filled from their slots, the out argument holding a value of its
// type (the IN one) so that its TypeCode is known, the result typed.
template <class Put>
void add_arguments(CORBA::Request_ptr req, CORBA::TypeCode_ptr tc, Put put) {
  put(req->add_in_arg("a"), iv::IN);
  put(req->add_inout_arg("b"), iv::SENT);
  put(req->add_out_arg("c"), iv::IN);
  req->set_return_type(tc);
}

// Reads slot k's value back from an any: false when it is not that value.
template <class Same>
std::string returned(CORBA::Request_ptr req, Same same) {
  CORBA::NVList_ptr args = req->arguments();
  return slots(same(req->return_value(), iv::RESULT), same(*args->item(1)->value(), iv::BACK),
               same(*args->item(2)->value(), iv::OUT));
}

// An operation of the Tester called with values of one type.
template <class Put, class Same>
std::string call_case(CORBA::Object_ptr target, const char* op, CORBA::TypeCode_ptr tc, Put put, Same same) {
  CORBA::Request_var req = target->_request(op);
  add_arguments(req.in(), tc, put);
  const std::string problem = normal(invoke(req.in()));
  return problem.empty() ? returned(req.in(), same) : problem;
}

// Types an any takes by value and gives back into a T&.
template <class T, class Value>
std::string plain_case(CORBA::Object_ptr target, const char* op, CORBA::TypeCode_ptr tc, Value v) {
  return call_case(
      target, op, tc, [&](CORBA::Any& a, int k) { a <<= v(k); },
      [&](const CORBA::Any& a, int k) {
        T x;
        return (a >>= x) && x == v(k);
      });
}

// Types an any gives back as a const T* it owns.
template <class T>
std::string struct_case(CORBA::Object_ptr target, const char* op, CORBA::TypeCode_ptr tc) {
  return call_case(
      target, op, tc,
      [](CORBA::Any& a, int k) {
        T v;
        iv::fill(k, v);
        a <<= v;
      },
      [](const CORBA::Any& a, int k) {
        const T* got = nullptr;
        T want;
        iv::fill(k, want);
        return (a >>= got) && got && iv::same(*got, want);
      });
}

std::string string_case(CORBA::Object_ptr target) {
  return call_case(
      target, "t_string", CORBA::_tc_string,
      [](CORBA::Any& a, int k) { a <<= iv::v_string(k); },
      [](const CORBA::Any& a, int k) {
        const char* s = nullptr;
        return (a >>= s) && iv::same_string(s, iv::v_string(k));
      });
}

std::string boolean_case(CORBA::Object_ptr target) {
  return call_case(
      target, "t_boolean", CORBA::_tc_boolean,
      [](CORBA::Any& a, int k) { a <<= CORBA::Any::from_boolean(iv::v_boolean(k)); },
      [](const CORBA::Any& a, int k) {
        CORBA::Boolean b = 0;
        return (a >>= CORBA::Any::to_boolean(b)) && b == iv::v_boolean(k);
      });
}

// A request of t_long, its arguments set, not sent.
CORBA::Request_ptr long_request(CORBA::Object_ptr target) {
  CORBA::Request_ptr req = target->_request("t_long");
  add_arguments(req, CORBA::_tc_long, [](CORBA::Any& a, int k) { a <<= iv::v_long(k); });
  return req;
}

std::string long_returned(CORBA::Request_ptr req) {
  return returned(req, [](const CORBA::Any& a, int k) {
    CORBA::Long x = 0;
    return (a >>= x) && x == iv::v_long(k);
  });
}

// A request of fail(code, reason) that lists Failed when `listed`.
CORBA::Request_ptr fail_request(CORBA::ORB_ptr orb, CORBA::Object_ptr target, CORBA::Long code, bool listed) {
  CORBA::NVList_var args;
  orb->create_list(2, args.out());
  CORBA::Any a;
  a <<= code;
  args->add_value("code", a, CORBA::ARG_IN);
  a <<= "because";
  args->add_value("reason", a, CORBA::ARG_IN);
  CORBA::NamedValue_var result;
  orb->create_named_value(result.out());
  CORBA::ExceptionList_var exceptions;
  orb->create_exception_list(exceptions.out());
  if (listed) exceptions->add(Interop::_tc_Failed);
  // No context list: the operation has no context clause (an empty list
  // may still send an empty sequence of context values).
  CORBA::Request_ptr req = CORBA::Request::_nil();
  target->_create_request(CORBA::Context::_nil(), "fail", args.in(), result.in(), exceptions.in(),
                          CORBA::ContextList::_nil(), req, 0);
  return req;
}

CORBA::Long notes(CORBA::Object_ptr target) {
  CORBA::Request_var req = target->_request("_get_notes");
  req->set_return_type(Interop::_tc_Count);
  req->invoke();
  CORBA::Long n = -1;
  req->return_value() >>= n;
  return n;
}

void run_cases(CORBA::ORB_ptr orb, CORBA::Object_ptr target) {
  check("t_short", [&] { return plain_case<CORBA::Short>(target, "t_short", CORBA::_tc_short, iv::v_short); });
  check("t_long", [&] { return plain_case<CORBA::Long>(target, "t_long", CORBA::_tc_long, iv::v_long); });
  check("t_ullong",
        [&] { return plain_case<CORBA::ULongLong>(target, "t_ullong", CORBA::_tc_ulonglong, iv::v_ullong); });
  check("t_double", [&] { return plain_case<CORBA::Double>(target, "t_double", CORBA::_tc_double, iv::v_double); });
  check("t_color", [&] { return plain_case<Interop::Color>(target, "t_color", Interop::_tc_Color, iv::v_color); });
  check("t_count (alias)",
        [&] { return plain_case<Interop::Count>(target, "t_count", Interop::_tc_Count, iv::v_count); });
  check("t_boolean", [&] { return boolean_case(target); });
  check("t_string", [&] { return string_case(target); });
  check("t_basics (fixed struct)", [&] { return struct_case<Interop::Basics>(target, "t_basics", Interop::_tc_Basics); });
  check("t_person (struct of sequences)",
        [&] { return struct_case<Interop::Person>(target, "t_person", Interop::_tc_Person); });
  check("t_longs (sequence)", [&] { return struct_case<Interop::LongSeq>(target, "t_longs", Interop::_tc_LongSeq); });
  check("t_people (sequence of structs)",
        [&] { return struct_case<Interop::People>(target, "t_people", Interop::_tc_People); });
  check("t_shape (union)", [&] { return struct_case<Interop::Shape>(target, "t_shape", Interop::_tc_Shape); });

  check("wrong in argument: the servant's Mismatch", [&]() -> std::string {
    CORBA::Request_var req = target->_request("t_long");
    req->add_in_arg() <<= static_cast<CORBA::Long>(iv::v_long(iv::IN) + 1);
    req->add_inout_arg() <<= iv::v_long(iv::SENT);
    req->add_out_arg() <<= static_cast<CORBA::Long>(0);
    req->set_return_type(CORBA::_tc_long);
    req->exceptions()->add(Interop::_tc_Mismatch);
    const Outcome o = invoke(req.in());
    const Interop::Mismatch* m = nullptr;
    if (!o.user || !(*o.user >>= m) || !m) return "no Mismatch in an UnknownUserException: " + o.id;
    return iv::same_string(m->what, "CORBA::Long in") ? "" : "member";
  });
  check("listed user exception with members", [&]() -> std::string {
    CORBA::Request_var req = fail_request(orb, target, 42, true);
    const Outcome o = invoke(req.in());
    if (o.id != "IDL:omg.org/CORBA/UnknownUserException:1.0" || !o.user)
      return "not an UnknownUserException: " + o.id;
    CORBA::TypeCode_var tc = o.user->type();
    if (!iv::same_string(tc->id(), "IDL:Interop/Failed:1.0")) return "TypeCode";
    const Interop::Failed* f = nullptr;
    if (!(*o.user >>= f) || !f) return "extraction";
    Interop::LongSeq data;
    iv::fill_failed_data(data);
    return f->code == 42 && iv::same_string(f->reason, "because") && iv::same(f->data, data) ? "" : "members";
  });
  check("unlisted user exception", [&]() -> std::string {
    CORBA::Request_var req = fail_request(orb, target, 1, false);
    const Outcome o = invoke(req.in());
    // The exception cannot be read without its TypeCode: an ORB gives
    // UNKNOWN (completion statuses differ), or an UnknownUserException
    // that holds what it could read.
    if (o.id == "IDL:omg.org/CORBA/UNKNOWN:1.0" || o.id == "IDL:omg.org/CORBA/UnknownUserException:1.0")
      return "";
    return "ended with " + (o.id.empty() ? std::string("a normal reply") : o.id);
  });
  check("system exception", [&]() -> std::string {
    CORBA::Request_var req = target->_request("fail_system");
    req->add_in_arg() <<= static_cast<CORBA::ULong>(7);
    const Outcome o = invoke(req.in());
    if (o.id != "IDL:omg.org/CORBA/NO_PERMISSION:1.0") return "ended with " + o.id;
    return o.minor == 7 && o.completed == CORBA::COMPLETED_YES ? "" : "minor or completion";
  });
  check("unknown operation", [&]() -> std::string {
    CORBA::Request_var req = target->_request("no_such_operation");
    req->add_in_arg() <<= static_cast<CORBA::Long>(1);
    const Outcome o = invoke(req.in());
    return o.id == "IDL:omg.org/CORBA/BAD_OPERATION:1.0" ? "" : "ended with " + o.id;
  });
  check("attribute set and get", [&]() -> std::string {
    CORBA::Request_var set = target->_request("_set_label");
    set->add_in_arg() <<= "dynamic";
    set->invoke();
    CORBA::Request_var get = target->_request("_get_label");
    get->set_return_type(CORBA::_tc_string);
    get->invoke();
    const char* label = nullptr;
    return (get->return_value() >>= label) && iv::same_string(label, "dynamic") ? "" : "label";
  });

  check("oneway", [&]() -> std::string {
    const CORBA::Long before = notes(target);
    for (int i = 0; i < 2; ++i) {
      CORBA::Request_var req = target->_request("note");
      req->add_in_arg() <<= "note";
      req->send_oneway();
    }
    CORBA::ORB::RequestSeq more;
    more.length(2);
    for (CORBA::ULong i = 0; i < 2; ++i) {
      more[i] = target->_request("note");
      more[i]->add_in_arg() <<= "note";
    }
    orb->send_multiple_requests_oneway(more);
    // One-way requests may be served after the next two-way one.
    CORBA::Long n = notes(target);
    for (int i = 0; i < 500 && n < before + 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      n = notes(target);
    }
    return n == before + 4 ? "" : "notes " + std::to_string(n - before);
  });
  check("deferred", [&]() -> std::string {
    CORBA::Request_var req = long_request(target);
    req->send_deferred();
    bool ready = false;
    for (int i = 0; i < 5000 && !ready; ++i) {
      ready = req->poll_response();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ready) return "no reply in 5 s";
    const std::string problem = normal(run(req.in(), [&] { req->get_response(); }));
    return problem.empty() ? long_returned(req.in()) : problem;
  });
  check("deferred with an exception", [&]() -> std::string {
    CORBA::Request_var req = target->_request("fail_system");
    req->add_in_arg() <<= static_cast<CORBA::ULong>(9);
    req->send_deferred();
    const Outcome o = run(req.in(), [&] { req->get_response(); });
    return o.id == "IDL:omg.org/CORBA/NO_PERMISSION:1.0" && o.minor == 9 ? "" : "ended with " + o.id;
  });
  check("multiple deferred", [&]() -> std::string {
    const int n = 4;
    CORBA::ORB::RequestSeq reqs;
    reqs.length(n);
    for (int i = 0; i < n; ++i) reqs[i] = long_request(target);
    orb->send_multiple_requests_deferred(reqs);
    // Each comes back once, in any order.
    bool seen[n] = {};
    for (int i = 0; i < n; ++i) {
      CORBA::Request_var done;
      orb->get_next_response(done.out());
      int which = -1;
      for (int k = 0; k < n; ++k) {
        CORBA::Request_ptr sent = reqs[k];
        if (done.in() == sent) which = k;
      }
      if (which < 0 || seen[which]) return "get_next_response gave an unknown request or one twice";
      seen[which] = true;
      const std::string problem = normal(outcome_of(done.in()));
      if (!problem.empty()) return problem;
      const std::string values = long_returned(done.in());
      if (!values.empty()) return values;
    }
    return "";
  });
  check("deferred released unanswered", [&]() -> std::string {
    {
      CORBA::Request_var req = long_request(target);
      req->send_deferred();
    }
    CORBA::Request_var after = long_request(target);  // the connection still serves
    const std::string problem = normal(invoke(after.in()));
    return problem.empty() ? long_returned(after.in()) : problem;
  });
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    if (argc < 2) {
      std::fprintf(stderr, "usage: %s IOR-FILE [ORB options...]\n", argv[0]);
      return 2;
    }
    const std::string ior = interop_read_ior(argv[1]);
    CORBA::Object_var target = orb->string_to_object(ior.c_str());
    if (CORBA::is_nil(target)) {
      std::fprintf(stderr, "dii_client: no object: %s\n", ior.c_str());
      return 1;
    }
    run_cases(orb, target);
    CORBA::Request_var stop = target->_request("shutdown");
    stop->invoke();
    std::printf("%s\n", failures ? "SOME CASES FAILED" : "all cases passed");
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "dii_client: exception %s\n", e._rep_id());
    return 1;
  }
  return failures ? 1 : 0;
}
