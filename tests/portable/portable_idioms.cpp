// portable_idioms: a small Greeter server written as a CORBA programmer
// writes one for any ORB, in the standard C++ mapping (no environments), and
// called by a client thread of its own process.
//
// Greeters on a USER_ID POA come from a servant activator, those on a
// NON_RETAIN POA from a servant locator that keeps a pointer in its cookie;
// the client reaches them through stringified references while the main
// thread runs the ORB work loop. Each idiom prints "ok <idiom>" once its
// checks passed, or "FAILED <idiom>" after the lines of the checks that did
// not; the program exits 0 only when every check passed.
//
// The same source builds against the peer ORB (portable_orb.h names the two
// outcomes in which the ORBs differ on purpose).
#include "portable_orb.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

namespace {

// Plays server and client in one process: serve creates two POAs with their servant managers,
// makes the references and starts a thread on run_client, then drives the ORB itself until that
// thread sets client_done. The managers count their calls in atomics, which the client compares
// with the requests it has sent. Failed checks from every thread meet in one counter, which Idiom
// reads at both ends of its scope and main turns into the exit status. After the client is joined,
// serve takes down the POAs and shuts the ORB down, and main destroys it.
const char* const kGreeterId = "IDL:Portable/Greeter:1.0";

// Atomic because the client thread, the main thread and the thread running postinvoke can all
// raise it.
std::atomic<int> failures{0};

void check(bool ok, const char* what) {
  if (ok) return;
  ++failures;
  std::printf("  check failed: %s\n", what);
}

// One idiom of the list: reports on it when the scope ends.
class Idiom {
 public:
  // Remembers the count at the start of the scope; any rise by its end means FAILED. The count is
  // shared, so a check that fails in another thread meanwhile counts as well.
  explicit Idiom(const char* name) : name_(name), failures_before_(failures.load()) {}
  ~Idiom() { std::printf("%s %s\n", failures.load() == failures_before_ ? "ok" : "FAILED", name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  int failures_before_;
};

std::string text_of(const PortableServer::ObjectId& oid) {
  // The caller owns the string returned here; the String_var frees it after the return value has
  // been copied.
  CORBA::String_var text = PortableServer::ObjectId_to_string(oid);
  return text.in();
}

class GreeterServant : public POA_Portable::Greeter {
 public:
  // Widens the name one char at a time, which is right for ASCII names only.
  explicit GreeterServant(const std::string& self) : self_(self.begin(), self.end()) {}

  CORBA::WChar* greet(const CORBA::WChar* name) override {
    // An empty name is the one way to make greet raise its user exception, which the last idiom of
    // run_client relies on.
    if (!*name) throw Portable::Refused("no name given");
    std::wstring text = L"hello " + std::wstring(name) + L", this is " + self_;
    // The caller of a servant method frees the result, so it must be a copy made by wstring_dup
    // and not memory of text.
    return CORBA::wstring_dup(text.c_str());
  }

 private:
  const std::wstring self_;
};

// Incarnates a greeter for every name but two: "nobody" does not exist and
// "moved" lives at another object.
class Activator : public PortableServer::ServantActivator {
 public:
  // The caller keeps its own reference; the duplicate made here belongs to moved_to_.
  void forward_to(CORBA::Object_ptr target) { moved_to_ = CORBA::Object::_duplicate(target); }

  PortableServer::Servant incarnate(const PortableServer::ObjectId& oid,
                                    PortableServer::POA_ptr) override {
    const std::string name = text_of(oid);
    if (name == "nobody") throw CORBA::OBJECT_NOT_EXIST();
    if (name == "moved") throw PortableServer::ForwardRequest(moved_to_.in());
    // Counts only the servants really made: "nobody" and "moved" leave by an exception above,
    // which the exact counts in run_client depend on.
    ++incarnated;
    return new GreeterServant(name);
  }

  // Gives up the servant that incarnate made with new, once deactivate_object or the destruction
  // of the POA has retired its object.
  void etherealize(const PortableServer::ObjectId&, PortableServer::POA_ptr,
                   PortableServer::Servant servant, CORBA::Boolean, CORBA::Boolean) override {
    ++etherealized;
    PORTABLE_RELEASE_SERVANT(servant);
  }

  std::atomic<int> incarnated{0};
  std::atomic<int> etherealized{0};

 private:
  CORBA::Object_var moved_to_;
};

// What the locator keeps of one request from preinvoke to postinvoke.
struct Visit {
  std::string name;
  // A copy, so postinvoke does not depend on the pointer given to preinvoke staying valid.
  std::string operation;
};

// Serves every name with one greeter; the cookie carries the request's Visit.
class Locator : public PortableServer::ServantLocator {
 public:
  Locator() : servant_("located") {}

  PortableServer::Servant preinvoke(const PortableServer::ObjectId& oid, PortableServer::POA_ptr,
                                    const char* operation,
                                    PortableServer::ServantLocator::Cookie& the_cookie) override {
    // Each request gets its own Visit, so requests running at once cannot mix up their cookies;
    // postinvoke deletes it.
    the_cookie = new Visit{text_of(oid), operation};
    // The servant stays a member of the locator and is never released through the POA. Requests
    // can share it because its only field is const.
    return &servant_;
  }

  void postinvoke(const PortableServer::ObjectId& oid, PortableServer::POA_ptr,
                  const char* operation, PortableServer::ServantLocator::Cookie the_cookie,
                  PortableServer::Servant the_servant) override {
    // The cookie is a bare void*, so this cast is valid only because preinvoke stores nothing but
    // a Visit there.
    Visit* visit = static_cast<Visit*>(the_cookie);
    if (visit->name != text_of(oid) || visit->operation != operation) ++cookie_mismatches;
    check(the_servant == &servant_, "postinvoke gets the servant of preinvoke");
    delete visit;
    ++visits;
  }

  std::atomic<int> visits{0};
  std::atomic<int> cookie_mismatches{0};

 private:
  GreeterServant servant_;
};

// A reference to the object `name` of `poa` as a client gets it: through its
// string form.
CORBA::Object_ptr reference(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, const char* name) {
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name);
  // Makes a reference without a servant; the servant manager is asked for one when a request
  // arrives.
  CORBA::Object_var made = poa->create_reference_with_id(oid.in(), kGreeterId);
  CORBA::String_var ior = orb->object_to_string(made.in());
  // The result belongs to the caller, which stores it in an Object_var.
  return orb->string_to_object(ior.in());
}

bool greets(Portable::Greeter_ptr greeter, const CORBA::WChar* name, const CORBA::WChar* expected) {
  CORBA::WString_var answer = greeter->greet(name);
  return std::wcscmp(answer.in(), expected) == 0;
}

struct Objects {
  // ann and ann_again are made and read separately for the same id, so they are two references to
  // one object.
  CORBA::Object_var ann, ann_again, bob, nobody, moved, carol;
};

// Runs on the client thread. The order of the blocks matters: the activator's block expects ann
// and bob to have been called, and nobody and moved not yet.
void run_client(CORBA::ORB_ptr orb, PortableServer::POA_ptr activated, Objects& o,
                Activator& activator, Locator& locator) {
  Portable::Greeter_var ann = Portable::Greeter::_narrow(o.ann.in());
  Portable::Greeter_var bob = Portable::Greeter::_narrow(o.bob.in());
  Portable::Greeter_var carol = Portable::Greeter::_narrow(o.carol.in());
  {
    Idiom idiom("CORBA::WChar is wchar_t: wstring_dup(L\"...\"), wide strings in and out");
    // The last character lies past U+FFFF; UTF-16 needs the pair D83D DE00 for it, so a conversion
    // that cuts it to 16 bits fails the check.
    CORBA::WString_var name = CORBA::wstring_dup(L"Zo\u00eb \u20ac \U0001F600");
    check(greets(ann, name.in(), L"hello Zo\u00eb \u20ac \U0001F600, this is ann"),
          "a wide string with a character outside the 16-bit range goes there and back");
    check(greets(bob, L"x", L"hello x, this is bob"), "a plain wide literal as the argument");
  }
  {
    Idiom idiom("CORBA::Object::_is_a(id)");
    check(o.ann->_is_a(kGreeterId), "an activated greeter is a Greeter");
    check(o.carol->_is_a(kGreeterId), "a located greeter is a Greeter");
    check(!o.ann->_is_a("IDL:Portable/Stranger:1.0"), "a greeter is no Stranger");
  }
  {
    Idiom idiom("CORBA::Object::_non_existent()");
    check(!o.bob->_non_existent(), "an incarnated greeter exists");
    check(!o.carol->_non_existent(), "a located greeter exists");
  }
  {
    Idiom idiom("CORBA::Object::_is_equivalent(other)");
    check(o.ann->_is_equivalent(o.ann_again), "two references read from one IOR");
    check(!o.ann->_is_equivalent(o.bob.in()), "references of two objects");
  }
  {
    Idiom idiom("CORBA::Object::_hash(maximum)");
    const CORBA::ULong h = o.ann->_hash(1000);
    check(h <= 1000, "the hash is within the maximum");
    // Holds in this direction only: two different objects may share a hash, so bob's is not
    // compared.
    check(h == o.ann_again->_hash(1000), "equivalent references hash alike");
  }
  {
    Idiom idiom("ServantActivator with incarnate(oid, poa) and etherealize(oid, poa, servant, b, b)");
    // carol does not count here, since the locator serves her.
    check(activator.incarnated == 2, "ann and bob were incarnated once each");
    check(greets(ann, L"again", L"hello again, this is ann"), "ann answers again");
    check(activator.incarnated == 2, "an active object is not incarnated again");
    PortableServer::ObjectId_var ann_id = PortableServer::string_to_ObjectId("ann");
    activated->deactivate_object(ann_id.in());
    // The POA does not incarnate an id again before its old servant is etherealized, so this
    // answer is what makes both counts below dependable.
    check(greets(ann, L"back", L"hello back, this is ann"), "a deactivated object comes back");
    check(activator.etherealized == 1, "deactivate_object etherealizes the servant");
    check(activator.incarnated == 3, "the next request incarnates it anew");
    try {
      // The narrow is inside the try because it may itself contact the object and raise the
      // exception.
      Portable::Greeter_var nobody = Portable::Greeter::_narrow(o.nobody.in());
      nobody->greet(L"anyone");
      check(false, "an object the activator refuses to incarnate answers");
    } catch (CORBA::SystemException& e) {
#if PORTABLE_MANAGER_EXCEPTIONS_REACH_CLIENT
      check(CORBA::OBJECT_NOT_EXIST::_downcast(&e) != nullptr, "the activator's OBJECT_NOT_EXIST");
#else
      check(CORBA::UNKNOWN::_downcast(&e) != nullptr, "the activator's exception as UNKNOWN");
#endif
    }
    Portable::Greeter_var moved = Portable::Greeter::_narrow(o.moved.in());
#if PORTABLE_MANAGER_EXCEPTIONS_REACH_CLIENT
    // The client ORB sends the request again to the object in ForwardRequest, so the answer names
    // ann and not moved.
    check(greets(moved, L"you", L"hello you, this is ann"), "the activator's ForwardRequest is followed");
#else
    try {
      moved->greet(L"you");
      check(false, "a forwarding activator's object answers");
    } catch (CORBA::UNKNOWN&) {
    }
#endif
  }
  {
    Idiom idiom("ServantLocator with preinvoke(oid, poa, operation, Cookie&) and postinvoke(..., Cookie, servant)");
    // Earlier calls on carol have already added visits, so only the difference is checked.
    const int before = locator.visits;
    check(greets(carol, L"you", L"hello you, this is located"), "the locator's servant answers");
    check(greets(carol, L"me", L"hello me, this is located"), "and answers again");
    check(locator.visits == before + 2, "every request is bracketed by preinvoke and postinvoke");
  }
  {
    Idiom idiom("ServantLocator::Cookie is void*: the locator's pointer comes back to postinvoke");
    check(locator.visits > 0 && locator.cookie_mismatches == 0,
          "postinvoke gets the Visit that preinvoke kept in the cookie");
  }
  try {
    // Text of no known reference format raises BAD_PARAM. It is caught as the base class, which
    // leaves the _downcast calls to find its type.
    CORBA::Object_var none = orb->string_to_object("no reference at all");
    check(false, "text that is no reference is read");
  } catch (CORBA::Exception& e) {
    {
      Idiom idiom("CORBA::SystemException::_downcast(e)");
      check(CORBA::SystemException::_downcast(&e) != nullptr, "a system exception is one");
      check(CORBA::UserException::_downcast(&e) == nullptr, "it is no user exception");
    }
    {
      Idiom idiom("CORBA::BAD_PARAM::_downcast(e) (and every other system exception's)");
      check(CORBA::BAD_PARAM::_downcast(&e) != nullptr, "it is BAD_PARAM");
      check(CORBA::OBJECT_NOT_EXIST::_downcast(&e) == nullptr, "it is no OBJECT_NOT_EXIST");
      const CORBA::Exception& seen = e;
      check(CORBA::BAD_PARAM::_downcast(&seen) != nullptr, "the const form");
    }
  }
  {
    Idiom idiom("a generated user exception's _downcast and CORBA::UserException::_downcast");
    try {
      ann->greet(L"");
      check(false, "an empty name is refused");
    } catch (CORBA::Exception& e) {
      // Points into the caught exception, so it is valid only inside this handler.
      Portable::Refused* refused = Portable::Refused::_downcast(&e);
      check(refused != nullptr && std::strcmp(refused->reason.in(), "no name given") == 0,
            "Refused with its reason");
      check(CORBA::UserException::_downcast(&e) != nullptr, "a user exception is one");
      check(CORBA::SystemException::_downcast(&e) == nullptr, "it is no system exception");
    }
  }
}

// Everything but the ORB's start and end: the references it holds are
// released before the ORB is destroyed.
void serve(CORBA::ORB_ptr orb) {
  // The servant managers outlive every reference to the POAs that use them.
  Activator activator;
  Locator locator;
  {
    Idiom idiom("CORBA::ORB::InvalidName is IDL:omg.org/CORBA/ORB/InvalidName:1.0");
    try {
      CORBA::Object_var none = orb->resolve_initial_references("NoSuchService");
      check(false, "an unknown initial reference resolves");
    } catch (const CORBA::ORB::InvalidName& e) {
      check(std::strcmp(e._rep_id(), "IDL:omg.org/CORBA/ORB/InvalidName:1.0") == 0,
            "the standard repository id");
    }
  }
  CORBA::Object_var root_object = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_object.in());
  // Both POAs are created under the root's manager, so a single activate() opens them together.
  PortableServer::POAManager_var manager = root->the_POAManager();

  PortableServer::POA_var activated, located;
  {
    Idiom idiom("CORBA::Policy::destroy()");
    CORBA::PolicyList policies;
    policies.length(2);
    policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
    policies[1] = root->create_request_processing_policy(PortableServer::USE_SERVANT_MANAGER);
    // Without a retention policy the POA uses RETAIN, for which the servant manager must be a
    // ServantActivator.
    activated = root->create_POA("activated", manager.in(), policies);
    // Lengthening the list keeps the first two policies; NON_RETAIN as the third makes the POA
    // expect a ServantLocator.
    policies.length(3);
    policies[2] = root->create_servant_retention_policy(PortableServer::NON_RETAIN);
    located = root->create_POA("located", manager.in(), policies);
    // create_POA takes its own copies of the policies, so these can be destroyed while the POAs
    // live on.
    for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  }
  // The managers are set before activate(), so no request can reach a POA that lacks its manager.
  activated->set_servant_manager(&activator);
  located->set_servant_manager(&locator);
  manager->activate();

  Objects objects;
  objects.ann = reference(orb, activated.in(), "ann");
  objects.ann_again = reference(orb, activated.in(), "ann");
  objects.bob = reference(orb, activated.in(), "bob");
  objects.nobody = reference(orb, activated.in(), "nobody");
  objects.moved = reference(orb, activated.in(), "moved");
  objects.carol = reference(orb, located.in(), "carol");
  // Done before the client thread starts, so moved_to_ is never written while a request reads it.
  activator.forward_to(objects.ann.in());

  std::atomic<bool> client_done{false};
  // The lambda refers to locals of serve, so the thread must be joined before they go out of
  // scope.
  std::thread client([&] {
    // An exception leaving the thread function would end the program. Catching it here also
    // ensures that client_done is set and the main loop ends.
    try {
      run_client(orb, activated.in(), objects, activator, locator);
    } catch (const CORBA::Exception& e) {
      check(false, "the client raised nothing");
      std::printf("  client: %s\n", e._name());
    }
    client_done = true;
  });
  {
    Idiom idiom("CORBA::ORB::work_pending() and perform_work()");
    while (!client_done) {
      // perform_work may block when there is nothing to do and then miss client_done, so it is
      // called only with work pending; the short sleep keeps the loop from spinning.
      if (orb->work_pending())
        orb->perform_work();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.join();

    // Read after the join, when the client can no longer cause an incarnation.
    const int incarnated = activator.incarnated;
    // The first argument asks for etherealization, the second waits for it, so the count is final
    // at the check: ann's first servant, her second and bob's make 3.
    activated->destroy(1, 1);
    check(activator.etherealized == incarnated, "destroy etherealizes every active object");
    // Nothing is etherealized here, as a NON_RETAIN POA keeps no active objects.
    located->destroy(0, 1);
    // Waits for the shutdown to complete; after it, both calls below must raise BAD_INV_ORDER.
    orb->shutdown(1);
    try {
      orb->work_pending();
      check(false, "work_pending after shutdown");
    } catch (CORBA::BAD_INV_ORDER&) {
    }
    try {
      orb->perform_work();
      check(false, "perform_work after shutdown");
    } catch (CORBA::BAD_INV_ORDER&) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    serve(orb.in());
    // Reached only after serve has returned and its references to POAs and objects are released.
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    std::printf("FAILED with exception %s\n", e._name());
    return 1;
  }
  std::printf("%d failed checks\n", failures.load());
  // An exception caught above also gives status 1, but without the line that counts the failed
  // checks.
  return failures == 0 ? 0 : 1;
}
