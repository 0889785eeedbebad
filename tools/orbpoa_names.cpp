// orbpoa-names: lists and edits a CosNaming naming service (see
// docs/TOOLS.md), through the CosNaming library's client.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <CosNaming.h>

#include "orbcpp_names.h"
#include "tool_cli.h"

using namespace orbpoa_tools;

namespace {

const char kHelp[] =
    "usage: orbpoa-names [ORB options] COMMAND [ARGUMENTS]\n"
    "Lists and edits the naming service given by -ORBInitRef NameService=URL (or\n"
    "-ORBDefaultInitRef, or the settings ORB_INIT_REF and ORB_DEFAULT_INIT_REF).\n"
    "PATH is a stringified name: components separated by '/', an id and a kind\n"
    "separated by '.', '\\' escaping '/', '.' and '\\' (\"bank/branch-1.east\").\n"
    "  list [-r] [PATH]   the bindings of the context at PATH (default: the root),\n"
    "                     contexts ending in '/'; -r: the whole tree below it\n"
    "  resolve PATH       the IOR of the object bound at PATH\n"
    "  bind PATH REF      binds REF (IOR:, corbaloc:, corbaname: text or a file)\n"
    "  rebind PATH REF    binds REF, replacing a binding already there\n"
    "  mkdir PATH         binds a new context at PATH\n"
    "  unbind PATH        removes the binding at PATH\n"
    "  rmdir PATH         destroys the empty context at PATH and removes its binding\n"
    "Exit status: 0 on success, 1 on a failure it reports (a name not bound, a\n"
    "malformed PATH or REF, the naming service out of reach), 2 on bad usage.\n";

// Bounds the recursion of list_context, where the starting context counts as level 1.
constexpr int kMaxDepth = 64;           // list -r goes no deeper
constexpr size_t kMaxBindings = 1000000;  // bindings read from one context at most

using Components = std::vector<orbcpp_names::Component>;

Components path_components(const std::string& path) {
  Components c;
  std::string why;
  if (!orbcpp_names::parse(path.c_str(), &c, &why)) throw BadInput("PATH " + quoted(path) + ": " + why);
  return c;
}

// Takes the first `count` components, which lets callers name a parent by passing one less than
// the size. `count` must not exceed c.size().
CosNaming::Name to_name(const Components& c, size_t count) {
  CosNaming::Name n;
  n.length(static_cast<CORBA::ULong>(count));
  for (size_t i = 0; i < count; ++i) {
    // The string members take ownership of a plain char* and free it later, so each one needs its
    // own copy from string_dup.
    n[static_cast<CORBA::ULong>(i)].id = CORBA::string_dup(c[i].id.c_str());
    n[static_cast<CORBA::ULong>(i)].kind = CORBA::string_dup(c[i].kind.c_str());
  }
  return n;
}

Components from_name(const CosNaming::Name& n) {
  Components c;
  for (CORBA::ULong i = 0; i < n.length(); ++i) c.push_back({n[i].id.in(), n[i].kind.in()});
  return c;
}

// The text of the first `count` components; `count` must not exceed c.size(). explain uses it to
// quote just the part of a path that matters.
std::string text_of(const Components& c, size_t count) {
  return orbcpp_names::to_string(Components(c.begin(), c.begin() + static_cast<long>(count)));
}

// The naming exceptions in words, about `path`.
[[noreturn]] void explain(const CORBA::Exception& e, const Components& path) {
  // Throws in every case, so callers need no code after it. Exceptions of the naming service are
  // tested first, then system exceptions, and what is left is reported by its own text.
  const std::string whole = "'" + text_of(path, path.size()) + "'";
  if (const auto* nf = dynamic_cast<const CosNaming::NamingContext::NotFound*>(&e)) {
    // The length comes from the server, so it is clipped to the path's size; otherwise the
    // subtraction below could wrap around.
    const size_t rest = std::min<size_t>(nf->rest_of_name.length(), path.size());
    // The quoted part includes the first component that failed. For a/b/c with two components left
    // over, `at` is 3 - 2 + 1 = 2 and the message names 'a/b'. With none left over it is the whole
    // path.
    const size_t at = path.size() - rest + (rest ? 1 : 0);
    const std::string part = "'" + text_of(path, at) + "'";
    switch (nf->why) {
      case CosNaming::NamingContext::missing_node:
        throw Failure(whole + " is not bound: " + part + " is missing");
      case CosNaming::NamingContext::not_context:
        throw Failure(whole + " is not bound: " + part + " is no naming context");
      default:
        throw Failure(whole + " is not bound: " + part + " is bound to a context, not an object");
    }
  }
  if (dynamic_cast<const CosNaming::NamingContext::AlreadyBound*>(&e))
    throw Failure(whole + " is bound already");
  if (dynamic_cast<const CosNaming::NamingContext::NotEmpty*>(&e))
    throw Failure(whole + " is not empty");
  if (dynamic_cast<const CosNaming::NamingContext::InvalidName*>(&e))
    throw Failure("the naming service refuses the name " + whole);
  if (const auto* cp = dynamic_cast<const CosNaming::NamingContext::CannotProceed*>(&e)) {
    // Here the part already handled is wanted, so no 1 is added: for a/b/c with one component left
    // over, `at` is 2 and the message says past 'a/b'.
    const size_t at = path.size() - std::min<size_t>(cp->rest_of_name.length(), path.size());
    throw Failure("the naming service cannot go on past '" + text_of(path, at) + "' in " + whole);
  }
  if (const auto* s = dynamic_cast<const CORBA::SystemException*>(&e)) {
    const std::string name = s->_name();
    // These four are put in words as the service being out of reach; other system exceptions go on
    // to the plain text below.
    if (name == "COMM_FAILURE" || name == "TRANSIENT" || name == "TIMEOUT" || name == "OBJECT_NOT_EXIST")
      throw Failure("the naming service cannot be reached: " + exception_text(e));
  }
  throw Failure(exception_text(e));
}

// Separates the ways of having no root context, so that the message tells the user what to change:
// nothing configured, a URL that was refused, another error of the ORB, or a nil reference. The
// caller owns the returned reference and keeps it in a _var.
CosNaming::NamingContext* root_context(CORBA::ORB* orb) {
  CORBA::Object_var obj;
  try {
    CORBA::Environment env;
    obj = orb->resolve_initial_references("NameService", env);
  } catch (const CORBA::ORB::InvalidName&) {
    throw Failure("no naming service is configured: give -ORBInitRef NameService=URL or set ORB_INIT_REF");
  } catch (const CORBA::SystemException& e) {
    const char* why = WZ_string_to_object_refusal();
    if (why) throw BadInput(std::string("the naming service's URL: ") + why);
    throw Failure("the naming service's reference: " + exception_text(e));
  }
  if (CORBA::is_nil(obj.in())) throw Failure("the naming service's reference is nil");
  // No remote type check is made, so an object that is not a naming context is noticed only when a
  // later call on it fails.
  return CosNaming::NamingContext::_unchecked_narrow(obj.in());
}

// Every binding of `ctx`, the iterator read to its end.
std::vector<CosNaming::Binding> all_bindings(CosNaming::NamingContext* ctx) {
  std::vector<CosNaming::Binding> out;
  CosNaming::BindingList_var list;
  CosNaming::BindingIterator_var it;
  // The first 256 bindings come with the call itself; the iterator hands out the rest and is nil
  // when there is no rest.
  ctx->list(256, list.out(), it.out());
  for (;;) {
    for (CORBA::ULong i = 0; i < list->length() && out.size() < kMaxBindings; ++i) out.push_back(list[i]);
    // The order of the tests matters: next_n may be called only on an iterator that is not nil,
    // and no further batch is fetched once the limit is reached. next_n replaces `list`, which the
    // loop then copies from again.
    if (CORBA::is_nil(it.in()) || out.size() >= kMaxBindings || !it->next_n(256, list.out())) break;
  }
  // The iterator lives in the server, so it is destroyed here, including when reading stopped at
  // the limit.
  if (!CORBA::is_nil(it.in())) it->destroy();
  return out;
}

// Lines "name" or "name/" (contexts), sorted; with `recurse` each context
// is followed by its own lines under its name. A context met again on the
// way down (a cycle) is shown and not entered again.
void list_context(CORBA::ORB* orb, CosNaming::NamingContext* ctx, const std::string& prefix, bool recurse,
                  int depth, std::set<std::string>* seen, std::vector<std::string>* lines) {
  // The whole context is read and its iterator destroyed before going down, so no iterator stays
  // open during the recursion.
  std::vector<CosNaming::Binding> bindings = all_bindings(ctx);
  std::vector<std::pair<std::string, bool>> names;
  for (const CosNaming::Binding& b : bindings)
    names.emplace_back(orbcpp_names::to_string(from_name(b.binding_name)), b.binding_type == CosNaming::ncontext);
  std::sort(names.begin(), names.end());
  for (const auto& [name, is_context] : names) {
    // The line is added before the context is entered, so a context comes ahead of its contents,
    // and the notes below can be appended to lines->back().
    lines->push_back(prefix + name + (is_context ? "/" : ""));
    if (!recurse || !is_context) continue;
    if (depth >= kMaxDepth) {
      lines->back() += "  (deeper than " + std::to_string(kMaxDepth) + " levels: not listed)";
      continue;
    }
    Components one;
    std::string why;
    // The result is not tested because `name` was made by to_string, whose escaped form parse
    // reads back.
    orbcpp_names::parse(name.c_str(), &one, &why);
    CORBA::Object_var obj = ctx->resolve(to_name(one, one.size()));
    CORBA::String_var ior = orb->object_to_string(obj.in());
    // Contexts are recognised by their IOR text. Entries are never removed, so a context bound
    // under two names is entered only under the one met first, even where there is no cycle.
    if (!seen->insert(ior.in()).second) {
      lines->back() += "  (a context listed above)";
      continue;
    }
    CosNaming::NamingContext_var sub = CosNaming::NamingContext::_unchecked_narrow(obj.in());
    list_context(orb, sub.in(), prefix + name + "/", true, depth + 1, seen, lines);
  }
}

// The type of the binding at `path` (not empty), read from its parent's list.
bool bound_to_context(CosNaming::NamingContext* root, const Components& path) {
  // `root` is only borrowed, while the _var releases what it holds, so it needs a reference of its
  // own.
  CosNaming::NamingContext_var parent = CosNaming::NamingContext::_duplicate(root);
  // For a/b/c the parent is a/b; a path of one component has the root itself as its parent. The
  // list is read because resolve returns an object without saying how it was bound.
  if (path.size() > 1) {
    CORBA::Object_var obj = root->resolve(to_name(path, path.size() - 1));
    parent = CosNaming::NamingContext::_unchecked_narrow(obj.in());
  }
  const orbcpp_names::Component& last = path.back();
  for (const CosNaming::Binding& b : all_bindings(parent.in())) {
    // Id and kind must both match: "x.a" and "x.b" are different bindings.
    if (b.binding_name.length() == 1 && last.id == b.binding_name[0].id.in() &&
        last.kind == b.binding_name[0].kind.in())
      return b.binding_type == CosNaming::ncontext;
  }
  // explain looks only at the length of the leftover name. One component makes its `at` equal to
  // the path's size, so the whole path is reported as missing.
  throw CosNaming::NamingContext::NotFound(CosNaming::NamingContext::missing_node,
                                           to_name(path, 1));
}

void need(const std::vector<std::string>& args, size_t n, const std::string& command, const char* shape) {
  if (args.size() != n) throw UsageError(command + " takes " + shape);
}

// The command, its arguments, PATH and REF are all checked before the root context is looked up,
// so a mistake in them is reported before the service is asked to change anything.
int run(std::vector<std::string>& args, CORBA::ORB* orb) {
  if (args.empty()) throw UsageError("no COMMAND given");
  const std::string command = args[0];
  args.erase(args.begin());
  static const char* const commands[] = {"list", "resolve", "bind", "rebind", "mkdir", "unbind", "rmdir"};
  if (std::find(std::begin(commands), std::end(commands), command) == std::end(commands))
    throw UsageError("unknown COMMAND '" + command + "'");
  bool recurse = false;
  // "-r" counts only directly after "list"; anywhere else the loop below refuses it as unknown.
  if (command == "list" && !args.empty() && args[0] == "-r") {
    recurse = true;
    args.erase(args.begin());
  }
  // A lone "-" gets through because of the size test, so REF can be read from standard input.
  for (const std::string& a : args)
    if (a.size() > 1 && a[0] == '-') throw UsageError("unknown option '" + a + "' of " + command);
  if (command == "list") {
    if (args.size() > 1) throw UsageError("list takes at most one PATH");
  } else if (command == "bind" || command == "rebind") {
    need(args, 2, command, "PATH and REF");
  } else {
    need(args, 1, command, "one PATH");
  }
  // Only list can arrive here without arguments; its empty path stands for the root.
  const Components path = args.empty() ? Components() : path_components(args[0]);
  CORBA::Object_var target;
  if (command == "bind" || command == "rebind") target = object_from_text(orb, reference_text(args[1]));

  CosNaming::NamingContext_var root = root_context(orb);
  const CosNaming::Name name = to_name(path, path.size());
  try {
    if (command == "list") {
      CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_duplicate(root.in());
      if (!path.empty()) {
        // The type is checked first because the unchecked narrow below would accept any object.
        if (!bound_to_context(root.in(), path))
          throw Failure("'" + text_of(path, path.size()) + "' is bound to an object, not a context");
        CORBA::Object_var obj = root->resolve(name);
        ctx = CosNaming::NamingContext::_unchecked_narrow(obj.in());
      }
      std::set<std::string> seen;
      std::vector<std::string> lines;
      // The lines are gathered first and printed afterwards, so a failure halfway through the tree
      // prints no partial list.
      list_context(orb, ctx.in(), "", recurse, 1, &seen, &lines);
      for (const std::string& l : lines) std::cout << l << "\n";
    } else if (command == "resolve") {
      CORBA::Object_var obj = root->resolve(name);
      CORBA::String_var ior = orb->object_to_string(obj.in());
      std::cout << ior.in() << "\n";
    } else if (command == "bind") {
      root->bind(name, target.in());
    } else if (command == "rebind") {
      root->rebind(name, target.in());
    } else if (command == "mkdir") {
      // The new context's reference is not used further, but the _var is needed to release it.
      CosNaming::NamingContext_var made = root->bind_new_context(name);
    } else if (command == "unbind") {
      root->unbind(name);
    } else if (command == "rmdir") {
      if (!bound_to_context(root.in(), path))
        throw Failure("'" + text_of(path, path.size()) + "' is bound to an object, not a context (unbind removes it)");
      CORBA::Object_var obj = root->resolve(name);
      CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_unchecked_narrow(obj.in());
      // Destroying comes before unbinding: a context that still has bindings raises NotEmpty here
      // and keeps its name. The other way round it would lose its name and stay behind, out of
      // reach.
      ctx->destroy();
      root->unbind(name);
    }
  } catch (const Failure&) {
    // These already carry their final message, so they pass unchanged to run_tool.
    throw;
  } catch (const CORBA::Exception& e) {
    explain(e, path);
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return run_tool("orbpoa-names", kHelp, argc, argv, run); }
