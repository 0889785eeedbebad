// CORBA::Context: string properties looked up through a chain of parents,
// and the ORB's default context (one per process, made on first use). No
// locks: a context is not changed by two threads at once without a lock of
// the caller's (the counts are atomic, the default context is made once).
#include <cstring>

#include "orbcpp.h"

namespace CORBA {
namespace {

bool matches(const char* pattern, const std::string& name) {
  const size_t n = std::strlen(pattern);
  if (n && pattern[n - 1] == '*') return name.compare(0, n - 1, pattern, n - 1) == 0;
  return name == pattern;
}

void check_name(const char* name) {
  if (!name || !*name || std::strchr(name, '*')) throw BAD_PARAM(0, COMPLETED_NO);
}

}  // namespace

Context::Context(const char* name, Context_ptr parent)
    : _name(name ? name : ""), _parent(Context::_duplicate(parent)) {}

Context::~Context() { CORBA::release(_parent); }

void Context::create_child(const char* ctx_name, Context_out child_ctx) {
  Context_ptr child = new Context(ctx_name, this);
  if (!child) throw NO_MEMORY(0, COMPLETED_NO);
  child_ctx = child;
}

void Context::set_one_value(const char* prop_name, const Any& value) {
  check_name(prop_name);
  const char* text = nullptr;
  if (!(value >>= text)) throw BAD_PARAM(0, COMPLETED_NO);
  for (auto& v : _values)
    if (v.first == prop_name) {
      v.second = text;
      return;
    }
  _values.emplace_back(prop_name, text);
}

void Context::set_values(NVList_ptr values) {
  if (!values) throw BAD_PARAM(0, COMPLETED_NO);
  for (ULong i = 0; i < values->count(); ++i) {
    NamedValue_ptr nv = values->item(i);
    set_one_value(nv->name(), *nv->value());
  }
}

void Context::delete_values(const char* prop_name) {
  if (!prop_name || !*prop_name) throw BAD_PARAM(0, COMPLETED_NO);
  const size_t before = _values.size();
  for (size_t i = _values.size(); i-- > 0;)
    if (matches(prop_name, _values[i].first)) _values.erase(_values.begin() + i);
  if (_values.size() == before) throw BAD_CONTEXT(0, COMPLETED_NO);
}

void Context::get_values(const char* start_scope, Flags op_flags, const char* prop_name,
                         NVList_out values) {
  if (!prop_name || !*prop_name) throw BAD_PARAM(0, COMPLETED_NO);
  Context_ptr from = this;
  if (start_scope && *start_scope) {
    while (from && from->_name != start_scope) from = from->_parent;
    if (!from) throw BAD_CONTEXT(0, COMPLETED_NO);
  }
  NVList_var found = new NVList;
  if (!found.in()) throw NO_MEMORY(0, COMPLETED_NO);
  std::vector<std::string> seen;
  for (Context_ptr c = from; c; c = (op_flags & CTX_RESTRICT_SCOPE) ? nullptr : c->_parent)
    for (const auto& v : c->_values) {
      if (!matches(prop_name, v.first)) continue;
      bool nearer = false;  // a nearer context gave this name already
      for (const auto& s : seen) nearer = nearer || s == v.first;
      if (nearer) continue;
      seen.push_back(v.first);
      Any text;
      text <<= v.second.c_str();
      found->add_value(v.first.c_str(), text, 0);
    }
  if (!found->count()) throw BAD_CONTEXT(0, COMPLETED_NO);
  values = found._retn();
}

void ORB::get_default_context(Context_out ctx) {
  static Context_ptr const process_context = new Context("");
  if (!process_context) throw NO_MEMORY(0, COMPLETED_NO);
  ctx = Context::_duplicate(process_context);
}

}  // namespace CORBA
