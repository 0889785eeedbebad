// orbpoa-ping: asks an object whether it exists (_non_existent) and times
// each round trip (see docs/TOOLS.md).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ior_decode.h"
#include "tool_cli.h"

using namespace orbpoa_tools;

namespace {

const char kHelp[] =
    "usage: orbpoa-ping REF [-n COUNT] [--timeout MS] [ORB options]\n"
    "Calls _non_existent on the object REF names (IOR:, corbaloc:, corbaname: text or\n"
    "a file holding one) COUNT times (default 1), one call after the other, and\n"
    "prints the round-trip time of each call and what it found.\n"
    "  -n COUNT       the number of calls, 1 to 1000000\n"
    "  --timeout MS   a call not answered within MS milliseconds fails, and so does\n"
    "                 a connection not made within them (default 5000)\n"
    "A call answered with OBJECT_NOT_EXIST, or with UNKNOWN (what this ORB's POA\n"
    "answers when no servant serves the object), says that it does not exist.\n"
    "Exit status: 0 when every call found the object, 1 when one found that it does\n"
    "not exist, could not reach it or timed out (the line says which), 2 on bad usage.\n";

constexpr unsigned long kDefaultTimeoutMs = 5000;

// Accepts 1 to `max`, written in digits only; strtoull alone would also take signs and leading
// spaces. At most 10 digits are allowed, so the conversion cannot overflow. On failure *out is
// left as it was, which main relies on to keep its default.
bool plain_number(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v == 0 || v > max) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

// "host:port" of the first IIOP profile of obj's IOR, or empty.
std::string where_of(CORBA::ORB* orb, CORBA::Object* obj) {
  // The address is only for display, so any error in finding it is swallowed and the ping goes
  // ahead without it.
  try {
    CORBA::String_var ior = orb->object_to_string(obj);
    const Ior decoded = decode_ior(ior_bytes_from_hex(std::string(ior.in()).substr(4)));
    for (const Profile& p : decoded.profiles)
      if (p.tag == kTagInternetIop) return p.iiop.host + ":" + std::to_string(p.iiop.port);
  } catch (const std::exception&) {
  } catch (const CORBA::Exception&) {
  }
  return "";
}

int run(std::vector<std::string>& args, CORBA::ORB* orb, unsigned long timeout_ms) {
  std::string ref;
  unsigned long count = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-n" || a == "--timeout") {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      // Set by whichever check applies below; a failed check throws, so `v` is never read unset.
      unsigned long v;
      if (a == "-n" && !plain_number(args[i + 1], 1000000, &v))
        throw UsageError("-n takes a COUNT from 1 to 1000000, not '" + args[i + 1] + "'");
      if (a == "--timeout" && !plain_number(args[i + 1], 3600000, &v))
        throw UsageError("--timeout takes MS from 1 to 3600000, not '" + args[i + 1] + "'");
      // A --timeout value is only checked here, since main has already handed it to the ORB.
      if (a == "-n") count = v;
      ++i;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option '" + a + "'");
    } else if (!ref.empty()) {
      throw UsageError("more than one REF given");
    } else {
      ref = a;
    }
  }
  if (ref.empty()) throw UsageError("no REF given");
  CORBA::Object_var obj = object_from_text(orb, reference_text(ref));
  // A nil reference has no object to call, so it is refused before the first ping.
  if (CORBA::is_nil(obj.in())) throw Failure("REF is the nil reference");
  const std::string where = where_of(orb, obj.in());
  std::printf("pinging %s\n", where.empty() ? "the object" : where.c_str());
  unsigned long found = 0;
  // These cover only the calls that found the object; the time of a failed or timed-out call is
  // printed but not counted.
  double total = 0, low = 0, high = 0;
  for (unsigned long i = 1; i <= count; ++i) {
    // The steady clock is used because changes to the system time do not affect it.
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    bool exists = false;
    try {
      CORBA::Environment env;
      // The call asks whether the object is gone, so its answer is turned round. An exception
      // leaves `exists` false, and the call then counts as not found.
      exists = !obj->_non_existent(env);
      outcome = exists ? "exists" : "does not exist";
    } catch (const CORBA::SystemException& e) {
      const std::string name = e._name();
      if (name == "OBJECT_NOT_EXIST")
        outcome = "does not exist (" + exception_text(e) + ")";
      else if (name == "UNKNOWN")
        // What this ORB's POA answers when no servant serves the object and
        // none can be made: the object is not there.
        outcome = "does not exist: the server has no servant for it (" + exception_text(e) + ")";
      else if (name == "TIMEOUT")
        outcome = "timed out after " + std::to_string(timeout_ms) + " ms (" + exception_text(e) + ")";
      else
        outcome = "cannot be reached (" + exception_text(e) + ")";
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lu: %s, %.3f ms\n", i, outcome.c_str(), ms);
    // Each line is pushed out at once, so that progress shows even when the output goes to a pipe.
    std::fflush(stdout);
    if (exists) {
      // The first success sets the minimum, because the starting 0 would otherwise never be
      // beaten. Times of 3, 2 and 5 ms give min 2, max 5 and mean 10 / 3 = 3.333.
      low = found == 0 || ms < low ? ms : low;
      high = ms > high ? ms : high;
      total += ms;
      ++found;
    }
  }
  // A single call needs no summary, and testing `found` keeps the mean from dividing by zero.
  if (count > 1 && found > 0)
    std::printf("%lu of %lu calls found it; round trip min %.3f, mean %.3f, max %.3f ms\n", found, count, low,
                total / found, high);
  else if (count > 1)
    std::printf("0 of %lu calls found it\n", count);
  return found == count ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // The timeout is given to the ORB as its request and connect timeouts,
  // before ORB_init reads the options; a malformed value is refused later
  // with the others.
  unsigned long timeout_ms = kDefaultTimeoutMs;
  // The scan stops one short of the end so that a value always follows. A malformed value leaves
  // timeout_ms unchanged, and among several valid ones the last wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--timeout") == 0) plain_number(argv[i + 1], 3600000, &timeout_ms);
  // `args` keeps pointers into this string, so it must stay alive and unchanged until run_tool
  // returns.
  const std::string ms = std::to_string(timeout_ms);
  std::vector<char*> args(argv, argv + argc);
  const char* extra[] = {"-ORBRequestTimeout", ms.c_str(), "-ORBConnectTimeout", ms.c_str()};
  for (const char* e : extra) args.push_back(const_cast<char*>(e));
  // Counted before the null pointer is added, so the array ends as argv does, with args[n] null
  // and not part of the count.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  return run_tool("orbpoa-ping", kHelp, n, args.data(),
                  [&](std::vector<std::string>& rest, CORBA::ORB* orb) { return run(rest, orb, timeout_ms); });
}
