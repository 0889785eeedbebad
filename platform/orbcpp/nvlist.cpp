// The lists of the dynamic interfaces: NamedValue, NVList, ExceptionList,
// ContextList, the counts of these and of Context and Request, and the ORB
// operations that make the lists. No locks (a list belongs to one thread
// at a time; the counts are atomic).
#include "typecode_internal.h"

namespace CORBA {
namespace {

template <class List>
void check_index(const List& items, ULong index) {
  if (index >= items.size()) throw Bounds();
}

// Takes item `index` out of a list of counted pointers and gives back the
// list's count on it (Bounds past the end).
template <class List>
void release_item(List& items, ULong index) {
  check_index(items, index);
  auto item = items[index];
  items.erase(items.begin() + index);
  CORBA::release(item);
}

}  // namespace

// _duplicate adds a count, release gives one back and deletes the object
// with the last.
#define WZ_PSEUDO_OBJECT_COUNT(T)                 \
  T##_ptr T::_duplicate(T##_ptr p) {              \
    if (p) p->_add();                             \
    return p;                                     \
  }                                               \
  void release(T##_ptr p) {                       \
    if (p && p->_drop()) delete p;                \
  }
WZ_PSEUDO_OBJECT_COUNT(NamedValue)
WZ_PSEUDO_OBJECT_COUNT(NVList)
WZ_PSEUDO_OBJECT_COUNT(ExceptionList)
WZ_PSEUDO_OBJECT_COUNT(ContextList)
WZ_PSEUDO_OBJECT_COUNT(Context)
WZ_PSEUDO_OBJECT_COUNT(Request)
#undef WZ_PSEUDO_OBJECT_COUNT

/* ---- NVList ---- */

NVList::~NVList() {
  for (NamedValue_ptr nv : _items) CORBA::release(nv);
}

NamedValue_ptr NVList::append(NamedValue_ptr nv) {
  if (!nv) throw NO_MEMORY(0, COMPLETED_NO);
  try {
    _items.push_back(nv);
  } catch (...) {
    CORBA::release(nv);
    throw NO_MEMORY(0, COMPLETED_NO);
  }
  return nv;
}

NamedValue_ptr NVList::add(Flags flags) { return append(new NamedValue("", flags)); }

NamedValue_ptr NVList::add_item(const char* name, Flags flags) {
  return append(new NamedValue(name, flags));
}

NamedValue_ptr NVList::add_value(const char* name, const Any& value, Flags flags) {
  NamedValue_ptr nv = append(new NamedValue(name, flags));
  *nv->value() = value;
  return nv;
}

NamedValue_ptr NVList::add_item_consume(char* name, Flags flags) {
  NamedValue_ptr nv = new NamedValue(name, flags);
  string_free(name);
  return append(nv);
}

NamedValue_ptr NVList::add_value_consume(char* name, Any* value, Flags flags) {
  NamedValue_ptr nv = new NamedValue(name, flags);
  string_free(name);
  if (nv && value) *nv->value() = *value;
  delete value;
  return append(nv);
}

NamedValue_ptr NVList::item(ULong index) {
  check_index(_items, index);
  return _items[index];
}

void NVList::remove(ULong index) { release_item(_items, index); }

/* ---- ExceptionList ---- */

ExceptionList::~ExceptionList() {
  for (TypeCode_ptr tc : _items) CORBA::release(tc);
}

void ExceptionList::add(TypeCode_ptr tc) { add_consume(TypeCode::_duplicate(tc)); }

void ExceptionList::add_consume(TypeCode_ptr tc) {
  const TypeCode* t = orbcpp_tc::unalias(tc);
  if (!t || t->kind_ != tk_except) {
    CORBA::release(tc);
    throw BAD_PARAM(0, COMPLETED_NO);
  }
  try {
    _items.push_back(tc);
  } catch (...) {
    CORBA::release(tc);
    throw NO_MEMORY(0, COMPLETED_NO);
  }
}

TypeCode_ptr ExceptionList::item(ULong index) {
  check_index(_items, index);
  return _items[index];
}

void ExceptionList::remove(ULong index) { release_item(_items, index); }

TypeCode_ptr ExceptionList::find(const char* repository_id) const {
  if (!repository_id) return nullptr;
  for (TypeCode_ptr tc : _items)
    if (orbcpp_tc::unalias(tc)->id_ == repository_id) return tc;
  return nullptr;
}

/* ---- ContextList ---- */

void ContextList::add(const char* ctx) {
  if (!ctx) throw BAD_PARAM(0, COMPLETED_NO);
  _items.emplace_back(ctx);
}

void ContextList::add_consume(char* ctx) {
  if (!ctx) throw BAD_PARAM(0, COMPLETED_NO);
  std::string name(ctx);
  string_free(ctx);
  _items.push_back(std::move(name));
}

const char* ContextList::item(ULong index) {
  check_index(_items, index);
  return _items[index].c_str();
}

void ContextList::remove(ULong index) {
  check_index(_items, index);
  _items.erase(_items.begin() + index);
}

/* ---- the ORB's makers ---- */

namespace {

template <class T>
T* made(T* p) {
  if (!p) throw NO_MEMORY(0, COMPLETED_NO);
  return p;
}

}  // namespace

void ORB::create_list(Long count, NVList_out new_list) {
  if (count < 0) throw BAD_PARAM(0, COMPLETED_NO);
  new_list = made(new NVList(static_cast<ULong>(count)));
}

void ORB::create_named_value(NamedValue_out nv) { nv = made(new NamedValue("", 0)); }

void ORB::create_exception_list(ExceptionList_out list) { list = made(new ExceptionList); }

void ORB::create_context_list(ContextList_out list) { list = made(new ContextList); }

}  // namespace CORBA
