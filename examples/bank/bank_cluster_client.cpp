// bank_cluster_client: the client of scripts/cluster. Finds the branches of
// a bank spread over several hosts in the naming service, spreads accounts
// over them and moves money; then, told on standard input, finds one branch
// gone (its accounts are reported unavailable, the name is resolved again,
// the other branches go on) and, told again, finds it back on its address,
// where the old references and the name work as before.
//
//   bank_cluster_client --branches N --accounts M --victim branch-K
//                       -ORBInitRef NameService=URL
//
// Prints one line per step with whether it gave the expected result, and
// "READY kill" / "READY restart" when it waits for a line on standard input
// (end of input counts as the line). Exits 0 only if every step was right.
#include <CosNaming.h>

#include "bank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

int failures = 0;

std::string outcome(const std::function<std::string()>& run) {
  try {
    return run();
  } catch (const Bank::Overdrawn& e) {
    return "Overdrawn(available=" + std::to_string(e.available) + ")";
  } catch (const CORBA::Exception& e) {
    return e._name();  // "COMM_FAILURE", "TRANSIENT", ...
  }
}

void check(const std::string& what, const std::string& got, const std::string& expect) {
  const bool ok = got == expect;
  if (!ok) ++failures;
  std::printf("client: %-44s -> %-34s %s\n", what.c_str(), got.c_str(),
              ok ? "[ok]" : ("[expected " + expect + "]").c_str());
  std::fflush(stdout);
}

// A system exception that says the server cannot be reached now.
bool unreachable(const std::string& name) {
  return name == "COMM_FAILURE" || name == "TRANSIENT";
}

void wait_for_go(const char* what) {
  std::printf("READY %s\n", what);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
}

struct Account {
  std::string name;
  std::string branch;
  Bank::Account_var ref;   // as opened at the start
  bool available = true;
};

class Cluster {
 public:
  Cluster(CORBA::ORB* orb, int branches) : orb_(orb), branches_(branches) {}

  // Lists the "bank" context (one binding at a time, so that the iterator
  // is used) and resolves each branch.
  void find_branches() {
    CORBA::Object_var obj = orb_->resolve_initial_references("NameService");
    root_ = CosNaming::NamingContextExt::_narrow(obj);
    CosNaming::Name_var name = root_->to_name("bank");
    CORBA::Object_var bank_obj = root_->resolve(name.in());
    bank_ = CosNaming::NamingContext::_narrow(bank_obj);
    CosNaming::BindingList_var list;
    CosNaming::BindingIterator_var it;
    bank_->list(1, list.out(), it.out());
    std::vector<std::string> found;
    for (int round = 0; round < 64; ++round) {
      for (CORBA::ULong i = 0; i < list->length(); ++i)
        found.push_back(list[i].binding_name[0].id.in());
      if (CORBA::is_nil(it.in()) || !it->next_n(1, list.out())) break;
    }
    if (!CORBA::is_nil(it.in())) it->destroy();
    std::sort(found.begin(), found.end());
    std::string names;
    for (const std::string& n : found) names += (names.empty() ? "" : " ") + n;
    std::string expect;
    for (int k = 1; k <= branches_; ++k) expect += (k > 1 ? " branch-" : "branch-") + std::to_string(k);
    check("list bank", names, expect);
    for (const std::string& n : found) managers_[n] = resolve_branch(n);
  }

  // The branch's manager as the naming service has it now.
  Bank::Manager_ptr resolve_branch(const std::string& branch) {
    CosNaming::Name_var name = root_->to_name(("bank/" + branch).c_str());
    CORBA::Object_var obj = root_->resolve(name.in());
    return Bank::Manager::_narrow(obj);
  }

  void open_accounts(int count) {
    for (int i = 0; i < count; ++i) {
      Account a;
      a.name = "acct-" + std::to_string(i);
      a.branch = "branch-" + std::to_string(i % branches_ + 1);
      check("open " + a.name + " at " + a.branch, outcome([&] {
              a.ref = managers_[a.branch]->open(a.name.c_str());
              a.ref->deposit(100);
              return std::to_string(a.ref->balance());
            }),
            "100");
      accounts_.push_back(std::move(a));
    }
  }

  // Moves `amount` from each available account to the next available one.
  void transfers(int amount) {
    std::vector<Account*> live;
    for (Account& a : accounts_)
      if (a.available) live.push_back(&a);
    for (size_t i = 0; i < live.size(); ++i) {
      Account* from = live[i];
      Account* to = live[(i + 1) % live.size()];
      check("transfer " + std::to_string(amount) + " " + from->name + " -> " + to->name,
            outcome([&] {
              from->ref->withdraw(amount);
              to->ref->deposit(amount);
              return std::string("done");
            }),
            "done");
    }
  }

  // Every account's balance; an unreachable branch is resolved again by
  // name once, and its accounts are reported unavailable when that does
  // not help either.
  long survey(const std::string& expect_down) {
    long total = 0;
    std::map<std::string, bool> retried;
    for (Account& a : accounts_) {
      std::string got = outcome([&] { return std::to_string(a.ref->balance()); });
      if (unreachable(got) && !retried[a.branch]) {
        retried[a.branch] = true;
        std::string again = outcome([&] {
          Bank::Manager_var m = resolve_branch(a.branch);
          Bank::Account_var fresh = m->open(a.name.c_str());
          return std::to_string(fresh->balance());
        });
        check("re-resolve bank/" + a.branch, unreachable(again) ? "unreachable" : again,
              a.branch == expect_down ? "unreachable" : got);
        got = again;
      }
      if (unreachable(got)) {
        a.available = false;
        std::printf("client: %s at %s unavailable (%s)\n", a.name.c_str(), a.branch.c_str(),
                    got.c_str());
        check(a.name + " reachable", "no", a.branch == expect_down ? "no" : "yes");
        continue;
      }
      a.available = true;
      check(a.name + " reachable", "yes", a.branch == expect_down ? "no" : "yes");
      total += std::atol(got.c_str());
    }
    return total;
  }

  std::vector<Account>& accounts() { return accounts_; }

 private:
  CORBA::ORB* orb_;
  int branches_;
  CosNaming::NamingContextExt_var root_;
  CosNaming::NamingContext_var bank_;
  std::map<std::string, Bank::Manager_var> managers_;
  std::vector<Account> accounts_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    // The -ORB options (the naming service's -ORBInitRef) go to the ORB.
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    int branches = 0, count = 0;
    std::string victim;
    for (int i = 1; i + 1 < argc; i += 2) {
      if (!std::strcmp(argv[i], "--branches")) branches = std::atoi(argv[i + 1]);
      else if (!std::strcmp(argv[i], "--accounts")) count = std::atoi(argv[i + 1]);
      else if (!std::strcmp(argv[i], "--victim")) victim = argv[i + 1];
    }
    if (branches < 2 || count < branches || victim.empty()) {
      std::fprintf(stderr,
                   "usage: %s --branches N --accounts M --victim branch-K -ORBInitRef NameService=URL\n",
                   argv[0]);
      return 2;
    }
    Cluster cluster(orb, branches);
    cluster.find_branches();
    cluster.open_accounts(count);
    cluster.transfers(10);
    check("total of all accounts", std::to_string(cluster.survey("")), std::to_string(100L * count));

    wait_for_go("kill");
    int down = 0;
    for (const Account& a : cluster.accounts()) down += a.branch == victim;
    long total = cluster.survey(victim);
    check("total of the reachable accounts", std::to_string(total),
          std::to_string(100L * (count - down)));
    cluster.transfers(5);
    check("total after transfers without " + victim, std::to_string(cluster.survey(victim)),
          std::to_string(100L * (count - down)));

    wait_for_go("restart");
    // The restarted server knows the accounts by name again (their money
    // was in the old process): the references held since the start work.
    for (Account& a : cluster.accounts()) {
      if (a.branch != victim) continue;
      check(a.name + " old reference after restart", outcome([&] {
              a.ref->deposit(7);
              return std::to_string(a.ref->balance());
            }),
            "7");
      a.available = true;
    }
    check("resolve bank/" + victim + " after restart", outcome([&] {
            Bank::Manager_var m = cluster.resolve_branch(victim);
            for (const Account& a : cluster.accounts())
              if (a.branch == victim) {
                Bank::Account_var account = m->open(a.name.c_str());
                return std::to_string(account->balance());
              }
            return std::string("none");
          }),
          "7");
    cluster.transfers(1);
    check("total after the restart", std::to_string(cluster.survey("")),
          std::to_string(100L * (count - down) + 7L * down));
    std::printf("client: %s\n", failures ? "SOME STEPS FAILED" : "all steps gave the expected result");
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "client: exception %s\n", e._rep_id());
    return 1;
  }
  return failures ? 1 : 0;
}
