/*
 * Carries the Bank operations over the broker in both directions. A stub method makes a
 * ClientCall, passes its invoke a lambda that writes the arguments, then reads any result from the
 * reply stream. On the servant side, invoke picks the operation by name, decodes its arguments and
 * gives ServerCall::reply lambdas that run the operation and encode the outcome. The two sides
 * must handle the same values in the same order, since a CDR stream carries no field names or type
 * tags.
 */
#include "bank.h"

#include "bank_calls.h"

#include <cstring>

using bank_support::ClientCall;
using bank_support::ServerCall;

namespace {

// A new stub of class Stub bound to a duplicate of obj's core reference.
template <class Stub>
Stub* make_stub(CORBA::Object* obj) {
  if (CORBA::is_nil(obj)) return nullptr;
  CORBA_Environment core{};
  // An object without a core reference still gets a stub, with a null one; only a failed
  // duplication gives nil here.
  void* ref = obj->get_ref() ? server_CORBA_object_duplicate(obj->get_ref(), &core) : nullptr;
  if (obj->get_ref() && !ref) return nullptr;
  Stub* stub = new Stub;
  stub->set_ref(ref);
  return stub;
}

bool encode_long(CDR* cdr, CORBA::Long value) { return WZ_cdr_long(cdr, &value); }

bool encode_string(CDR* cdr, const char* value) {
  char* text = const_cast<char*>(value);
  return cdr_CORBA_string_cpp(cdr, &text);
}

}  // namespace

// The stream's action picks the direction: the servant side writes available with this, and the
// withdraw stub reads it back.
CORBA::Boolean Bank::Overdrawn::_marshal(CDR* cdr) { return WZ_cdr_long(cdr, &available); }

Bank::Account* Bank::Account::_narrow(CORBA::Object* obj) { return make_stub<_st_Bank_Account>(obj); }
Bank::Manager* Bank::Manager::_narrow(CORBA::Object* obj) { return make_stub<_st_Bank_Manager>(obj); }

// ---------------------------------------------------------------- stubs

CORBA::Long _st_Bank_Account::balance(CORBA::Environment& env) {
  ClientCall call(this, "balance", env);
  call.invoke(nullptr);
  CORBA::Long result = 0;
  // The result has to be read while call is in scope, because its destructor completes the
  // request. decode_failed throws, so a result that could not be read is never returned.
  if (!WZ_cdr_long(call.reply(), &result)) call.decode_failed();
  return result;
}

void _st_Bank_Account::deposit(CORBA::Long amount, CORBA::Environment& env) {
  ClientCall call(this, "deposit", env);
  call.invoke([&](CDR* cdr) { return encode_long(cdr, amount); });
}

void _st_Bank_Account::withdraw(CORBA::Long amount, CORBA::Environment& env) {
  ClientCall call(this, "withdraw", env);
  // A return of 1 means a user exception whose id is already in env and whose members are still
  // unread in the reply. System exceptions do not get here; invoke throws them.
  if (call.invoke([&](CDR* cdr) { return encode_long(cdr, amount); }) == 1) {
    const char* id = CORBA_exception_id(env.get_ref());
    if (id && std::strcmp(id, Bank::Overdrawn::_repository_id) == 0) {
      Bank::Overdrawn* e = new Bank::Overdrawn;
      if (!e->_marshal(call.reply())) {
        delete e;
        call.decode_failed();
      }
      env.exception(e);
      // The throw copies *e, so the handler gets an object separate from the one put in env.
      throw Bank::Overdrawn(*e);
    }
    // An undeclared user exception stays in env.
  }
}

Bank::Account* _st_Bank_Manager::open(const char* name, CORBA::Environment& env) {
  ClientCall call(this, "open", env);
  // A nonzero return is a user exception. None is declared for open, so it stays in env and the
  // caller gets nil.
  if (call.invoke([&](CDR* cdr) { return encode_string(cdr, name); }) != 0) return nullptr;
  CORBA::Object* obj = nullptr;
  if (!WZ_cdr_object(call.reply(), obj)) call.decode_failed();
  Bank::Account* account = Bank::Account::_narrow(obj);
  // The stub holds its own duplicate of the reference, so the decoded object is released here.
  CORBA::release(obj);
  return account;
}

void _st_Bank_Manager::close(const char* name, CORBA::Environment& env) {
  ClientCall call(this, "close", env);
  call.invoke([&](CDR* cdr) { return encode_string(cdr, name); });
}

void _st_Bank_Manager::shutdown(CORBA::Environment& env) {
  ClientCall call(this, "shutdown", env);
  call.invoke(nullptr);
}

// ---------------------------------------------------------------- servant bases

POA_Bank::Account::Account() { _intf = const_cast<char*>(Bank::Account::_repository_id); }

CORBA::Boolean POA_Bank::Account::invoke(CORBA::ServerRequest* request, CORBA::Environment& env) {
  ServerCall call(request);
  if (call.is("balance")) {
    CORBA::Long result = 0;
    // reply runs the first lambda before the second, and the second only if no exception was
    // raised, so result is set by the time it is encoded.
    return call.reply([&](CORBA::Environment& e) { result = balance(e); },
                      [&](CDR* cdr) { return encode_long(cdr, result); });
  }
  if (call.is("deposit") || call.is("withdraw")) {
    CORBA::Long amount = 0;
    if (!WZ_cdr_long(call.arguments(), &amount)) return 0;
    if (call.is("deposit")) return call.reply([&](CORBA::Environment& e) { deposit(amount, e); });
    // withdraw has no result to encode, hence nullptr. The last lambda runs only for a user
    // exception; one other than Overdrawn narrows to null and makes reply return 0.
    return call.reply([&](CORBA::Environment& e) { withdraw(amount, e); }, nullptr,
                      [](CDR* cdr, CORBA::Exception& e) {
                        Bank::Overdrawn* overdrawn = Bank::Overdrawn::_narrow(&e);
                        return overdrawn && overdrawn->_marshal(cdr);
                      });
  }
  return PortableServer::ServantBase::invoke(request, env);
}

POA_Bank::Manager::Manager() { _intf = const_cast<char*>(Bank::Manager::_repository_id); }

CORBA::Boolean POA_Bank::Manager::invoke(CORBA::ServerRequest* request, CORBA::Environment& env) {
  ServerCall call(request);
  if (call.is("open") || call.is("close")) {
    char* name = nullptr;
    if (!cdr_CORBA_string_cpp(call.arguments(), &name)) return 0;
    // Frees the decoded string on each return path, and only after reply has finished using name.
    CORBA::String_var holder(name);
    if (call.is("close")) return call.reply([&](CORBA::Environment& e) { close(name, e); });
    // Declared outside the lambdas so that the reference lives from the call until it is encoded,
    // and is then released.
    Bank::Account_var result;
    return call.reply([&](CORBA::Environment& e) { result = open(name, e); },
                      [&](CDR* cdr) {
                        CORBA::Object* obj = result.in();
                        return WZ_cdr_object(cdr, obj) != 0;
                      });
  }
  if (call.is("shutdown")) return call.reply([&](CORBA::Environment& e) { shutdown(e); });
  return PortableServer::ServantBase::invoke(request, env);
}
