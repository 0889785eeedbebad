// The Bank module, mapped to C++ by hand the way an IDL compiler for this
// broker maps an interface:
//
//   module Bank {
//     exception Overdrawn { long available; };
//     interface Account {
//       long balance();
//       void deposit(in long amount);
//       void withdraw(in long amount) raises (Overdrawn);
//     };
//     interface Manager {
//       Account open(in string name);
//       void close(in string name);
//       void shutdown();
//     };
//   };
//
// For each interface there are three pieces:
// - the interface class (Bank::Account) that clients call, with _narrow,
//   _duplicate and _nil;
// - the stub class (_st_Bank_Account) that _narrow makes: every operation
//   becomes a request of the core's request library;
// - the servant base class (POA_Bank::Account) that servants derive from:
//   its invoke decodes the arguments of an incoming request, calls the
//   operation and encodes the reply.
#ifndef BANK_H
#define BANK_H

#include <poa.h>

namespace Bank {

class Overdrawn : public CORBA::UserException {
 public:
  static constexpr const char* _repository_id = "IDL:Bank/Overdrawn:1.0";
  Overdrawn() : CORBA::UserException(_repository_id), available(0) {}
  explicit Overdrawn(CORBA::Long avail) : CORBA::UserException(_repository_id), available(avail) {}
  Overdrawn(const Overdrawn&) = default;
  Overdrawn& operator=(const Overdrawn&) = default;
  ~Overdrawn() override = default;
  WZ_EXCEPTION_CLONE(Overdrawn)
  static Overdrawn* _narrow(CORBA::Exception* e) { return dynamic_cast<Overdrawn*>(e); }

  // Writes or reads the members on a stream (action 0 or 1).
  CORBA::Boolean _marshal(CDR* cdr);

  CORBA::Long available;
};

class Account : public virtual CORBA::Object {
 public:
  static constexpr const char* _repository_id = "IDL:Bank/Account:1.0";

  virtual CORBA::Long balance(CORBA::Environment& env) = 0;
  virtual void deposit(CORBA::Long amount, CORBA::Environment& env) = 0;
  virtual void withdraw(CORBA::Long amount, CORBA::Environment& env) = 0;

  // A new stub bound to a duplicate of obj's reference; nil for nil.
  static Account* _narrow(CORBA::Object* obj);
  static Account* _duplicate(Account* obj) { return _narrow(obj); }
  static Account* _nil() { return nullptr; }

 protected:
  Account() = default;
  ~Account() override = default;
};
typedef CORBA::_interface_var<Account> Account_var;

class Manager : public virtual CORBA::Object {
 public:
  static constexpr const char* _repository_id = "IDL:Bank/Manager:1.0";

  // The account of that name, opened on first use.
  virtual Account* open(const char* name, CORBA::Environment& env) = 0;
  virtual void close(const char* name, CORBA::Environment& env) = 0;
  // Stops the server once the reply is on its way.
  virtual void shutdown(CORBA::Environment& env) = 0;

  static Manager* _narrow(CORBA::Object* obj);
  static Manager* _duplicate(Manager* obj) { return _narrow(obj); }
  static Manager* _nil() { return nullptr; }

 protected:
  Manager() = default;
  ~Manager() override = default;
};
typedef CORBA::_interface_var<Manager> Manager_var;

}  // namespace Bank

// Client stubs.
class _st_Bank_Account : public virtual Bank::Account {
 public:
  CORBA::Long balance(CORBA::Environment& env) override;
  void deposit(CORBA::Long amount, CORBA::Environment& env) override;
  void withdraw(CORBA::Long amount, CORBA::Environment& env) override;
};

class _st_Bank_Manager : public virtual Bank::Manager {
 public:
  Bank::Account* open(const char* name, CORBA::Environment& env) override;
  void close(const char* name, CORBA::Environment& env) override;
  void shutdown(CORBA::Environment& env) override;
};

// Servant base classes.
namespace POA_Bank {

class Account : public virtual PortableServer::ServantBase {
 public:
  virtual CORBA::Long balance(CORBA::Environment& env) = 0;
  virtual void deposit(CORBA::Long amount, CORBA::Environment& env) = 0;
  virtual void withdraw(CORBA::Long amount, CORBA::Environment& env) = 0;

  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override;

 protected:
  Account();
};

class Manager : public virtual PortableServer::ServantBase {
 public:
  virtual Bank::Account* open(const char* name, CORBA::Environment& env) = 0;
  virtual void close(const char* name, CORBA::Environment& env) = 0;
  virtual void shutdown(CORBA::Environment& env) = 0;

  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override;

 protected:
  Manager();
};

}  // namespace POA_Bank

#endif  // BANK_H
