// Strings of the binding: they live on the core's string heap, so that
// CORBA::string_free and the core's CORBA_free both free them. string_free
// also frees the layer's texts made with operator new[].
#include <cstring>

#include "orbcpp.h"

namespace CORBA {

char* string_alloc(ULong len) { return CORBA_string_alloc(len); }

// A string that is not the core's is one of the layer's texts made with
// operator new[] (PortableServer::ObjectId_to_string), which programs free
// with string_free as the standard mapping has them do.
void string_free(char* s) {
  if (s && !WZ_free_owned(s)) delete[] s;
}

char* string_dup(const char* s) { return s ? CORBA_string_dup(s) : nullptr; }

String_var& String_var::operator=(char* p) {
  if (p != _ptr) {
    string_free(_ptr);
    _ptr = p;
  }
  return *this;
}

String_var& String_var::operator=(const char* p) {
  if (p != _ptr) {
    char* copy = string_dup(p);
    string_free(_ptr);
    _ptr = copy;
  }
  return *this;
}

String_var& String_var::operator=(const String_var& other) {
  if (this != &other) *this = static_cast<const char*>(other._ptr);
  return *this;
}

char*& String_var::out() {
  string_free(_ptr);
  _ptr = nullptr;
  return _ptr;
}

char* String_var::_retn() {
  char* p = _ptr;
  _ptr = nullptr;
  return p;
}

// Wide strings live on the binding's heap.
WChar* wstring_alloc(ULong len) {
  WChar* p = static_cast<WChar*>(wz_new((static_cast<size_t>(len) + 1) * sizeof(WChar)));
  if (p) p[0] = 0;
  return p;
}

void wstring_free(WChar* s) { wz_delete(s); }

WChar* wstring_dup(const WChar* s) {
  if (!s) return nullptr;
  ULong len = 0;
  while (s[len]) ++len;
  WChar* p = wstring_alloc(len);
  if (p) std::memcpy(p, s, (static_cast<size_t>(len) + 1) * sizeof(WChar));
  return p;
}

}  // namespace CORBA
