// Binds an object under a path name, making the contexts on the way.
#include "bank_naming.h"

namespace bank_naming {

void bind_path(CORBA::ORB* orb, const std::string& path, CORBA::Object* obj) {
  CORBA::Object_var ns_obj = orb->resolve_initial_references("NameService");
  CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(ns_obj);
  if (CORBA::is_nil(root.in())) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
  CosNaming::Name_var name = root->to_name(path.c_str());
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_duplicate(root.in());
  // Every component but the last is a context, made when it is missing.
  for (CORBA::ULong i = 0; i + 1 < name->length(); ++i) {
    CosNaming::Name step;
    step.length(1);
    step[0] = name[i];
    CosNaming::NamingContext_var next;
    try {
      next = ctx->bind_new_context(step);
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
      CORBA::Object_var found = ctx->resolve(step);
      next = CosNaming::NamingContext::_narrow(found.in());
      if (CORBA::is_nil(next.in())) throw;
    }
    ctx = next._retn();
  }
  CosNaming::Name last;
  last.length(1);
  last[0] = name[name->length() - 1];
  ctx->rebind(last, obj);
}

}  // namespace bank_naming
