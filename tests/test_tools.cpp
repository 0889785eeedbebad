// The command-line tools orbpoa-ior, orbpoa-names and orbpoa-ping, run as
// programs: on references of this process and of a server child (a live
// object, a deactivated one, the server stopped and gone), on a reference
// omniNames made, against omniNames itself, and on malformed input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "omninames_support.h"
#include "requests_support.h"
#include "tls_support.h"

// Starts the command-line programs as separate processes and checks what a user would see of them:
// exit status, standard output and standard error. Most checks make a reference in this process or
// in a server child, turn it into text with ior_of, hand it to run_tool and search the captured
// output with field, find or a regular expression. Server children are this same test program
// started again with an environment variable that lets ToolsServerChild run; they print their
// references on standard output and serve until their input closes. The naming tests share one
// chain of state, the bindings held by the omniNames server, so the order of their steps matters.
extern char** environ;

namespace {

using namespace reqtest;

// What one finished run left behind. The streams are kept apart so that a test can demand a
// message on one and nothing on the other.
struct ToolRun {
  // Stays -1 if the program could not be started, and is set to -1 if a signal ended it, so
  // neither can pass for a real exit status of 0, 1 or 2.
  int status = -1;   // exit status, -1 when it did not exit
  std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error; a tool that never started
// therefore shows up through its status, with empty output.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs tools/<tool> with `args`, standard input from `input`, and the
// settings `env` ("NAME=VALUE") added to this process's environment.
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::string>& env = {}) {
  // mkdtemp writes the unique name over the X's in place, so this must be a writable array and not
  // a pointer to a literal. A directory for each run keeps runs from seeing one another's files.
  char dir[] = "/tmp/orbpoa-tools-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out",
                    err = std::string(dir) + "/err";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it as its standard input.
  std::ofstream(in) << input;
  const std::string path = std::string(TOOLS_DIR) + "/" + tool;
  // The vector borrows its pointers from `path` and `args`, which both outlive the spawn.
  // posix_spawn takes non-const pointers, hence the casts.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // argv has no length of its own; the null pointer ends it, and the same holds for envp below.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  // The child carries these out before the program starts: descriptors 0, 1 and 2 become the three
  // files. With files and not pipes, a tool with much output cannot block on a full pipe while
  // this process sits in waitpid.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Additions go after the inherited variables and replace none of them: a name that is already
  // set would then stand in the list twice. Pass names that this process has not set.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  ToolRun r;
  // Returns 0 on success and an error number otherwise. The program is named by its path, with no
  // search through PATH.
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The files are read after waitpid, when the tool can write no more, and before they are
  // unlinked; rmdir then needs the directory empty.
  r.out = slurp(out);
  r.err = slurp(err);
  for (const std::string& f : {in, out, err}) ::unlink(f.c_str());
  ::rmdir(dir);
  return r;
}

// Gives the stringified form of a reference. The String_var frees the ORB's string on return,
// after the result has been copied into a std::string.
std::string ior_of(CORBA::Object* obj) {
  CORBA::Environment env;
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, nullptr, env);
  CORBA::String_var s = orb->object_to_string(obj, env);
  return s.in();
}

// The value of the first "name: value" line, indented or not.
std::string field(const std::string& text, const std::string& name) {
  // `name` goes into the pattern as it is, so it must hold no regular expression characters. Only
  // spaces may stand between the line start and the name: "port" finds "  port: 2810" but not "
  // tls port: 4433". When nothing matches, the result names the field, as in "<no port>", so a
  // failed comparison explains itself.
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(^|\\n) *" + name + ": ([^\\n]*)"))) return m[2];
  return "<no " + name + ">";
}

// ---- orbpoa-ior on references this process makes -------------------------

TEST(ToolsIor, SaysWhatOurKeysSay) {
  // Three references cover the kinds of key the tool has to tell apart: a persistent one with a
  // user's id under nested POAs, a transient one from the root POA, and a persistent one with a
  // system id.
  CORBA::Environment env;
  PortableServer::POA* root = root_poa();
  ASSERT_NE(root, nullptr);
  // `east` is made beneath `branches`, and the tool must recover both levels from the key alone,
  // as "rootPOA/tool-branches/east".
  PortableServer::POA_var branches =
      make_poa(root, "tool-branches", {{'l', PortableServer::PERSISTENT}, {'a', PortableServer::USER_ID}});
  PortableServer::POA_var east =
      make_poa(branches, "east", {{'l', PortableServer::PERSISTENT}, {'a', PortableServer::USER_ID}});
  // Making a reference activates no object. None is needed, since the tool reads the text and the
  // test calls nothing.
  CORBA::Object_var account = east->create_reference_with_id(make_oid("acct-1"), "IDL:Bank/Account:1.0", env);
  CORBA::Object_var manager = root->create_reference("IDL:Bank/Manager:1.0", env);
  PortableServer::POA_var ledger = make_poa(root, "tool-ledger", {{'l', PortableServer::PERSISTENT}});
  CORBA::Object_var entry = ledger->create_reference("IDL:Bank/Entry:1.0", env);

  const ToolRun a = run_tool("orbpoa-ior", {ior_of(account.in())});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(field(a.out, "type id"), "IDL:Bank/Account:1.0");
  EXPECT_EQ(field(a.out, "iiop version"), "1.2");
  EXPECT_EQ(field(a.out, "host"), "127.0.0.1");
  EXPECT_EQ(field(a.out, "port"), std::to_string(ORBCTL_listen_port()));
  EXPECT_EQ(field(a.out, "made by"), "this ORB's POA");
  EXPECT_EQ(field(a.out, "interface"), "IDL:Bank/Account:1.0");
  EXPECT_EQ(field(a.out, "poa path"), "rootPOA/tool-branches/east");
  EXPECT_EQ(field(a.out, "id assignment"), "USER_ID");
  // The label and the text stand on two lines, so the whole passage is searched for; field reads
  // one line only.
  EXPECT_NE(a.out.find("object id:\n      text: acct-1\n"), std::string::npos) << a.out;
  EXPECT_EQ(field(a.out, "lifespan"), "PERSISTENT");
  // A persistent reference must not be tied to one run, so no stamp may be shown for it.
  EXPECT_EQ(a.out.find("run stamp"), std::string::npos) << a.out;
  // field returns the first match, which is the entry for char. The one for wide characters comes
  // later in the output and needs the plain search below.
  EXPECT_EQ(field(a.out, "native"), "ISO-8859-1 (0x00010001)") << "TAG_CODE_SETS, char";
  EXPECT_NE(a.out.find("native: UTF-16 (0x00010109)"), std::string::npos) << a.out;

  // JSON goes out on one piece of text without spaces after the colons, so the searches below
  // match name and value together, character for character.
  const ToolRun e = run_tool("orbpoa-ior", {"--json", ior_of(entry.in())});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_NE(e.out.find("\"poa_path\":\"rootPOA/tool-ledger\""), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("\"id_assignment\":\"SYSTEM_ID\""), std::string::npos) << e.out;
  // Checks the process id in the key against this process, which made the reference; the tool's
  // own id would be a different one.
  EXPECT_NE(e.out.find("\"made_by_process\":" + std::to_string(::getpid())), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("\"lifespan\":\"PERSISTENT\""), std::string::npos) << e.out;
  EXPECT_EQ(e.out.front(), '[');

  // A TRANSIENT reference's key is in the short form that only its own
  // run reads: the tool, another process, learns its lifespan and stamp.
  const ToolRun m = run_tool("orbpoa-ior", {"--json", ior_of(manager.in())});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.out.find("\"type_id\":\"IDL:Bank/Manager:1.0\""), std::string::npos) << m.out;
  // One long string pins down the order too: lifespan and run stamp follow directly on the maker,
  // with no field between them.
  EXPECT_NE(m.out.find("\"made_by\":\"this ORB's POA\",\"lifespan\":\"TRANSIENT\",\"run_stamp\":\"0x"),
            std::string::npos) << m.out;
  // The path cannot be learned from the short key, so the field must be left out and not printed
  // empty.
  EXPECT_EQ(m.out.find("poa_path"), std::string::npos) << m.out;
}

// Each text is given to the tool as an argument, and the lines it must print are looked for in
// order. The references need not lead to a running server.
TEST(ToolsIor, ReadsCorbalocTextsThroughTheCore) {
  CORBA::Environment env;
  PortableServer::POA* root = root_poa();
  // PERSISTENT matters here: the tool is another process and could not read the POA path from a
  // transient key.
  PortableServer::POA_var vault = make_poa(root, "tool-vault", {{'l', PortableServer::PERSISTENT}});
  CORBA::Object_var obj = vault->create_reference("IDL:Bank/Manager:1.0", env);
  // Our key, %-escaped, reached through a corbaloc.
  uint32_t len = 0;
  // The key comes back in memory that the caller owns, with its length in `len`; CORBA_free
  // releases it once it has been escaped.
  unsigned char* key = ORBCTL_object_key(obj->get_ref(), &len);
  std::string escaped;
  for (uint32_t i = 0; i < len; ++i) {
    // Room for '%', two hex digits and the closing zero. The bytes are unsigned, so two digits are
    // enough: 0x2f becomes "%2f".
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02x", key[i]);
    escaped += buf;
  }
  CORBA_free(key);
  // Examples of what is left to defaults: ":[::1]:7" names no version and is read as 1.0, and the
  // corbaname text names no key and gets "NameService". Escapes are undone, so "a%2fb" is shown as
  // "a/b", and "branch-1.east" splits at the dot into id and kind.
  struct Case {
    std::string text;
    std::vector<std::string> expected;   // lines of the output, in order
  } cases[] = {
      {"corbaloc::127.0.0.1:2809/NameService",
       {"form: corbaloc", "  iiop version: 1.0", "  host: 127.0.0.1", "  port: 2809", "  text: NameService",
        "  made by: not this ORB's POA (another ORB, or a plain key)"}},
      {"corbaloc:iiop:1.2@h1.example:99,:[::1]:7/a%2fb",
       {"address 1 (iiop):", "  iiop version: 1.2", "  host: h1.example", "  port: 99", "address 2 (iiop):",
        "  iiop version: 1.0", "  host: ::1", "  port: 7", "  text: a/b"}},
      {"corbaloc::10.1.2.3:4000/" + escaped,
       {"  host: 10.1.2.3", "  made by: this ORB's POA", "  interface: IDL:Bank/Manager:1.0", "  poa path: rootPOA/tool-vault"}},
      {"corbaloc:rir:/TradingService", {"form: corbaloc", "initial reference: TradingService"}},
      {"corbaname::ns.example:2900#bank/branch-1.east",
       {"form: corbaname", "naming context:", "    host: ns.example", "    port: 2900", "    text: NameService",
        "name: bank/branch-1.east", "component 2:", "  id: branch-1", "  kind: east"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ToolRun r = run_tool("orbpoa-ior", {c.text});
    ASSERT_EQ(r.status, 0) << r.err;
    // The search moves on behind each line it finds, so the expected lines must come in this
    // order, though others may stand between them. The added newline makes a match run to the end
    // of its line: "  port: 7" does not accept "  port: 77". The start is not tied down, so deeper
    // indentation also passes.
    size_t at = 0;
    for (const std::string& line : c.expected) {
      const size_t found = r.out.find(line + "\n", at);
      ASSERT_NE(found, std::string::npos) << "'" << line << "' after offset " << at << " in\n" << r.out;
      at = found + line.size();
    }
  }
}

// The same reference is given in three ways, and the output of the direct argument is the measure
// for the other two.
TEST(ToolsIor, ReadsAReferenceFromAFileAndFromStandardInput) {
  CORBA::Environment env;
  CORBA::Object_var obj = root_poa()->create_reference("IDL:Bank/Manager:1.0", env);
  const std::string ior = ior_of(obj.in());
  const std::string file = "/tmp/orbpoa-tools-ref-" + std::to_string(::getpid());
  // The empty line and the spaces in front are deliberate input: the tool has to skip white space
  // around a reference in a file.
  std::ofstream(file) << "\n  " << ior << "\n";
  const ToolRun from_file = run_tool("orbpoa-ior", {file});
  const ToolRun from_stdin = run_tool("orbpoa-ior", {"-"}, ior + "\n");
  const ToolRun direct = run_tool("orbpoa-ior", {ior});
  ::unlink(file.c_str());
  // Checked first and with ASSERT, since comparing with the output of a failed run would prove
  // nothing.
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, direct.out);
  EXPECT_EQ(from_stdin.out, direct.out);
}

// An IOR of another ORB, written with the core's encoder in either byte
// order: an IIOP 1.2 profile with an ORB type, a TLS component (its port
// left out when `short_tls`), an alternate address and a component of an
// unknown tag; a TAG_MULTIPLE_COMPONENTS profile with code sets; a profile
// of an unknown tag.
std::string foreign_ior(bool big_endian, bool short_tls) {
  // The encoder's argument is 1 for big-endian, while the octet that opens an IOR says the
  // opposite: 0 for big-endian, 1 for little-endian. The two must agree, or a reader would swap
  // every number.
  CDR* c = WZ_cdr_create_encoder(big_endian ? 1 : 0);
  unsigned char order = big_endian ? 0 : 1, v1 = 1, v2 = 2;
  // The encoder takes its values by address; these helpers give literals an address and keep the
  // layout below readable.
  auto ul = [&](uint32_t v) { WZ_cdr_unsigned_long(c, &v); };
  auto us = [&](uint16_t v) { WZ_cdr_unsigned_short(c, &v); };
  auto str = [&](const char* s) {
    char* p = const_cast<char*>(s);
    WZ_cdr_string(c, &p);
  };
  // A sequence of octets: the length as an unsigned long, then the bytes without alignment or
  // swapping, so they look the same in both byte orders.
  auto raw = [&](std::vector<unsigned char> bytes) {
    ul(static_cast<uint32_t>(bytes.size()));
    cdr_bytes(c, bytes.data(), static_cast<uint32_t>(bytes.size()));
  };
  WZ_cdr_octet(c, &order);
  str("IDL:Other/Thing:1.0");
  // The number of profiles. It has to equal the number written below, as do the component counts
  // further down; a reader relies on them to know where to stop.
  ul(3);
  ul(0);  // TAG_INTERNET_IOP
  // Each begin has its end, and the pairs nest: the components of this profile lie within its
  // body, which closes only after the last of them.
  WZ_cdr_encapsulation_begin(c);
  WZ_cdr_octet(c, &v1);
  WZ_cdr_octet(c, &v2);
  str("thing.example");
  us(12345);
  // Seven octets that do not have the form of this ORB's keys, so the tool must show them as hex,
  // 14010f006b6579, and say that another ORB made them.
  raw({0x14, 0x01, 0x0f, 0x00, 'k', 'e', 'y'});
  // Four components follow: ORB type, TLS, alternate address and the unknown tag.
  ul(4);
  ul(0);  // TAG_ORB_TYPE
  WZ_cdr_encapsulation_begin(c);
  ul(0x54414f00);
  WZ_cdr_encapsulation_end(c);
  ul(20);  // TAG_SSL_SEC_TRANS
  WZ_cdr_encapsulation_begin(c);
  // What the target supports, as a sum of bits: 0x02 integrity, 0x04 confidentiality, 0x20 trust
  // in target, 0x40 trust in client. The next value, what it requires, is 0x46: the same without
  // 0x20.
  us(0x66);
  us(0x46);
  // Without the port the component ends right after the two option words. Its length is still
  // correct, so only a reader that checks the bounds of the component itself notices that the port
  // is absent.
  if (!short_tls) us(4433);
  WZ_cdr_encapsulation_end(c);
  ul(3);  // TAG_ALTERNATE_IIOP_ADDRESS
  WZ_cdr_encapsulation_begin(c);
  str("backup.example");
  us(2810);
  WZ_cdr_encapsulation_end(c);
  // A tag that the tool has no name for; it must show the number and the raw data and carry on
  // with the next profile.
  ul(0x12345678);
  raw({0x0a, 0x0b, 0x0c});
  WZ_cdr_encapsulation_end(c);
  ul(1);  // TAG_MULTIPLE_COMPONENTS
  WZ_cdr_encapsulation_begin(c);
  ul(1);
  ul(1);  // TAG_CODE_SETS
  WZ_cdr_encapsulation_begin(c);
  // Code sets for char: the native one, a count of one, and that one conversion set. The two
  // values after them are for wide characters: a native set and a count of zero, which the tool
  // prints as "conversion: none".
  ul(0x05010001);
  ul(1);
  ul(0x00010001);
  ul(0x00010100);
  ul(0);
  WZ_cdr_encapsulation_end(c);
  WZ_cdr_encapsulation_end(c);
  ul(99);
  raw({1, 2, 3, 4});
  uint32_t n = 0;
  // The bytes belong to the encoder, so they are turned into text before it is destroyed.
  const unsigned char* data = WZ_cdr_data(c, &n);
  static const char digits[] = "0123456789abcdef";
  std::string text = "IOR:";
  // Two digits for each byte, the high half first: 0x4f gives "4f".
  for (uint32_t i = 0; i < n; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  WZ_cdr_destroy(c);
  return text;
}

// Both byte orders must give the same lines, apart from the one that names the order; a number
// read without swapping would show at once, as in the port 12345.
TEST(ToolsIor, NamesTheComponentsOfOtherOrbsInEitherByteOrder) {
  for (bool big_endian : {true, false}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const ToolRun r = run_tool("orbpoa-ior", {foreign_ior(big_endian, false)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {
        std::string("byte order: ") + (big_endian ? "big-endian" : "little-endian"),
        "profile 1 (TAG_INTERNET_IOP):",
        "  host: thing.example",
        "  port: 12345",
        "    hex: 14010f006b6579",
        "    made by: not this ORB's POA (another ORB, or a plain key)",
        "  component 1 (TAG_ORB_TYPE):",
        "    orb type: 0x54414f00 (\"TAO\"), TAO",
        "  component 2 (TAG_SSL_SEC_TRANS):",
        "    tls port: 4433",
        "    target supports: Integrity,Confidentiality,EstablishTrustInTarget,EstablishTrustInClient",
        "    target requires: Integrity,Confidentiality,EstablishTrustInClient",
        "  component 3 (TAG_ALTERNATE_IIOP_ADDRESS):",
        "    host: backup.example",
        "    port: 2810",
        "  component 4 (tag 0x12345678):",
        "    name: unknown",
        "    data: 0a0b0c",
        "profile 2 (TAG_MULTIPLE_COMPONENTS):",
        "  component 1 (TAG_CODE_SETS):",
        "      native: UTF-8 (0x05010001)",
        "      conversion 1: ISO-8859-1 (0x00010001)",
        "      native: UCS-2 level 1 (0x00010100)",
        "      conversion: none",
        "profile 3 (tag 99):",
        "  data: 01020304",
    };
    // Searching onward from the last match keeps repeated labels apart: the second "native" line
    // has to come after the first, and port 2810 after the alternate host.
    size_t at = 0;
    for (const std::string& line : expected) {
      const size_t found = r.out.find(line + "\n", at);
      ASSERT_NE(found, std::string::npos) << "'" << line << "' after offset " << at << " in\n" << r.out;
      at = found + line.size();
    }
  }
  // One byte order is enough for the failure. The message must lead to the exact place, profile
  // and component, and the exit status is 1, as for other unreadable input.
  const ToolRun bad = run_tool("orbpoa-ior", {foreign_ior(true, true)});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("profile 1: component 2 (TAG_SSL_SEC_TRANS): the port runs past the end"),
            std::string::npos)
      << bad.err;
}

// ---- against omniNames ------------------------------------------------------

using ToolsOmniNames = naming_test::NamingServerTest;

// A reference from a real foreign ORB, where the test above builds one by hand.
TEST_F(ToolsOmniNames, ReadsTheIorOmniNamesMade) {
  // omniNames writes its root context's IOR in its log when it starts.
  std::smatch m;
  const std::string log = server_->output();
  // Takes the first IOR in the log. The match holds positions in `log`, not copies, so `log` must
  // live as long as `m` is used.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("IOR:[0-9a-f]+"))) << log;
  const ToolRun r = run_tool("orbpoa-ior", {m[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field(r.out, "type id"), "IDL:omg.org/CosNaming/NamingContextExt:1.0");
  EXPECT_EQ(field(r.out, "port"), std::to_string(server_->port()));
  EXPECT_EQ(field(r.out, "text"), "NameService");
  EXPECT_NE(r.out.find("(TAG_ORB_TYPE):\n    tag: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("omniORB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(TAG_CODE_SETS):"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("name: unknown"), std::string::npos) << "a component of its own, by tag:\n" << r.out;
}

// Runs every command of orbpoa-names against one live server, with its failures, and ends with an
// empty naming service.
TEST_F(ToolsOmniNames, EditsAndListsTheNamingService) {
  CORBA::Environment env;
  CORBA::Object_var obj = root_poa()->create_reference("IDL:Bank/Manager:1.0", env);
  CORBA::Object_var other = root_poa()->create_reference("IDL:Bank/Other:1.0", env);
  const std::string ior = ior_of(obj.in()), other_ior = ior_of(other.in());
  const std::string init = "NameService=" + server_->corbaloc();
  // Takes the arguments by value, so putting the option in front of them leaves the step's own
  // list unchanged for the trace.
  auto names = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-ORBInitRef", init});
    return run_tool("orbpoa-names", args);
  };
  // The object key an IOR's first profile carries, as orbpoa-ior says it.
  auto key_of = [](const std::string& text) { return field(run_tool("orbpoa-ior", {text}).out, "hex"); };
  // The steps build on one another and cannot be reordered: the second "mkdir bank" fails because
  // the first succeeded, and "rmdir bank" works only after both of its bindings are gone.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;   // the whole output ("*": not compared)
    std::string err;   // a part of the message
  } steps[] = {
      {{"list"}, 0, "", ""},
      {{"mkdir", "bank"}, 0, "", ""},
      {{"mkdir", "bank"}, 1, "", "'bank' is bound already"},
      {{"mkdir", "bank/sub.ctx"}, 0, "", ""},
      {{"bind", "bank/branch-1.east", ior}, 0, "", ""},
      {{"bind", "bank/branch-1.east", other_ior}, 1, "", "'bank/branch-1.east' is bound already"},
      {{"bind", "nowhere/x", ior}, 1, "", "'nowhere/x' is not bound: 'nowhere' is missing"},
      {{"list"}, 0, "bank/\n", ""},
      {{"list", "bank"}, 0, "branch-1.east\nsub.ctx/\n", ""},
      {{"list", "-r"}, 0, "bank/\nbank/branch-1.east\nbank/sub.ctx/\n", ""},
      {{"list", "bank/branch-1.east"}, 1, "", "is bound to an object, not a context"},
      {{"resolve", "bank/branch-1.east"}, 0, "*", ""},
      {{"rebind", "bank/branch-1.east", other_ior}, 0, "", ""},
      {{"resolve", "bank/missing"}, 1, "", "'bank/missing' is not bound: 'bank/missing' is missing"},
      {{"rmdir", "bank"}, 1, "", "'bank' is not empty"},
      {{"rmdir", "bank/branch-1.east"}, 1, "", "bound to an object, not a context"},
      {{"unbind", "bank/branch-1.east"}, 0, "", ""},
      {{"unbind", "bank/branch-1.east"}, 1, "", "is not bound"},
      {{"rmdir", "bank/sub.ctx"}, 0, "", ""},
      {{"rmdir", "bank"}, 0, "", ""},
      {{"list", "-r"}, 0, "", ""},
  };
  std::string resolved;
  for (const Step& s : steps) {
    std::string what;
    // Cut at 40 characters, since a whole IOR would bury the rest of the trace.
    for (const std::string& a : s.args) what += a.substr(0, 40) + " ";
    SCOPED_TRACE(what);
    const ToolRun r = names(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    // The text of a resolved reference is not fixed in advance, so it is kept for the comparison
    // of keys after the loop.
    if (s.out != "*") EXPECT_EQ(r.out, s.out);
    else resolved = r.out;
    // An empty `err` is found in any text and so checks nothing; for steps that succeed, the
    // comparison below demands that standard error is empty.
    EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err;
    if (s.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
  // What was bound comes back from resolve: the same object key.
  ASSERT_EQ(resolved.substr(0, 4), "IOR:");
  // The last character is the newline of the output and is dropped. The check before has ruled out
  // an empty string, for which size() - 1 would wrap around. The resolve ran before the rebind, so
  // the key is that of `ior` and not of `other_ior`.
  EXPECT_EQ(key_of(resolved.substr(0, resolved.size() - 1)), key_of(ior));
}

TEST_F(ToolsOmniNames, TakesTheNamingServiceFromTheEnvironment) {
  ::setenv("ORB_INIT_REF", ("NameService=" + server_->corbaloc()).c_str(), 1);
  // run_tool copies the environment anew at each call, so these three runs see the variable and
  // the last run, after unsetenv, does not.
  const ToolRun made = run_tool("orbpoa-names", {"mkdir", "from-env"});
  const ToolRun listed = run_tool("orbpoa-names", {"list"});
  const ToolRun removed = run_tool("orbpoa-names", {"rmdir", "from-env"});
  ::unsetenv("ORB_INIT_REF");
  EXPECT_EQ(made.status, 0) << made.err;
  // An exact comparison: it holds only while nothing else is bound in the root context.
  EXPECT_EQ(listed.out, "from-env/\n");
  EXPECT_EQ(removed.status, 0) << removed.err;
  const ToolRun none = run_tool("orbpoa-names", {"list"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no naming service is configured"), std::string::npos) << none.err;
}

// ---- orbpoa-ping on a server process ----------------------------------------

// The server child: a live object and a deactivated one, served until its
// input closes.
TEST(ToolsServerChild, Serve) {
  // In an ordinary run of all tests the variable is not set, and the test steps aside; otherwise
  // it would wait for its input to close.
  if (!std::getenv("TOOLS_SERVER_CHILD")) GTEST_SKIP() << "runs only as the server process of ToolsPing";
  CORBA::Environment env;
  PortableServer::POA* root = root_poa();
  PortableServer::POA_var poa =
      make_poa(root, "pinged", {{'a', PortableServer::USER_ID}, {'l', PortableServer::PERSISTENT}});
  PortableServer::POAManager_var manager = root->the_POAManager(env);
  manager->activate(env);
  // Both servants live on the stack of this function, so they must stay in scope for as long as
  // requests can reach them.
  PingServant live, gone;
  poa->activate_object_with_id(make_oid("live"), &live, env);
  poa->activate_object_with_id(make_oid("gone"), &gone, env);
  // id_to_reference needs an active object, so both references are taken before "gone" is
  // deactivated.
  CORBA::Object_var live_ref = poa->id_to_reference(make_oid("live"), env);
  CORBA::Object_var gone_ref = poa->id_to_reference(make_oid("gone"), env);
  poa->deactivate_object(make_oid("gone"), env);
  // The parents read these lines in the order written here: LIVE, then GONE or TLSPORT. A new line
  // belongs where it keeps that order.
  std::printf("LIVE %s\nGONE %s\n", ior_of(live_ref.in()).c_str(), ior_of(gone_ref.in()).c_str());
  std::printf("TLSPORT %d\n", ORBCTL_tls_listen_port());
  // Standard output to a pipe is buffered in blocks; without the flush the parent would wait for
  // lines that are still in this process.
  std::fflush(stdout);
  childtest::serve_until_input_closes();
  // Deactivates the object while its servant still exists; the servant is destroyed when the
  // function returns.
  poa->deactivate_object(make_oid("live"), env);
}

TEST(ToolsPing, TellsALiveADeactivatedAStoppedAndAGoneServerApart) {
  // Port 0 lets the system pick a free port; the test learns it through the reference that the
  // child prints.
  childtest::Child child =
      childtest::start_self("ToolsServerChild.*", "TOOLS_SERVER_CHILD", {{"ORB_LISTEN", "127.0.0.1:0"}});
  ASSERT_GT(child.pid, 0);
  const std::string live = childtest::line_after(child.from_child, "LIVE ");
  const std::string gone = childtest::line_after(child.from_child, "GONE ");
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(gone.empty());
  const ToolRun up = run_tool("orbpoa-ping", {live, "-n", "3"});
  const ToolRun deactivated = run_tool("orbpoa-ping", {gone});
  ::kill(child.pid, SIGSTOP);
  // A stopped process keeps its listening socket, so the system can still take the connection, but
  // no reply comes: the call runs into its 300 ms limit and is not refused.
  const ToolRun stopped = run_tool("orbpoa-ping", {live, "--timeout", "300"});
  ::kill(child.pid, SIGCONT);
  // SIGCONT has to come first, since a stopped child could not notice that its input has closed.
  // Once it has exited, nothing listens on the port, which the last ping relies on.
  EXPECT_TRUE(childtest::exited_ok(childtest::finish(child)));
  const ToolRun ended = run_tool("orbpoa-ping", {live});

  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(std::regex_search(up.out, std::regex("^pinging 127\\.0\\.0\\.1:[0-9]+\n1: exists, [0-9.]+ ms\n"
                                                   "2: exists, [0-9.]+ ms\n3: exists, [0-9.]+ ms\n3 of 3 calls")))
      << up.out;
  // Three failures with one exit status, 1; only the text tells them apart. The cases refer to the
  // runs above and do not copy them.
  struct Case {
    const char* what;
    const ToolRun& run;
    const char* says;
  } failed[] = {{"deactivated", deactivated, "1: does not exist"},
                {"stopped", stopped, "1: timed out after 300 ms"},
                {"gone", ended, "1: cannot be reached"}};
  for (const Case& c : failed) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run.status, 1) << c.run.out << c.run.err;
    EXPECT_NE(c.run.out.find(c.says), std::string::npos) << c.run.out;
  }
}

// A TLS-only server child that wants clients' certificates: orbpoa-ior
// shows its TLS component, orbpoa-ping reaches it over TLS with the right
// certificate and is turned away without one or with another authority.
TEST(ToolsTls, TheComponentAndPingsOverTls) {
  tlstest::Pki pki;
  ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
  childtest::Child child = childtest::start_self(
      "ToolsServerChild.*", "TOOLS_SERVER_CHILD",
      {{"ORB_TLS_LISTEN", "127.0.0.1:0"}, {"ORB_TLS_ONLY", "1"}, {"ORB_TLS_CERT", pki.server.cert.c_str()},
       {"ORB_TLS_KEY", pki.server.key.c_str()}, {"ORB_TLS_CA", pki.ca.c_str()}, {"ORB_TLS_VERIFY", "require"}});
  ASSERT_GT(child.pid, 0);
  const std::string live = childtest::line_after(child.from_child, "LIVE ");
  // line_after passes over the GONE line, which this test does not need.
  const std::string tls_port = childtest::line_after(child.from_child, "TLSPORT ");
  ASSERT_FALSE(live.empty());
  const ToolRun ior = run_tool("orbpoa-ior", {live});
  // The settings go to the single tool run through its environment, so this process and the other
  // runs stay without them.
  const std::vector<std::string> right = {"ORB_TLS_CA=" + pki.ca, "ORB_TLS_CERT=" + pki.client.cert,
                                          "ORB_TLS_KEY=" + pki.client.key};
  const ToolRun with_cert = run_tool("orbpoa-ping", {live}, "", right);
  const ToolRun without_cert = run_tool("orbpoa-ping", {live}, "", {"ORB_TLS_CA=" + pki.ca});
  // The certificate is the right one here, but the client is told to trust another authority, so
  // it is the server's certificate that fails to verify.
  const ToolRun other_ca = run_tool("orbpoa-ping", {live}, "",
                                    {"ORB_TLS_CA=" + pki.other_ca, "ORB_TLS_CERT=" + pki.client.cert,
                                     "ORB_TLS_KEY=" + pki.client.key});
  // The child is ended before the results are checked: an ASSERT that leaves the test early then
  // leaves no server running.
  EXPECT_TRUE(childtest::exited_ok(childtest::finish(child)));

  ASSERT_EQ(ior.status, 0) << ior.err;
  EXPECT_EQ(field(ior.out, "port"), "0") << "no plain port";
  // Matches four lines in a row, so the port is known to belong to the TLS component; it must be
  // the very port the child reported.
  EXPECT_NE(ior.out.find("(TAG_SSL_SEC_TRANS):\n    tag: 20\n    name: TAG_SSL_SEC_TRANS\n    tls port: " +
                         tls_port + "\n"),
            std::string::npos)
      << ior.out;
  EXPECT_EQ(field(ior.out, "target requires"), "Integrity,Confidentiality,EstablishTrustInClient");
  EXPECT_EQ(with_cert.status, 0) << with_cert.out << with_cert.err;
  EXPECT_NE(with_cert.out.find("1: exists"), std::string::npos) << with_cert.out;
  // From outside, a failed handshake reads the same as a server that is gone: "cannot be reached",
  // status 1.
  for (const ToolRun* r : {&without_cert, &other_ca}) {
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    EXPECT_NE(r->out.find("1: cannot be reached"), std::string::npos) << r->out;
  }
}

// ---- malformed input and bad usage ----------------------------------------

TEST(Tools, RefuseMalformedInputNamingTheWrongPart) {
  CORBA::Environment env;
  CORBA::Object_var obj = root_poa()->create_reference("IDL:Bank/Manager:1.0", env);
  // A sound reference from which broken ones are made, each with one defect, so the message can be
  // tied to that defect.
  const std::string ior = ior_of(obj.in());
  const std::string empty_file = "/tmp/orbpoa-tools-empty-" + std::to_string(::getpid());
  std::ofstream(empty_file).close();
  // Status 2 stands for a wrong command line, 1 for input that is well placed but cannot be read.
  // "IOR:07" puts a wrong byte-order octet in front of the rest of a good reference, and the first
  // 120 characters hold (120 - 4) / 2 = 58 whole bytes, an even cut that ends inside the first
  // profile.
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    // Offsets count from 0 over the whole text, prefix included: in "IOR:01zz" the first 'z' is at
    // 6. In an object key they count from the start of the key, so the '%' of "a%2" is at 1.
    std::string message;   // a part of standard error
  } cases[] = {
      {"orbpoa-ior", {}, 2, "no REF given"},
      {"orbpoa-ior", {"--yaml", ior}, 2, "unknown option '--yaml'"},
      {"orbpoa-ior", {"-ORBNoSuchOption", "1", ior}, 2, "-ORB option"},
      {"orbpoa-ior", {"IOR:"}, 1, "no hex digits"},
      {"orbpoa-ior", {"IOR:0"}, 1, "an odd number of hex digits"},
      {"orbpoa-ior", {"IOR:01zz"}, 1, "'z' at offset 6 is not a hex digit"},
      {"orbpoa-ior", {"IOR:07" + ior.substr(6)}, 1, "byte-order octet"},
      {"orbpoa-ior", {ior.substr(0, 120)}, 1, "profile 1's body's length"},
      {"orbpoa-ior", {ior + "00"}, 1, "bytes after its last profile"},
      {"orbpoa-ior", {"corbaloc::h:99999/k"}, 1, "port \"99999\" is not a number from 1 to 65535"},
      {"orbpoa-ior", {"corbaloc:iiop:2.0@h/k"}, 1, "version \"2.0\" is not 1.<minor>"},
      {"orbpoa-ior", {"corbaloc::h_x/k"}, 1, "host \"h_x\" is not a host name or address"},
      {"orbpoa-ior", {"corbaloc:ftp:h/k"}, 1, "address 1 \"ftp:h\": not iiop:, ':' or rir:"},
      {"orbpoa-ior", {"corbaloc::h:1"}, 1, "corbaloc: no '/' and object key"},
      {"orbpoa-ior", {"corbaloc::h/a%2"}, 1, "object key \"a%2\": '%' at offset 1"},
      {"orbpoa-ior", {"corbaname::h#a//b"}, 1, "the name after '#': component 2 is empty"},
      {"orbpoa-ior", {"corbaname::h#a.b.c"}, 1, "component 1 has a second unescaped '.'"},
      {"orbpoa-ior", {"/no/such/file"}, 1, "nor a file that can be read"},
      {"orbpoa-ior", {empty_file}, 1, "is empty"},
      {"orbpoa-names", {}, 2, "no COMMAND given"},
      {"orbpoa-names", {"move", "a", "b"}, 2, "unknown COMMAND 'move'"},
      {"orbpoa-names", {"bind", "a"}, 2, "bind takes PATH and REF"},
      {"orbpoa-names", {"list", "-x"}, 2, "unknown option '-x'"},
      {"orbpoa-names", {"list", "a//b"}, 1, "PATH 'a//b': component 2 is empty"},
      {"orbpoa-names", {"unbind", "a\\"}, 1, "it ends in an escape '\\' with nothing to escape"},
      {"orbpoa-names", {"bind", "a", "IOR:zz"}, 1, "IOR: \"z\" at offset 4 is not a hex digit"},
      {"orbpoa-names", {"-ORBInitRef", "NameService=corbaloc::h:0/NameService", "list"}, 1,
       "the naming service's URL: corbaloc address 1 \":h:0\": port \"0\""},
      {"orbpoa-ping", {}, 2, "no REF given"},
      {"orbpoa-ping", {ior, "-n", "0"}, 2, "-n takes a COUNT from 1 to 1000000, not '0'"},
      {"orbpoa-ping", {ior, "--timeout", "soon"}, 2, "--timeout takes MS"},
      {"orbpoa-ping", {ior, "-n"}, 2, "-n needs a value"},
      {"orbpoa-ping", {ior, ior}, 2, "more than one REF"},
      {"orbpoa-ping", {"corbaloc::h:0/k"}, 1, "port \"0\" is not a number from 1 to 65535"},
      {"orbpoa-ping", {"corbaname::h#a//b"}, 1, "the name after '#' cannot be read"},
  };
  for (const Case& c : cases) {
    std::string what = c.tool;
    for (const std::string& a : c.args) what += " " + a.substr(0, 40);
    SCOPED_TRACE(what);
    const ToolRun r = run_tool(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Compares two truth values, so it checks both ways: the usage line must appear with status 2
    // and must be absent with status 1.
    EXPECT_EQ(r.err.find("usage:") != std::string::npos, c.status == 2) << "the usage line with bad usage only";
  }
  ::unlink(empty_file.c_str());
}

// Help was asked for, so it goes to standard output with status 0, unlike the usage line printed
// for a wrong command line.
TEST(Tools, HelpDescribesEachAndSucceeds) {
  for (const char* tool : {"orbpoa-ior", "orbpoa-names", "orbpoa-ping"}) {
    SCOPED_TRACE(tool);
    const ToolRun r = run_tool(tool, {"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the very start, so the output has to begin with the
    // usage line.
    EXPECT_EQ(r.out.rfind(std::string("usage: ") + tool, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
  }
}

}  // namespace
