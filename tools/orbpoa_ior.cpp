// orbpoa-ior: says what IOR:, corbaloc: and corbaname: texts hold (see
// docs/TOOLS.md). The core reads corbaloc texts; IORs are read part by
// part here so that every profile and component can be shown.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ior_components.h"
#include "ior_decode.h"
#include "object_key_text.h"
#include "orbcpp_names.h"
#include "report.h"
#include "tool_cli.h"

using namespace orbpoa_tools;

namespace {

// The first line must stay the usage line, because run_tool prints that line alone after a
// UsageError and the whole text only for --help.
const char kHelp[] =
    "usage: orbpoa-ior [--json] REF...\n"
    "Says what each REF holds: an IOR: text, a corbaloc: or corbaname: URL, or the\n"
    "name of a file holding one (\"-\": standard input). For an IOR the type id and\n"
    "every profile: IIOP version, host, port, the object key (as text where it is\n"
    "printable, and in hex; for a key made by this ORB's POA its interface, POA\n"
    "path, object id and lifespan) and each tagged component by name (code sets,\n"
    "TLS port and flags, ORB type; others by tag and bytes).\n"
    "  --json   one JSON array with an object for each REF\n"
    "Exit status: 0 when every REF was read, 1 when one was malformed (the message\n"
    "names the wrong part), 2 on bad usage.\n";

// `where` only labels components: with "profile 2" passed in, the first component is described as
// "profile 2: component 1", which lets a message about it name the spot. Numbers in the text count
// from 1, while the loop index counts from 0.
Report describe_iiop(const IiopProfile& p, const std::string& where) {
  Report g = Report::group("TAG_INTERNET_IOP");
  g.add_number("tag", kTagInternetIop);
  g.add_text("iiop version", std::to_string(p.major) + "." + std::to_string(p.minor));
  g.add_text("host", p.host);
  g.add_number("port", p.port);
  g.add(describe_object_key(p.object_key));
  Report& comps = g.add_list("component");
  for (size_t i = 0; i < p.components.size(); ++i)
    comps.add(describe_component(p.components[i], where + ": component " + std::to_string(i + 1)));
  return g;
}

void describe_ior(Report& g, const Ior& ior) {
  g.add_text("form", "IOR");
  g.add_text("type id", ior.type_id);
  g.add_text("byte order", ior.little_endian ? "little-endian" : "big-endian");
  // Both conditions are needed: a reference with a type id but no profiles is not reported as
  // null.
  g.add_flag("null", ior.profiles.empty() && ior.type_id.empty());
  Report& profiles = g.add_list("profile");
  for (size_t i = 0; i < ior.profiles.size(); ++i) {
    const Profile& p = ior.profiles[i];
    const std::string where = "profile " + std::to_string(i + 1);
    // The tag decides which part of a Profile is read: `iiop` for an IIOP profile, `components`
    // for a multiple-components profile, and the raw `body` for any other.
    if (p.tag == kTagInternetIop) {
      profiles.add(describe_iiop(p.iiop, where));
      continue;
    }
    const std::string name = profile_tag_name(p.tag);
    // A tag without a known name is still shown, by its number: tag 77 with no name becomes a
    // group called "tag 77".
    Report& other = profiles.add_group(name.empty() ? "tag " + std::to_string(p.tag) : name);
    other.add_number("tag", p.tag);
    if (p.tag == kTagMultipleComponents) {
      Report& comps = other.add_list("component");
      for (size_t k = 0; k < p.components.size(); ++k)
        comps.add(describe_component(p.components[k], where + ": component " + std::to_string(k + 1)));
    } else {
      other.add_text("data", hex_of(p.body));
    }
  }
}

// %xx escapes of the name part of a corbaname URL undone.
std::string unescaped_name(const std::string& s) {
  // Runs before the text is parsed as a name, so an escaped character counts as if it had been
  // typed: "a%2Fb" becomes "a/b", which the parser then sees as two components.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Gives the value of a hex digit in either case, or -1 for any other character.
    auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    // The length test comes first so that both digits exist before they are read. For "x%4" the
    // '%' is at 1 and the size is 3, so 1 + 2 >= 3 and the escape is refused.
    if (i + 2 >= s.size() || digit(s[i + 1]) < 0 || digit(s[i + 2]) < 0)
      throw BadInput("corbaname: the name after '#' has a '%' escape without two hex digits");
    out.push_back(static_cast<char>(digit(s[i + 1]) * 16 + digit(s[i + 2])));
    // Skips the two digits; the loop's own step then moves past the last of them.
    i += 2;
  }
  return out;
}

// The GIOP version each address of a corbaloc address list asks for
// ("1.0" when it gives none); the core has checked the list.
std::vector<std::string> address_versions(const std::string& list) {
  // One entry is made for each comma-separated address, in the order of the list, because
  // add_corbaloc pairs entry i with profile i. ":1.1@a:1,iiop:b:2" gives "1.1" and "1.0".
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string a = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const size_t sign = a.find('@');
    // The version starts after "iiop:" (5 characters) or after the bare ":" that stands for it
    // (1). In ":1.1@h" the '@' is at 4, so substr(1, 3) yields "1.1".
    const size_t skip = starts_with_nocase(a, "iiop:") ? 5 : 1;
    out.push_back(sign == std::string::npos ? "1.0" : a.substr(skip, sign - skip));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// A corbaloc of iiop addresses: what the core reads from it, through the
// IOR it makes of it.
void add_corbaloc(Report& g, CORBA::ORB* orb, const std::string& text) {
  // 9 is the length of "corbaloc:". Callers must pass text that starts with it, in either case.
  const std::string rest = text.substr(9);
  if (starts_with_nocase(rest, "rir:")) {
    // "rir:" names an initial reference of the ORB rather than an address, so it is reported from
    // the text alone and nothing is resolved. The '/' must be at index 4, right after "rir:",
    // unless nothing follows at all.
    const size_t slash = rest.find('/');
    if (rest.size() > 4 && slash != 4)
      throw BadInput(quoted(text) + ": something follows 'rir:' before the '/'");
    std::string name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // Both "rir:" and "rir:/" leave the name empty and stand for NameService.
    g.add_text("initial reference", name.empty() ? "NameService" : name);
    return;
  }
  // The addresses are not parsed here: the text becomes an object, the object an IOR string, and
  // that string is decoded like any IOR once its "IOR:" (4 characters) is cut off. A malformed
  // address is therefore refused by the core before address_versions looks at the list.
  CORBA::Object_var obj = object_from_text(orb, text);
  CORBA::String_var ior = orb->object_to_string(obj.in());
  const Ior decoded = decode_ior(ior_bytes_from_hex(std::string(ior.in()).substr(4)));
  const std::vector<std::string> versions = address_versions(rest.substr(0, rest.find('/')));
  Report& addrs = g.add_list("address");
  for (size_t i = 0; i < decoded.profiles.size(); ++i) {
    const IiopProfile& p = decoded.profiles[i].iiop;
    Report& a = addrs.add_group("iiop");
    // The version shown is the one written in the text, not the one in the decoded profile; "1.0"
    // also covers a profile without a matching entry.
    a.add_text("iiop version", i < versions.size() ? versions[i] : "1.0");
    a.add_text("host", p.host);
    a.add_number("port", p.port);
  }
  // A corbaloc has a single key for all its addresses, so the first profile's key is enough.
  if (!decoded.profiles.empty()) g.add(describe_object_key(decoded.profiles[0].iiop.object_key));
}

// Text that is neither IOR: nor corbaloc: is taken as corbaname: without a further test, so
// callers must pass what reference_text returns.
void describe_text(Report& g, CORBA::ORB* orb, const std::string& text) {
  if (starts_with_nocase(text, "IOR:")) return describe_ior(g, decode_ior(ior_bytes_from_hex(text.substr(4))));
  if (starts_with_nocase(text, "corbaloc:")) {
    g.add_text("form", "corbaloc");
    add_corbaloc(g, orb, text);
    return;
  }
  // corbaname:<addresses>[/key][#name]: the context as a corbaloc, then
  // the name.
  g.add_text("form", "corbaname");
  const size_t hash = text.find('#');
  // 10 is the length of "corbaname:". In "corbaname::h:2809#a/b" the '#' is at 17, so `loc` is the
  // 7 characters ":h:2809".
  std::string loc = text.substr(10, hash == std::string::npos ? std::string::npos : hash - 10);
  // Without a key the naming service's usual key is meant, so ":h:2809" becomes
  // ":h:2809/NameService". The rir: form is left alone because add_corbaloc supplies its default.
  if (!starts_with_nocase(loc, "rir:") && loc.find('/') == std::string::npos) loc += "/NameService";
  Report& context = g.add_group("naming context");
  add_corbaloc(context, orb, "corbaloc:" + loc);
  // With no '#', or nothing after it, the URL names the context itself, so an empty name is
  // reported and not parsed.
  if (hash == std::string::npos || hash + 1 == text.size()) {
    g.add_text("name", "");
    return;
  }
  std::vector<orbcpp_names::Component> name;
  std::string why;
  if (!orbcpp_names::parse(unescaped_name(text.substr(hash + 1)).c_str(), &name, &why))
    throw BadInput("corbaname: the name after '#': " + why);
  g.add_text("name", orbcpp_names::to_string(name));
  Report& parts = g.add_list("component");
  for (const auto& c : name) {
    Report& p = parts.add_group("");
    p.add_text("id", c.id);
    p.add_text("kind", c.kind);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return run_tool("orbpoa-ior", kHelp, argc, argv, [](std::vector<std::string>& args, CORBA::ORB* orb) {
    bool json = false;
    std::vector<std::string> refs;
    for (const std::string& a : args) {
      if (a == "--json")
        json = true;
      else if (a.size() > 1 && a[0] == '-' && a != "-")
        throw UsageError("unknown option '" + a + "'");
      else
        refs.push_back(a);
    }
    if (refs.empty()) throw UsageError("no REF given");
    Report all = Report::list("reference");
    int status = kExitOk;
    for (const std::string& ref : refs) {
      // The try block is inside the loop so that one malformed REF does not keep the others from
      // being read. Only BadInput is handled this way; other exceptions end the run and reach
      // run_tool.
      try {
        Report r = Report::group("");
        if (json) r.add_text("input", ref);
        // The report is complete before any of it is written, so a REF that fails here leaves no
        // half-printed text.
        describe_text(r, orb, reference_text(ref));
        if (json) {
          all.add(std::move(r));
        } else {
          if (refs.size() > 1) std::cout << "reference: " << ref << "\n";
          r.write_text(std::cout, refs.size() > 1 ? 2 : 0);
        }
      } catch (const BadInput& e) {
        // Standard output is flushed first so that the message appears after the reports already
        // written when both streams go to the same place.
        std::cout.flush();
        std::fprintf(stderr, "orbpoa-ior: %s\n", e.what());
        // A failed REF still gets an object, with "error" in place of its contents, so the array
        // has one entry for each REF in the order given.
        if (json) {
          Report failed = Report::group("");
          failed.add_text("input", ref);
          failed.add_text("error", e.what());
          all.add(std::move(failed));
        }
        status = kExitFailed;
      }
    }
    // The array can only be written once all REFs have been gone through, unlike plain text, which
    // is printed REF by REF.
    if (json) {
      all.write_json(std::cout);
      std::cout << "\n";
    }
    return status;
  });
}
