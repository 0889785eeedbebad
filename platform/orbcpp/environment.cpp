// CORBA::Environment: a core environment record and the current exception.
#include <cstring>

#include "orbcpp.h"

namespace CORBA {
namespace {

// An empty record: every field zero, the id an empty string (the bytes
// after its terminator are never read).
void reset_record(CORBA_Environment& rec) {
  rec._major = 0;
  rec._id[0] = 0;
  rec._minor = 0;
  rec._status = 0;
  rec._param = nullptr;
  rec._magic = 0;
}

// A heap exception for the state of a core record whose _major is 1 or 2.
Exception* exception_from_record(const CORBA_Environment& rec) {
  if (rec._major == SYSTEM_EXCEPTION)
    return StExcep::create(rec._id, rec._minor, rec._status);
  if (std::strcmp(rec._id, ORB::InvalidName::_repository_id) == 0) return new ORB::InvalidName;
  return new UserException(rec._id);
}

}  // namespace

Environment::Environment() : _exception(nullptr) { reset_record(_core); }

Environment::Environment(const Environment& other) : _core(other._core), _exception(nullptr) {
  if (other._exception) _exception = other._exception->_clone();
}

Environment& Environment::operator=(const Environment& other) {
  if (this != &other) {
    Exception* copy = other._exception ? other._exception->_clone() : nullptr;
    delete _exception;
    _exception = copy;
    _core = other._core;
  }
  return *this;
}

Environment::~Environment() { delete _exception; }

void Environment::exception(Exception* e) {
  if (e == _exception) return;
  clear();
  if (!e) return;
  _exception = e;
  _core._major = e->_major();
  // The record's id holds at most WZ_EXCEPTION_ID_MAX characters; the
  // exception object keeps the whole id.
  std::strncpy(_core._id, e->id(), WZ_EXCEPTION_ID_MAX);
  _core._id[WZ_EXCEPTION_ID_MAX] = '\0';
  if (SystemException* se = SystemException::_narrow(e)) {
    _core._minor = se->minor();
    _core._status = se->completed();
  }
}

void Environment::clear() {
  delete _exception;
  _exception = nullptr;
  reset_record(_core);
}

void Environment::set_ref(CORBA_Environment* src) {
  if (!src || src == &_core) return;
  CORBA_Environment copy = *src;
  copy._id[WZ_EXCEPTION_ID_MAX] = '\0';
  clear();
  _core = copy;
  if (copy._major == USER_EXCEPTION || copy._major == SYSTEM_EXCEPTION) {
    _exception = exception_from_record(copy);
    // A standard exception named by its wire id is known inside the
    // system by its core id: the record says the same as the exception.
    if (_exception && std::strcmp(_exception->id(), _core._id) != 0) {
      std::strncpy(_core._id, _exception->id(), WZ_EXCEPTION_ID_MAX);
      _core._id[WZ_EXCEPTION_ID_MAX] = '\0';
    }
  }
}

void Environment::raise_exception() const {
  if (_exception) _exception->_raise();
}

void release(Environment* env) { delete env; }

}  // namespace CORBA
