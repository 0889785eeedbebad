// What the three tools share on their command line: the exit statuses
// (0 success, 1 a failure the tool reports, 2 bad usage), the run of a
// tool's body with its failures turned into one message each, reading a
// reference given as text or as a file, and starting the ORB with the
// "-ORB" options. No locks.
#ifndef ORBPOA_TOOLS_TOOL_CLI_H
#define ORBPOA_TOOLS_TOOL_CLI_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ior_decode.h"
#include "orbcpp.h"

namespace orbpoa_tools {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

// A command line of the wrong shape; the tool prints it with its usage.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// A failure the tool reports as it is (exit 1).
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what) : std::runtime_error(what) {}
};

// Runs `body` and returns its exit status. "--help" or "-h" anywhere among
// the arguments prints `help` and gives 0. A UsageError prints
// "<tool>: <message>" and the usage line (the first line of `help`) and
// gives 2; BadInput, Failure and CORBA exceptions print "<tool>: <message>"
// and give 1.
int run_tool(const char* tool, const char* help, int argc, char** argv,
             const std::function<int(std::vector<std::string>& args, CORBA::ORB* orb)>& body);

// The text of a reference argument: IOR:, corbaloc: or corbaname: text as
// it is, "-" for standard input, else the name of a file holding one
// (surrounding white space dropped). Throws BadInput naming what is wrong.
std::string reference_text(const std::string& arg);

// The object `text` names, read by the core; BadInput naming the part the
// core refused, or the exception the core raised for a text it could read.
CORBA::Object* object_from_text(CORBA::ORB* orb, const std::string& text);

// "COMM_FAILURE (minor 0x..., completed NO)", a user exception by its name.
std::string exception_text(const CORBA::Exception& e);

// 'text' in quotes for a message, cut short after 60 characters.
std::string quoted(const std::string& text);

// True when `text` starts with `prefix`, letters in either case.
bool starts_with_nocase(const std::string& text, const char* prefix);

}  // namespace orbpoa_tools

#endif
