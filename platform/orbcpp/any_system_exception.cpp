// The standard system exceptions in anys: their TypeCodes (made once for
// the process, never freed) and the insertion of an exception into an any.
// The table of TypeCodes is made under the C++ static initialisation's
// own guard; nothing else is locked.
#include <cstring>

#include "typecode_internal.h"

namespace CORBA {
namespace {

struct SystemTypeCode {
  const char* wire_id;
  TypeCode* tc;
};

TypeCode* completion_status_tc() {
  TypeCode* t = orbcpp_tc::make(tk_enum);
  t->constant_ = true;
  t->id_ = "IDL:omg.org/CORBA/CompletionStatus:1.0";
  t->name_ = "CompletionStatus";
  t->member_names_ = {"COMPLETED_YES", "COMPLETED_NO", "COMPLETED_MAYBE"};
  return t;
}

// exception NAME { unsigned long minor; CompletionStatus completed; }
TypeCode* system_exception_tc(const char* wire_id, const char* name, TypeCode* completion) {
  TypeCode* t = orbcpp_tc::make(tk_except);
  t->constant_ = true;
  t->id_ = wire_id;
  t->name_ = name;
  t->member_names_ = {"minor", "completed"};
  t->member_types_ = {_tc_ulong, completion};
  return t;
}

// Kept for the whole process, the table too: nothing of it is destroyed
// at exit.
const std::vector<SystemTypeCode>& system_typecodes() {
  static const std::vector<SystemTypeCode>* const table = [] {
    TypeCode* completion = completion_status_tc();
    auto* rows = new std::vector<SystemTypeCode>;
#define WZ_SYSTEM_TC_ROW(NAME)                                                    \
  rows->push_back({"IDL:omg.org/CORBA/" #NAME ":1.0",                             \
                   system_exception_tc("IDL:omg.org/CORBA/" #NAME ":1.0", #NAME, completion)});
    WZ_CORBA_STANDARD_EXCEPTIONS(WZ_SYSTEM_TC_ROW)
#undef WZ_SYSTEM_TC_ROW
    return rows;
  }();
  return *table;
}

bool put_system_exception(CDR* c, const void* v) {
  const SystemException* e = static_cast<const SystemException*>(v);
  ULong minor = e->minor();
  ULong completed = static_cast<ULong>(e->completed());
  return WZ_cdr_unsigned_long(c, &minor) && WZ_cdr_unsigned_long(c, &completed);
}

}  // namespace

TypeCode_ptr _system_exception_tc(const char* repository_id) {
  const char* wire = StExcep::wire_id(repository_id);
  if (!wire) return nullptr;
  for (const SystemTypeCode& row : system_typecodes())
    if (std::strcmp(row.wire_id, wire) == 0) return row.tc;
  return nullptr;
}

void operator<<=(Any& any, const SystemException& e) {
  TypeCode_ptr tc = _system_exception_tc(e.id());
  // Only the standard exceptions have a TypeCode of the ORB's.
  if (!tc) throw BAD_PARAM(0, COMPLETED_NO);
  if (!any._put(tc, put_system_exception, &e)) throw MARSHAL(0, COMPLETED_NO);
}

void operator<<=(Any& any, SystemException* e) {
  if (!e) throw BAD_PARAM(0, COMPLETED_NO);
  struct Free {
    SystemException* e;
    ~Free() { delete e; }
  } owned{e};
  any <<= *e;
}

Boolean _system_exception_from_any(const Any& any, const char*& repository_id, ULong& minor,
                                   ULong& completed) {
  TypeCode_var type = any.type();
  const TypeCode* t = orbcpp_tc::unalias(type.in());
  if (!t || t->kind_ != tk_except) return 0;
  TypeCode_ptr standard = _system_exception_tc(t->id_.c_str());
  if (!standard || !any._holds(standard)) return 0;
  CDR* in = any._open();
  const bool ok = WZ_cdr_unsigned_long(in, &minor) && WZ_cdr_unsigned_long(in, &completed) &&
                  completed <= COMPLETED_MAYBE;
  WZ_cdr_destroy(in);
  if (!ok) return 0;
  repository_id = standard->id_.c_str();
  return 1;
}

}  // namespace CORBA
