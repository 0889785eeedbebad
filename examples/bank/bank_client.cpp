// bank_client: opens two accounts on a Bank server, moves money, runs into
// Overdrawn, reads the balances and closes one account, printing each step
// and whether it gave the expected result.
//
//   bank_client IOR-or-file [--shutdown]
//   bank_client IOR-or-file --vanish NAME
//
// With --vanish the client opens the account NAME, deposits into it and
// goes away without closing it; the server's disconnect callback then
// releases the account. The stubs come from bank.h, which orbpoa_add_idl
// generates from bank.idl.
#include "bank.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

int failures = 0;

// Runs one step; `expect` is what the step must print to count as right.
void step(const char* what, const std::string& expect, const std::function<std::string()>& run) {
  std::string got;
  try {
    got = run();
  } catch (const Bank::Overdrawn& e) {
    got = "Overdrawn(available=" + std::to_string(e.available) + ")";
  } catch (const CORBA::SystemException& e) {
    got = std::string(e._rep_id()) + " minor=" + std::to_string(e.minor());
  } catch (const CORBA::Exception& e) {
    got = e._rep_id();
  }
  const bool ok = got == expect;
  if (!ok) ++failures;
  std::printf("client: %-40s -> %-26s %s\n", what, got.c_str(), ok ? "[ok]" : ("[expected " + expect + "]").c_str());
  std::fflush(stdout);
}

// The account behind a holder; a step on an account that failed to open
// fails cleanly instead of calling through nil.
Bank::Account_ptr use(const Bank::Account_var& account) {
  if (CORBA::is_nil(account.in())) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
  return account.in();
}

std::string read_reference(const char* arg) {
  if (!std::strncmp(arg, "IOR:", 4) || !std::strncmp(arg, "corbaloc:", 9)) return arg;
  std::ifstream in(arg);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IOR-or-file [--shutdown | --vanish NAME]\n", argv[0]);
    return 2;
  }
  const std::string reference = read_reference(argv[1]);
  const bool shutdown = argc > 2 && !std::strcmp(argv[2], "--shutdown");
  const char* vanish = argc > 3 && !std::strcmp(argv[2], "--vanish") ? argv[3] : nullptr;
  int orb_argc = 1;
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(orb_argc, argv);
    CORBA::Object_var obj = orb->string_to_object(reference.c_str());
    Bank::Manager_var manager = Bank::Manager::_narrow(obj);
    if (CORBA::is_nil(manager.in())) {
      std::fprintf(stderr, "client: not a reference: %s\n", reference.c_str());
      return 1;
    }
    Bank::Account_var alice, bob;

    if (vanish) {
      Bank::Account_var account;
      const std::string name = vanish;
      step(("open(\"" + name + "\")").c_str(), "account", [&] {
        account = manager->open(name.c_str());
        return std::string(CORBA::is_nil(account) ? "nil" : "account");
      });
      step((name + ".deposit(25)").c_str(), "done", [&] {
        use(account)->deposit(25);
        return std::string("done");
      });
      std::printf("client: leaving without closing \"%s\"\n", name.c_str());
      orb->destroy();
      return failures ? 1 : 0;
    }

    step("open(\"alice\")", "account", [&] {
      alice = manager->open("alice");
      return std::string(CORBA::is_nil(alice) ? "nil" : "account");
    });
    step("open(\"bob\")", "account", [&] {
      bob = manager->open("bob");
      return std::string(CORBA::is_nil(bob) ? "nil" : "account");
    });
    step("alice.deposit(100)", "done", [&] { use(alice)->deposit(100); return std::string("done"); });
    step("bob.deposit(50)", "done", [&] { use(bob)->deposit(50); return std::string("done"); });
    step("alice.withdraw(30)", "done", [&] { use(alice)->withdraw(30); return std::string("done"); });
    step("bob.withdraw(80)", "Overdrawn(available=50)", [&] {
      use(bob)->withdraw(80);
      return std::string("done");
    });
    step("alice.balance()", "70", [&] { return std::to_string(use(alice)->balance()); });
    step("bob.balance()", "50", [&] { return std::to_string(use(bob)->balance()); });
    step("close(\"bob\")", "done", [&] { manager->close("bob"); return std::string("done"); });
    step("bob.balance() after close", "0", [&] { return std::to_string(use(bob)->balance()); });
    step("alice.balance()", "70", [&] { return std::to_string(use(alice)->balance()); });
    step("carol.balance() after her client left", "0", [&] {
      Bank::Account_var carol = manager->open("carol");
      return std::to_string(use(carol)->balance());
    });
    if (shutdown) {
      step("shutdown()", "done", [&] { manager->shutdown(); return std::string("done"); });
    }
    std::printf("client: %s\n", failures ? "SOME STEPS FAILED" : "all steps gave the expected result");
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "client: exception %s\n", e._rep_id());
    return 1;
  }
  return failures ? 1 : 0;
}
