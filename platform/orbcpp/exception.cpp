// CORBA exceptions and the table of the standard system exceptions.
#include <cstring>
#include <string>

#include "orbcpp.h"

namespace CORBA {

Exception::Exception() {}
// A null id counts as an empty one. The simple name is derived from the id, so whatever sets a new
// id must call set_name again.
Exception::Exception(const char* repository_id) : _repository_id(repository_id ? repository_id : "") {
  set_name();
}
Exception::Exception(const Exception& other)
    : _repository_id(other._repository_id), _simple_name(other._simple_name) {}
Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    _repository_id = other._repository_id;
    _simple_name = other._simple_name;
  }
  return *this;
}
Exception::~Exception() {}

// The pointer leads into the exception's own string and is good only until the id changes or the
// exception is destroyed.
const char* Exception::id() const { return _repository_id.c_str(); }
void Exception::id(const char* repository_id) {
  _repository_id = repository_id ? repository_id : "";
  set_name();
}

// Gives a standard exception's id in its wire form: "IDL:CORBA/StExcep/TRANSIENT:1.0" becomes
// "IDL:omg.org/CORBA/TRANSIENT:1.0". Any other id is returned as it is.
const char* Exception::_rep_id() const {
  const char* wire = StExcep::wire_id(_repository_id.c_str());
  return wire ? wire : _repository_id.c_str();
}

const char* Exception::_name() const { return _simple_name.c_str(); }

// The last scoped name of "IDL:a/b/NAME:1.0" (or of a scope written with
// "::"), without the version.
void Exception::set_name() {
  const std::string& id = _repository_id;
  // In "IDL:CORBA/StExcep/UNKNOWN:1.0" the last colon is at 25 and the last separator before it at
  // 17, so the name is characters 18 to 24, "UNKNOWN".
  size_t end = id.rfind(':');
  // A last colon at index 3 is the one after "IDL", not the start of a version: for "IDL:Foo" the
  // name then runs to the end of the id and gives "Foo".
  if (end == std::string::npos || end < 4) end = id.size();
  // The search starts one before end, so the version's colon is not taken for a separator. Without
  // a separator the name starts at 0.
  size_t begin = id.find_last_of("/:", end == 0 ? 0 : end - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  _simple_name.assign(id, begin, end - begin);
}

Exception* Exception::_clone() const { return new Exception(*this); }
// throw copies the static type, here Exception. A handler for a derived class matches only if that
// class has a _raise of its own; the same holds for the type that _clone makes.
void Exception::_raise() const { throw *this; }
ULong Exception::_major() const { return USER_EXCEPTION; }

UserException::UserException() {}
UserException::UserException(const char* repository_id) : Exception(repository_id) {}
UserException::UserException(const UserException& other) : Exception(other) {}
UserException& UserException::operator=(const UserException& other) {
  Exception::operator=(other);
  return *this;
}
UserException::~UserException() {}
// Returns the same object or null, never a copy, so ownership stays where it was.
UserException* UserException::_narrow(Exception* e) { return dynamic_cast<UserException*>(e); }

SystemException::SystemException() : _minor(0), _completed(COMPLETED_NO) {}
SystemException::SystemException(const char* repository_id, ULong minor, ULong completed)
    : Exception(repository_id), _minor(minor), _completed(completed) {}
SystemException::SystemException(const SystemException& other)
    : Exception(other), _minor(other._minor), _completed(other._completed) {}
SystemException& SystemException::operator=(const SystemException& other) {
  if (this != &other) {
    Exception::operator=(other);
    _minor = other._minor;
    _completed = other._completed;
  }
  return *this;
}
SystemException::~SystemException() {}
SystemException* SystemException::_narrow(Exception* e) { return dynamic_cast<SystemException*>(e); }

namespace StExcep {
namespace {

constexpr const char kCorePrefix[] = "IDL:CORBA/StExcep/";
constexpr const char kWirePrefix[] = "IDL:omg.org/CORBA/";
constexpr const char kVersion[] = ":1.0";

// One standard exception: its bare name, the two spellings of its id, and a function that makes a
// heap object of its class.
struct Standard {
  const char* name;
  const char* core_id;
  const char* wire_id;
  SystemException* (*make)(ULong minor, ULong completed);
};

// Builds a row from the bare name: the preprocessor turns NAME into a string and joins it with the
// prefix and version literals. The lambda captures nothing, so it converts to the plain function
// pointer in the row.
#define WZ_STANDARD_ROW(NAME)                                       \
  {#NAME, "IDL:CORBA/StExcep/" #NAME ":1.0", "IDL:omg.org/CORBA/" #NAME ":1.0", \
   [](ULong minor, ULong completed) -> SystemException* { return new NAME(minor, completed); }},

const Standard kStandard[] = {WZ_CORBA_STANDARD_EXCEPTIONS(WZ_STANDARD_ROW)};
#undef WZ_STANDARD_ROW

// The row of a standard exception named by either id form; null if none.
const Standard* find(const char* id) {
  if (!id) return nullptr;
  size_t len = std::strlen(id);
  size_t vlen = sizeof(kVersion) - 1;
  const char* name = nullptr;
  // The strict comparison demands at least one character between prefix and version, which also
  // keeps the length computed below from going negative.
  if (len > sizeof(kCorePrefix) - 1 + vlen && std::strncmp(id, kCorePrefix, sizeof(kCorePrefix) - 1) == 0)
    name = id + sizeof(kCorePrefix) - 1;
  else if (len > sizeof(kWirePrefix) - 1 + vlen && std::strncmp(id, kWirePrefix, sizeof(kWirePrefix) - 1) == 0)
    name = id + sizeof(kWirePrefix) - 1;
  if (!name || std::strcmp(id + len - vlen, kVersion) != 0) return nullptr;
  // For "IDL:CORBA/StExcep/UNKNOWN:1.0" the length is 29, the version takes 4 and the prefix 18,
  // which leaves 7 for "UNKNOWN".
  size_t name_len = static_cast<size_t>(id + len - vlen - name);
  for (const Standard& row : kStandard) {
    // The name is followed by the version, not by a terminator, so the lengths are compared first.
    // Without that, "UNK" would match the row of "UNKNOWN".
    if (std::strlen(row.name) == name_len && std::strncmp(row.name, name, name_len) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

// The caller owns the result. An id outside the table still gives a system exception, of the
// general class and with that id kept.
SystemException* create(const char* repository_id, ULong minor, ULong completed) {
  if (const Standard* row = find(repository_id)) return row->make(minor, completed);
  return new SystemException(repository_id, minor, completed);
}

// Null means the id is not a standard one. Otherwise the pointer leads to a literal in the table
// and stays valid.
const char* core_id(const char* repository_id) {
  const Standard* row = find(repository_id);
  return row ? row->core_id : nullptr;
}

const char* wire_id(const char* repository_id) {
  const Standard* row = find(repository_id);
  return row ? row->wire_id : nullptr;
}

}  // namespace StExcep
}  // namespace CORBA
