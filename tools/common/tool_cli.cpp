// The command-line frame of the tools (see tool_cli.h). No locks.
#include "tool_cli.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace orbpoa_tools {

// Runs a command-line tool from its arguments to its exit code, and turns what the user typed into
// an object reference. run_tool answers help requests, starts the ORB, calls the tool's body and
// maps exceptions to a message on standard error. For a reference, reference_text finds the text
// in an argument, a file or standard input, and object_from_text hands it to the ORB. Both throw
// BadInput for text that cannot be used, which run_tool prints when it is thrown inside the body.
bool starts_with_nocase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

std::string quoted(const std::string& text) {
  // A text of 60 bytes is kept whole; one of 61 is cut to 57 plus "...", which is 60 again.
  return "'" + (text.size() > 60 ? text.substr(0, 57) + "..." : text) + "'";
}

std::string exception_text(const CORBA::Exception& e) {
  std::string text = e._name();
  if (const auto* s = dynamic_cast<const CORBA::SystemException*>(&e)) {
    static const char* const completion[] = {"YES", "NO", "MAYBE"};
    char buf[64];
    // The completion status indexes the table, in CORBA's order of yes, no, maybe; a value above 2
    // prints "?" instead of reading past the array.
    std::snprintf(buf, sizeof buf, " (minor 0x%x, completed %s)", s->minor(),
                  s->completed() <= 2 ? completion[s->completed()] : "?");
    text += buf;
  }
  return text;
}

int run_tool(const char* tool, const char* help, int argc, char** argv,
             const std::function<int(std::vector<std::string>& args, CORBA::ORB* orb)>& body) {
  const std::string usage(help, std::strcspn(help, "\n"));
  // Help is looked for before the ORB starts, so it works even beside a bad -ORB option.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(help, stdout);
      return kExitOk;
    }
  }
  // The tools say themselves why the core refused a text.
  WZ_string_to_object_quiet(1);
  CORBA::ORB_var orb;
  try {
    // A refused ORB option leaves argv as it was and names the option on
    // standard error.
    CORBA::Environment env;
    orb = CORBA::ORB_init(argc, argv, nullptr, env);
  } catch (const CORBA::Exception&) {
    std::fprintf(stderr, "%s: an -ORB option is unknown or lacks its value\n%s\n", tool,
                 usage.c_str());
    return kExitUsage;
  }
  // ORB_init has by now taken its own options out of argc and argv, so the body sees just the
  // tool's arguments, without the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return body(args, orb.in());
  } catch (const UsageError& e) {
    // Misuse repeats the usage line and returns its own code; the handlers below print a message
    // and fall through to kExitFailed.
    std::fprintf(stderr, "%s: %s\n%s\n", tool, e.what(), usage.c_str());
    return kExitUsage;
  } catch (const BadInput& e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
  } catch (const Failure& e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", tool, exception_text(e).c_str());
  } catch (const std::exception& e) {
    // This handler has to stay after the one for BadInput, which derives from std::exception
    // through std::runtime_error.
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
  }
  return kExitFailed;
}

namespace {

std::string trimmed(const std::string& s) {
  const char* space = " \t\r\n";
  const size_t a = s.find_first_not_of(space);
  // Text of nothing but whitespace becomes empty here, which reference_text then reports as an
  // empty source.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

bool is_reference_text(const std::string& s) {
  return starts_with_nocase(s, "IOR:") || starts_with_nocase(s, "corbaloc:") ||
         starts_with_nocase(s, "corbaname:");
}

}  // namespace

std::string reference_text(const std::string& arg) {
  // The prefix test comes first, so an argument that begins like a reference is not tried as a
  // file name.
  if (is_reference_text(arg)) return arg;
  std::stringstream content;
  const bool from_stdin = arg == "-";
  if (from_stdin) {
    // Streaming an empty buffer sets the fail bit on content, but str() still returns an empty
    // string, so the check for empty text covers it.
    content << std::cin.rdbuf();
  } else {
    std::ifstream in(arg);
    if (!in)
      throw BadInput("'" + arg + "' is no IOR:, corbaloc: or corbaname: text, nor a file that can be read");
    content << in.rdbuf();
  }
  // Trimming removes the newline that usually ends a file, which would otherwise reach the ORB as
  // part of the reference.
  const std::string text = trimmed(content.str());
  const std::string source = from_stdin ? "standard input" : "file '" + arg + "'";
  if (text.empty()) throw BadInput(source + " is empty");
  if (!is_reference_text(text))
    throw BadInput(source + " holds no IOR:, corbaloc: or corbaname: text");
  return text;
}

CORBA::Object* object_from_text(CORBA::ORB* orb, const std::string& text) {
  try {
    CORBA::Environment env;
    return orb->string_to_object(text.c_str(), env);
  } catch (const CORBA::SystemException& e) {
    const char* why = WZ_string_to_object_refusal();
    // The core's reason is used when the minor code matches and a reason exists; otherwise the
    // original exception goes on to the caller with its type and minor code intact.
    if (e.minor() == WZ_MINOR_BAD_URL && why) throw BadInput(why);
    if (e.minor() == WZ_MINOR_BAD_NAME)
      throw BadInput(quoted(text) + ": the name after '#' cannot be read (the line above says why)");
    throw;
  }
}

}  // namespace orbpoa_tools
