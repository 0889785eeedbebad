// A client built against the peer ORB: finds our bank server's branch in
// the naming service by a corbaname URL and through its own -ORBInitRef
// NameService, and uses the object it finds.
//
//   peer_naming_client NAMESERVICE-HOST:PORT -ORBInitRef NameService=URL
#include <cstdio>
#include <cstring>
#include <string>

#include "bank.hh"

namespace {

int failures = 0;

void check(const char* what, long got, long expect) {
  bool ok = got == expect;
  if (!ok) ++failures;
  std::printf("peer client: %-52s -> %ld %s\n", what, got, ok ? "[ok]" : "[wrong]");
}

long use(Bank::Manager_ptr manager, CORBA::Long amount) {
  Bank::Account_var account = manager->open("interop-naming");
  account->deposit(amount);
  return account->balance();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    if (argc < 2) {
      std::fprintf(stderr, "usage: %s HOST:PORT -ORBInitRef NameService=URL\n", argv[0]);
      return 2;
    }
    std::string url = std::string("corbaname::") + argv[1] + "#bank/branch-1";
    CORBA::Object_var obj = orb->string_to_object(url.c_str());
    Bank::Manager_var manager = Bank::Manager::_narrow(obj);
    check("corbaname::...#bank/branch-1: deposit 3, balance", CORBA::is_nil(manager) ? -1 : use(manager, 3), 3);

    CORBA::Object_var ns_obj = orb->resolve_initial_references("NameService");
    CosNaming::NamingContext_var ns = CosNaming::NamingContext::_narrow(ns_obj);
    CosNaming::Name name;
    name.length(2);
    name[0].id = CORBA::string_dup("bank");
    name[1].id = CORBA::string_dup("branch-1");
    obj = ns->resolve(name);
    manager = Bank::Manager::_narrow(obj);
    check("-ORBInitRef NameService, resolve bank/branch-1: deposit 4", CORBA::is_nil(manager) ? -1 : use(manager, 4), 7);
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::printf("peer client: exception %s\n", e._name());
    return 1;
  }
  return failures ? 1 : 0;
}
