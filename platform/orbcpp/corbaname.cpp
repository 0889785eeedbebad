// The name part of corbaname URLs: a stringified CosNaming name ("a/b.kind",
// '\' escaping '/', '.' and '\') read into its components and resolved
// with one "resolve" request on the naming context. The core calls it
// through _resolve_name_cpp_, set when this library is loaded. Takes no
// lock.
#include <cstdio>
#include <string>
#include <vector>

#include "client_request.h"
#include "orbcpp.h"
#include "orbcpp_names.h"

namespace {

void store(CORBA::Environment& from, CORBA_Environment* to) {
  const CORBA_Environment* rec = from.get_ref();
  if (rec->_major == CORBA::SYSTEM_EXCEPTION)
    CORBA_BOA_set_standard_exception(to, rec->_id, rec->_minor, rec->_status);
  else
    WZ_set_user_exception(to, rec->_id);
}

void* resolve_name(void* context, const char* name, CORBA_Environment* cenv) {
  std::vector<orbcpp_names::Component> components;
  std::string why = "no name";
  if (!name || !orbcpp_names::parse(name, &components, &why)) {
    std::fprintf(stderr, "string_to_object: corbaname name: %s\n", why.c_str());
    CORBA_BOA_set_standard_exception(cenv, CORBA::StExcep::BAD_PARAM::_repository_id, WZ_MINOR_BAD_NAME,
                                     CORBA::COMPLETED_NO);
    return nullptr;
  }
  void* found = nullptr;
  auto encode = [&](CDR* cdr) {
    CORBA::ULong n = static_cast<CORBA::ULong>(components.size());
    if (!WZ_cdr_unsigned_long(cdr, &n)) return false;
    for (orbcpp_names::Component& c : components) {
      char* id = &c.id[0];
      char* kind = &c.kind[0];
      if (!WZ_cdr_string(cdr, &id) || !WZ_cdr_string(cdr, &kind)) return false;
    }
    return true;
  };
  auto decode = [&](CDR* cdr) { return WZ_cdr_object(cdr, &found) != 0; };
  CORBA::Environment env;
  try {
    orbcpp_internal::Outcome outcome =
        orbcpp_internal::call(context, "resolve", encode, decode, nullptr, env);
    if (outcome == orbcpp_internal::Outcome::kNormal && found) return found;
    if (found) CORBA_object_release(found, nullptr);
    // A naming exception: the name is not bound (NotFound, CannotProceed)
    // or the server refuses it (InvalidName); a nil result is not bound
    // to anything usable either.
    const char* id = env.get_ref()->_id;
    bool invalid = outcome == orbcpp_internal::Outcome::kUserException &&
                   std::string(id) == "IDL:omg.org/CosNaming/NamingContext/InvalidName:1.0";
    if (invalid) {
      std::fprintf(stderr, "string_to_object: corbaname name: the naming service calls it invalid\n");
      CORBA_BOA_set_standard_exception(cenv, CORBA::StExcep::BAD_PARAM::_repository_id,
                                       WZ_MINOR_BAD_NAME, CORBA::COMPLETED_NO);
    } else {
      CORBA_BOA_set_standard_exception(cenv, CORBA::StExcep::OBJECT_NOT_EXIST::_repository_id, 0,
                                       CORBA::COMPLETED_NO);
    }
    return nullptr;
  } catch (const CORBA::Exception&) {
    if (found) CORBA_object_release(found, nullptr);
    store(env, cenv);
    return nullptr;
  }
}

struct Install {
  Install() { _resolve_name_cpp_ = resolve_name; }
};
Install install;

}  // namespace
