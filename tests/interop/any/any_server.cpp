// any_server: serves one AnyInterop::Tester, written the way a user of the
// standard C++ mapping writes a servant, so that the same source builds
// against our generated code and against the peer ORB's. It knows only
// any_interop.idl: values of other types reach it as TypeCode and value.
//
//   any_server --ior-file FILE [ORB options...]
#include "any_values.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace av = any_values;

namespace {

// Holds what the requests share: the reference that cases needing an object insert or compare
// with, and the thread that stops the ORB. main calls self before requests are let in, and join
// once run has returned.
class TesterServant : public virtual POA_AnyInterop::Tester {
 public:
  // The _var releases what it holds, so it is given a reference of its own.
  explicit TesterServant(CORBA::ORB_ptr orb) : orb_(CORBA::ORB::_duplicate(orb)) {}

  void self(AnyInterop::Tester_ptr ref) { self_ = AnyInterop::Tester::_duplicate(ref); }

  CORBA::Any* echo(const CORBA::Any& a) override { return new CORBA::Any(a); }

  // `back` is allocated before the lookup, because an out Any must be a real object even when the
  // name is unknown. It gets this side's own value, not a copy of `a`; the returned text is empty
  // when `a` is right.
  char* check(const char* which, const CORBA::Any& a, CORBA::Any_out back) override {
    back = new CORBA::Any;
    const av::Case* c = av::find(which);
    if (!c) return CORBA::string_dup("no such case");
    c->insert(*back.ptr(), self_.in());
    return CORBA::string_dup(c->check(a, self_.in()).c_str());
  }

  // The caller releases the result, hence the duplicate; an unknown name gives _tc_null.
  CORBA::TypeCode_ptr type_of(const char* which) override {
    const av::Case* c = av::find(which);
    return CORBA::TypeCode::_duplicate(c ? c->type() : CORBA::_tc_null);
  }

  CORBA::Boolean is_type(const char* which, CORBA::TypeCode_ptr tc) override {
    const av::Case* c = av::find(which);
    return c && tc->equal(c->type());
  }

  char* describe(CORBA::TypeCode_ptr tc) override {
    return CORBA::string_dup(av::describe(tc).c_str());
  }

  char* describe_any(const CORBA::Any& a) override {
    CORBA::TypeCode_var tc = a.type();
    return CORBA::string_dup(av::describe(tc).c_str());
  }

  // shutdown(1) waits for running requests to finish, and this is one of them, so it has to run on
  // another thread. The joinable test keeps a later call from assigning over that thread, which
  // would end the process.
  void shutdown() override {
    if (!stopper_.joinable()) stopper_ = std::thread([orb = orb_.in()] { orb->shutdown(1); });
  }
  void join() {
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  CORBA::ORB_var orb_;
  AnyInterop::Tester_var self_;
  std::thread stopper_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    const char* ior_file = nullptr;
    // Stopping at i + 1 < argc means an --ior-file without a value is not read past the end; of
    // several, the last wins.
    for (int i = 1; i + 1 < argc; ++i)
      if (!std::strcmp(argv[i], "--ior-file")) ior_file = argv[i + 1];
    if (!ior_file) {
      std::fprintf(stderr, "usage: %s --ior-file FILE [ORB options...]\n", argv[0]);
      return 2;
    }
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = root->the_POAManager();

    TesterServant tester(orb);
    PortableServer::ObjectId_var oid = root->activate_object(&tester);
    AnyInterop::Tester_var ref = tester._this();
    // Set while the manager still holds requests, so none of them finds self_ nil.
    tester.self(ref);
    CORBA::String_var ior = orb->object_to_string(ref);
    manager->activate();

    // Written under another name and then renamed, so a client waiting for the file never reads
    // half an IOR. fclose is checked because buffered output may fail only there.
    const std::string tmp = std::string(ior_file) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%s\n", ior.in()) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), ior_file) != 0) {
      std::perror(ior_file);
      return 1;
    }
    orb->run();
    // The stopping thread uses the ORB through a plain pointer, so it must end before destroy.
    tester.join();
    tester.self(AnyInterop::Tester::_nil());
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "any_server: exception %s\n", e._rep_id());
    return 1;
  }
}
