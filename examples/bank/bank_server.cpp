// bank_server: a Bank server.
//
// The manager object lives on the root POA. Accounts live on a child POA
// "accounts" (USER_ID, RETAIN, USE_SERVANT_MANAGER): an account's ObjectId
// is its name, and a servant activator makes the servant on the first
// request for it. An account idle for a while ends its lifespan; when a
// client's connection goes away, the accounts it opened are released. The
// servant base classes POA_Bank::Account and POA_Bank::Manager come from
// bank.h, which orbpoa_add_idl generates from bank.idl.
//
// With --name PATH the server binds its manager under PATH in the naming
// service that -ORBInitRef NameService=URL names (again on every start),
// and the manager and the accounts live on PERSISTENT, USER_ID POAs: a server
// started again on the same --listen endpoint makes the same references.
//
//   bank_server [--listen host:port] [--ior-file FILE] [--trace] [--idle SECONDS]
//               [--name PATH] [-ORB options]
#include "bank.h"
#include "bank_naming.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const char* fmt, const std::string& a = "", const std::string& b = "") {
  std::printf("server: ");
  std::printf(fmt, a.c_str(), b.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

std::string id_text(const PortableServer::ObjectId& oid) {
  char* text = PortableServer::ObjectId_to_string(oid);
  std::string s(text);
  delete[] text;
  return s;
}

int idle_seconds = 60;

class AccountServant : public POA_Bank::Account {
 public:
  explicit AccountServant(std::string name) : name_(std::move(name)) {}
  ~AccountServant() override { say("account '%s' deleted", name_); }

  CORBA::Long balance() override {
    touch();
    std::lock_guard<std::mutex> lock(mutex_);
    return balance_;
  }
  void deposit(CORBA::Long amount) override {
    touch();
    std::lock_guard<std::mutex> lock(mutex_);
    balance_ += amount;
  }
  void withdraw(CORBA::Long amount) override {
    touch();
    std::lock_guard<std::mutex> lock(mutex_);
    if (amount > balance_) throw Bank::Overdrawn(balance_);
    balance_ -= amount;
  }
  const std::string& name() const { return name_; }

 private:
  // Every use moves the end of the account's lifespan.
  void touch() {
    CORBA::Environment env;
    set_timer(idle_seconds, env);
  }

  std::string name_;
  std::mutex mutex_;
  CORBA::Long balance_ = 0;
};

// Makes an account's servant from its ObjectId on the first request for it.
class AccountActivator : public PortableServer::ServantActivator {
 public:
  PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                         PortableServer::POA*, CORBA::Environment&) override {
    const std::string name = id_text(oid);
    say("incarnate account '%s'", name);
    return new AccountServant(name);
  }
  void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA*,
                   PortableServer::ServantBase* servant, CORBA::Boolean, CORBA::Boolean,
                   CORBA::Environment&) override {
    say("etherealize account '%s'", id_text(oid));
    // The runtime deletes a condemned servant itself once no request runs in it.
    servant->servant_delete();
  }
};

// Releases the accounts of a client whose connection went away.
class ClientGone : public PortableServer::POAdisconnect {
 public:
  CORBA::Boolean release_instance(PortableServer::POA*, PortableServer::ServantBase* servant,
                                  PortableServer::ObjectId& oid, CORBA::Environment&) override {
    if (!dynamic_cast<AccountServant*>(servant)) return 0;
    say("client gone: releasing account '%s'", id_text(oid));
    return 1;
  }
};

class ManagerServant : public POA_Bank::Manager {
 public:
  ManagerServant(CORBA::ORB_ptr orb, PortableServer::POA_ptr accounts, PortableServer::Current_ptr current)
      : orb_(orb), accounts_(accounts), current_(current) {}

  Bank::Account_ptr open(const char* name) override {
    PortableServer::POA_var poa = current_->get_POA();
    CORBA::String_var poa_name = poa->the_name();
    say("open('%s') served by POA '%s'", name, poa_name.in());
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name);
    CORBA::Object_var obj = accounts_->create_reference_with_id(oid.in(), "IDL:Bank/Account:1.0");
    return Bank::Account::_narrow(obj);
  }

  void close(const char* name) override {
    say("close('%s')", name);
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name);
    try {
      accounts_->deactivate_object(oid.in());
    } catch (const PortableServer::POA::ObjectNotActive&) {
      // never used: nothing to close
    }
  }

  void shutdown() override {
    say("shutdown requested");
    // run() returns; this request's reply still goes out, as the server's
    // connections close only once their running requests have ended.
    orb_->shutdown(0);
  }

 private:
  CORBA::ORB_ptr orb_;
  PortableServer::POA_ptr accounts_;
  PortableServer::Current_ptr current_;
};

// With `persistent` the accounts' references outlive the server process: a
// server started again on the same endpoint makes the same ones.
PortableServer::POA_ptr create_accounts_poa(PortableServer::POA_ptr root, bool persistent) {
  PortableServer::POAManager_var manager = root->the_POAManager();
  CORBA::PolicyList policies;
  policies.length(persistent ? 4 : 3);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  policies[1] = root->create_servant_retention_policy(PortableServer::RETAIN);
  policies[2] = root->create_request_processing_policy(PortableServer::USE_SERVANT_MANAGER);
  if (persistent) policies[3] = root->create_lifespan_policy(PortableServer::PERSISTENT);
  return root->create_POA("accounts", manager, policies);
}

// The POA of a manager known by name: PERSISTENT and USER_ID, so that the
// name's reference stays good across restarts.
PortableServer::POA_ptr create_bank_poa(PortableServer::POA_ptr root) {
  PortableServer::POAManager_var manager = root->the_POAManager();
  CORBA::PolicyList policies;
  policies.length(2);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  policies[1] = root->create_lifespan_policy(PortableServer::PERSISTENT);
  return root->create_POA("bank", manager, policies);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> orb_args{argv[0]};
  std::string listen, ior_file, name;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "-ORB", 4) && i + 1 < argc) {
      orb_args.push_back(argv[i]);   // the ORB's own options, e.g. -ORBInitRef
      orb_args.push_back(argv[++i]);
    } else if (!std::strcmp(argv[i], "--name") && i + 1 < argc) {
      name = argv[++i];
    } else if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) {
      listen = argv[++i];
    } else if (!std::strcmp(argv[i], "--ior-file") && i + 1 < argc) {
      ior_file = argv[++i];
    } else if (!std::strcmp(argv[i], "--idle") && i + 1 < argc) {
      idle_seconds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--trace")) {
      trace = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--listen host:port] [--ior-file FILE] [--trace] [--idle SECONDS]\n"
                   "          [--name PATH -ORBInitRef NameService=URL] [-ORB options]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string listen_opt = "-ORBListen";
  if (!listen.empty()) {
    orb_args.push_back(listen_opt.data());
    orb_args.push_back(listen.data());
  }
  std::string trace_opt = "-ORBTrace", trace_on = "1";
  if (trace) {
    orb_args.push_back(trace_opt.data());
    orb_args.push_back(trace_on.data());
  }
  orb_args.push_back(nullptr);
  int orb_argc = static_cast<int>(orb_args.size()) - 1;

  // SIGINT and SIGTERM are taken by one thread, which shuts the ORB down.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The layer's own calls (servant manager, disconnect callback) take an
  // environment; they throw on failure as well.
  CORBA::Environment env;
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(orb_argc, orb_args.data());
    std::thread([&stop_signals, orb = orb.in()] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      say("signal %s: shutting down", std::to_string(sig));
      orb->shutdown(1);
    }).detach();

    CORBA::Object_var root_obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
    CORBA::Object_var current_obj = orb->resolve_initial_references("POACurrent");
    PortableServer::Current_var current = PortableServer::Current::_narrow(current_obj);

    PortableServer::POA_var accounts = create_accounts_poa(root, !name.empty());
    AccountActivator activator;
    accounts->set_servant_manager(&activator);
    ClientGone client_gone;
    PortableServer::POAdisconnect::setDisconnect(&client_gone, env);

    ManagerServant manager(orb, accounts, current);
    // Known by name, the manager has a persistent reference of its own id.
    PortableServer::POA_var manager_poa =
        name.empty() ? PortableServer::POA::_duplicate(root) : create_bank_poa(root);
    CORBA::Object_var manager_ref;
    if (name.empty()) {
      manager_ref = root->servant_to_reference(&manager);
    } else {
      PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId("manager");
      manager_poa->activate_object_with_id(id.in(), &manager);
      manager_ref = manager_poa->id_to_reference(id.in());
    }
    CORBA::String_var ior = orb->object_to_string(manager_ref);

    PortableServer::POAManager_var poa_manager = root->the_POAManager();
    poa_manager->activate();
    if (!name.empty()) {
      // A binding left by an earlier run is replaced.
      bank_naming::bind_path(orb, name, manager_ref);
      say("bound as %s", name);
    }

    if (ior_file.empty()) {
      std::printf("%s\n", ior.in());
    } else {
      const std::string tmp = ior_file + ".tmp";
      FILE* f = std::fopen(tmp.c_str(), "w");
      if (!f || std::fprintf(f, "%s\n", ior.in()) < 0 || std::fclose(f) != 0 ||
          std::rename(tmp.c_str(), ior_file.c_str()) != 0) {
        std::perror(ior_file.c_str());
        return 1;
      }
    }
    say("ready");
    orb->run();

    // Take the objects down before the servants on this stack go: the
    // accounts are etherealized (and so condemned), the manager leaves the
    // root POA, and no disconnect callback reaches client_gone any more.
    PortableServer::POAdisconnect::setDisconnect(nullptr, env);
    accounts->destroy(1, 0);
    PortableServer::ObjectId_var manager_id = manager_poa->servant_to_id(&manager);
    manager_poa->deactivate_object(manager_id.in());
    // Closes the connections and deletes the condemned servants.
    orb->destroy();
    say("stopped");
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "server: exception %s\n", e._rep_id());
    return 1;
  }
}
