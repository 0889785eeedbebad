// dsi_server: serves an Interop::Tester through the standard dynamic
// skeleton (PortableServer::DynamicImplementation, CORBA::ServerRequest),
// written as a user of the standard C++ mapping writes one, so that the
// same source builds against our ORB and against the peer ORB. It knows
// the operations only by their names and the TypeCodes it puts in the
// argument lists.
//
//   dsi_server --ior-file FILE [ORB options...]
//
// Serves the operations interop_client runs with --dynamic: a set of
// basic types, strings, structs, sequences and a union (each checks its
// in and inout arguments and raises Interop::Mismatch naming the first one
// that differs), the user and system exceptions, the label and notes
// attributes, the one-way note and shutdown. Any other operation is
// answered BAD_OPERATION.
#include "interop_values.h"
#include "interop_ior_file.h"
#include "interop_tls.h"

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace iv = interop_values;

namespace {

// The value kinds the operations move, as the Any insertions and
// extractions of the standard mapping give them.
#define NUMBER_KIND(Name, T, v)                                                            \
  struct Name {                                                                            \
    typedef T Type;                                                                        \
    static const char* name() { return #T; }                                               \
    static Type value(int k) { return iv::v(k); }                                          \
    static void put(CORBA::Any& a, const Type& x) { a <<= x; }                             \
    static bool get(const CORBA::Any& a, Type& x) { return a >>= x; }                      \
    static bool same(const Type& x, const Type& y) { return x == y; }                      \
  };
// The kind types share one set of static members, which four_slots calls. name() is the type as
// spelled here and goes into the Mismatch text, so respelling T, "CORBA::Long" for LongKind,
// changes what clients receive.
NUMBER_KIND(ShortKind, CORBA::Short, v_short)
NUMBER_KIND(LongKind, CORBA::Long, v_long)
NUMBER_KIND(ULongLongKind, CORBA::ULongLong, v_ullong)
NUMBER_KIND(CountKind, Interop::Count, v_count)
NUMBER_KIND(DoubleKind, CORBA::Double, v_double)
NUMBER_KIND(ColorKind, Interop::Color, v_color)

#define WRAPPED_KIND(Name, T, v, From, To)                                                 \
  struct Name {                                                                            \
    typedef T Type;                                                                        \
    static const char* name() { return #T; }                                               \
    static Type value(int k) { return iv::v(k); }                                          \
    static void put(CORBA::Any& a, const Type& x) { a <<= CORBA::Any::From(x); }           \
    static bool get(const CORBA::Any& a, Type& x) { return a >>= CORBA::Any::To(x); }      \
    static bool same(const Type& x, const Type& y) { return x == y; }                      \
  };
WRAPPED_KIND(BooleanKind, CORBA::Boolean, v_boolean, from_boolean, to_boolean)
WRAPPED_KIND(CharKind, CORBA::Char, v_char, from_char, to_char)
WRAPPED_KIND(OctetKind, CORBA::Octet, v_octet, from_octet, to_octet)

struct StringKind {
  typedef std::string Type;
  static const char* name() { return "string"; }
  static Type value(int k) { return iv::v_string(k); }
  static void put(CORBA::Any& a, const Type& x) { a <<= x.c_str(); }
  // Copies the text out, since s points into the Any's storage. x is left alone when the
  // extraction fails.
  static bool get(const CORBA::Any& a, Type& x) {
    const char* s = nullptr;
    if (!(a >>= s)) return false;
    x = s;
    return true;
  }
  static bool same(const Type& x, const Type& y) { return x == y; }
};

// Structs and sequences: inserted by copy, extracted through a pointer the
// Any keeps.
#define COMPOUND_KIND(Name, T, label)                                                      \
  struct Name {                                                                            \
    typedef T Type;                                                                        \
    static const char* name() { return label; }                                            \
    static Type value(int k) {                                                             \
      Type x;                                                                              \
      iv::fill(k, x);                                                                      \
      return x;                                                                            \
    }                                                                                      \
    static void put(CORBA::Any& a, const Type& x) { a <<= x; }                             \
    static bool get(const CORBA::Any& a, Type& x) {                                        \
      const Type* p = nullptr;                                                             \
      if (!(a >>= p)) return false;                                                        \
      x = *p;                                                                              \
      return true;                                                                         \
    }                                                                                      \
    static bool same(const Type& x, const Type& y) { return iv::same(x, y); }              \
  };
COMPOUND_KIND(BasicsKind, Interop::Basics, "Basics")
COMPOUND_KIND(PersonKind, Interop::Person, "Person")
COMPOUND_KIND(LongSeqKind, Interop::LongSeq, "LongSeq")
COMPOUND_KIND(StringSeqKind, Interop::StringSeq, "StringSeq")
COMPOUND_KIND(PeopleKind, Interop::People, "People")
COMPOUND_KIND(ShapeKind, Interop::Shape, "Shape")

class DynamicTester : public PortableServer::DynamicImplementation {
 public:
  // Fills the table from operation name to handler that invoke looks up; attributes arrive as
  // _get_ and _set_ operations. Nothing changes the table afterwards, so it is read without the
  // lock. The handlers capture this, so the object must stay where it was built.
  DynamicTester(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa)
      : orb_(CORBA::ORB::_duplicate(orb)), poa_(PortableServer::POA::_duplicate(poa)) {
    four_slots<ShortKind>("t_short");
    four_slots<LongKind>("t_long");
    four_slots<ULongLongKind>("t_ullong");
    four_slots<CountKind>("t_count");
    four_slots<DoubleKind>("t_double");
    four_slots<BooleanKind>("t_boolean");
    four_slots<CharKind>("t_char");
    four_slots<OctetKind>("t_octet");
    four_slots<ColorKind>("t_color");
    four_slots<StringKind>("t_string");
    four_slots<BasicsKind>("t_basics");
    four_slots<PersonKind>("t_person");
    four_slots<LongSeqKind>("t_longs");
    four_slots<StringSeqKind>("t_strings");
    four_slots<PeopleKind>("t_people");
    four_slots<ShapeKind>("t_shape");
    ops_["fail"] = [this](CORBA::ServerRequest_ptr r) { fail(r); };
    ops_["fail_system"] = [this](CORBA::ServerRequest_ptr r) { fail_system(r); };
    ops_["note"] = [this](CORBA::ServerRequest_ptr r) { note(r); };
    ops_["_get_notes"] = [this](CORBA::ServerRequest_ptr r) {
      // arguments() has to be called before set_result, even for an operation without parameters.
      no_arguments(r);
      CORBA::Any result;
      std::lock_guard<std::mutex> lock(mutex_);
      result <<= notes_;
      r->set_result(result);
    };
    ops_["_get_label"] = [this](CORBA::ServerRequest_ptr r) {
      no_arguments(r);
      CORBA::Any result;
      std::lock_guard<std::mutex> lock(mutex_);
      // Inserting a const char* copies the text, so the result no longer depends on label_ once
      // the lock is released.
      result <<= label_.c_str();
      r->set_result(result);
    };
    ops_["_set_label"] = [this](CORBA::ServerRequest_ptr r) {
      CORBA::NVList_ptr args = list();
      CORBA::Any text;
      // The empty string is a placeholder: its TypeCode tells the ORB how to read the argument in
      // arguments().
      text <<= "";
      args->add_value("value", text, CORBA::ARG_IN);
      r->arguments(args);
      const char* s = nullptr;
      *args->item(0)->value() >>= s;
      // Taken after the argument has been read, so the lock covers just the shared field.
      std::lock_guard<std::mutex> lock(mutex_);
      label_ = s ? s : "";
    };
    ops_["shutdown"] = [this](CORBA::ServerRequest_ptr r) {
      no_arguments(r);
      shutdown();
    };
  }

  // Handlers answer through the request, with a result or an exception, or with neither for a void
  // reply. Requests may be served on several threads, hence the lock around the shared fields.
  void invoke(CORBA::ServerRequest_ptr request) override {
    auto op = ops_.find(request->operation());
    if (op != ops_.end()) {
      op->second(request);
      return;
    }
    CORBA::Any unknown;
    unknown <<= CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
    request->set_exception(unknown);
  }

  // The caller frees the returned string, so it must come from string_dup.
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA_ptr) override {
    return CORBA::string_dup("IDL:Interop/Tester:1.0");
  }

  // After the ORB has stopped.
  void join() {
    // Without a shutdown request no thread was started and there is nothing to wait for. A
    // std::thread still joinable when destroyed ends the program, so this must run before the
    // servant goes away.
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  // Gives an empty list that add_value extends. The reference isn't released here: the handlers
  // pass it to arguments(), which takes it over.
  CORBA::NVList_ptr list() {
    CORBA::NVList_ptr args;
    orb_->create_list(0, args);
    return args;
  }
  void no_arguments(CORBA::ServerRequest_ptr r) {
    CORBA::NVList_ptr args = list();
    r->arguments(args);
  }
  // The text is the kind's name, a space and the slot's name, such as "CORBA::Long in". Callers
  // return right after this, so no result is set on top of the exception.
  void mismatch(CORBA::ServerRequest_ptr r, const char* type, int slot) {
    CORBA::Any e;
    e <<= Interop::Mismatch((std::string(type) + " " + iv::slot_name(slot)).c_str());
    r->set_exception(e);
  }

  // T op(in T a, inout T b, out T c): the list's TypeCodes come from
  // values of T; the ORB then owns the list.
  template <class Kind>
  void four_slots(const char* name) {
    // For t_long, arguments() fills in the received a and b, which must equal the IN and SENT
    // values; then BACK and OUT are written into the list and RESULT becomes the result. The ORB
    // sends the inout and out items after the handler returns.
    ops_[name] = [this](CORBA::ServerRequest_ptr r) {
      typedef typename Kind::Type T;
      CORBA::Any typed;
      // One value types the three items; what matters here is its TypeCode, since the received
      // values replace it in a and b.
      Kind::put(typed, Kind::value(iv::IN));
      CORBA::NVList_ptr args = list();
      args->add_value("a", typed, CORBA::ARG_IN);
      args->add_value("b", typed, CORBA::ARG_INOUT);
      args->add_value("c", typed, CORBA::ARG_OUT);
      r->arguments(args);
      T a, b;
      // get comes first because a holds nothing meaningful until it succeeds. A failed extraction
      // and a wrong value give the same Mismatch.
      if (!Kind::get(*args->item(0)->value(), a) || !Kind::same(a, Kind::value(iv::IN)))
        return mismatch(r, Kind::name(), iv::IN);
      if (!Kind::get(*args->item(1)->value(), b) || !Kind::same(b, Kind::value(iv::SENT)))
        return mismatch(r, Kind::name(), iv::SENT);
      // Written after b has been checked, as both use item 1.
      Kind::put(*args->item(1)->value(), Kind::value(iv::BACK));
      Kind::put(*args->item(2)->value(), Kind::value(iv::OUT));
      CORBA::Any result;
      Kind::put(result, Kind::value(iv::RESULT));
      r->set_result(result);
    };
  }

  // void fail(in long code, in string reason) raises (Failed)
  void fail(CORBA::ServerRequest_ptr r) {
    // Echoes both arguments: fail(42, "because") raises Failed with code 42, reason "because" and
    // the data from fill_failed_data. There is no path to a normal reply.
    CORBA::NVList_ptr args = list();
    CORBA::Any code, reason;
    code <<= static_cast<CORBA::Long>(0);
    reason <<= "";
    args->add_value("code", code, CORBA::ARG_IN);
    args->add_value("reason", reason, CORBA::ARG_IN);
    r->arguments(args);
    CORBA::Long c = 0;
    const char* why = nullptr;
    *args->item(0)->value() >>= c;
    *args->item(1)->value() >>= why;
    Interop::LongSeq data;
    iv::fill_failed_data(data);
    CORBA::Any e;
    // why stays null if its extraction fails; an empty reason then takes its place, as a CORBA
    // string must not be null.
    e <<= Interop::Failed(c, why ? why : "", data);
    r->set_exception(e);
  }

  // void fail_system(in unsigned long minor): NO_PERMISSION, completed.
  void fail_system(CORBA::ServerRequest_ptr r) {
    CORBA::NVList_ptr args = list();
    CORBA::Any minor;
    minor <<= static_cast<CORBA::ULong>(0);
    args->add_value("minor", minor, CORBA::ARG_IN);
    r->arguments(args);
    CORBA::ULong m = 0;
    *args->item(0)->value() >>= m;
    CORBA::Any e;
    // The caller chooses the minor code: 7 comes back as NO_PERMISSION with minor 7. The exception
    // goes through set_exception instead of being thrown.
    e <<= CORBA::NO_PERMISSION(m, CORBA::COMPLETED_YES);
    r->set_exception(e);
  }

  // oneway void note(in string text)
  void note(CORBA::ServerRequest_ptr r) {
    CORBA::NVList_ptr args = list();
    CORBA::Any text;
    text <<= "";
    args->add_value("text", text, CORBA::ARG_IN);
    r->arguments(args);
    const char* s = nullptr;
    *args->item(0)->value() >>= s;
    // Oneway requests may be served at the same time as others, so the count is changed under the
    // lock.
    std::lock_guard<std::mutex> lock(mutex_);
    // Other texts are ignored, as a oneway has no reply to carry an error. Clients read the count
    // through _get_notes.
    if (iv::same_string(s, "note")) ++notes_;
  }

  // Stops the ORB once this request's reply is on its way (from another
  // thread: a request may not wait for the ORB's end).
  void shutdown() {
    // Held to the end so that two shutdown requests can't both find stopper_ unstarted.
    std::lock_guard<std::mutex> lock(mutex_);
    PortableServer::ObjectId_var self = poa_->servant_to_id(this);
    // Later requests no longer reach the object; the one being served still finishes.
    poa_->deactivate_object(self.in());
    // The argument 1 makes shutdown wait for running requests to end. The lambda holds a plain
    // pointer, not a counted reference, so orb_ has to outlive the thread; main sees to that by
    // calling join() while the servant still exists.
    if (!stopper_.joinable()) stopper_ = std::thread([orb = orb_.in()] { orb->shutdown(1); });
  }

  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  std::map<std::string, std::function<void(CORBA::ServerRequest_ptr)>> ops_;
  // Guards label_, notes_ and the start of stopper_.
  std::mutex mutex_;
  std::string label_ = "initial";
  Interop::Count notes_ = 0;
  std::thread stopper_;
};

}  // namespace

// The order matters: the servant is activated, the manager started and the IOR written before
// run() blocks until a shutdown request. The exit code is 0 after a normal stop, 1 for a failure
// and 2 for wrong usage.
int main(int argc, char** argv) {
  try {
    interop_tls_from_environment();
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    // Read after ORB_init, which takes its own options out of argv.
    const char* ior_file = interop_ior_file(argc, argv);
    if (!ior_file) {
      std::fprintf(stderr, "usage: %s --ior-file FILE [ORB options...]\n", argv[0]);
      return 2;
    }
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = root->the_POAManager();

    // Declared after orb, root and manager, so it is destroyed before them, and it stays alive
    // through run() and join().
    DynamicTester tester(orb, root);
    PortableServer::ObjectId_var oid = root->activate_object(&tester);
    // A dynamic servant has no generated _this() that returns a typed reference, so the reference
    // is made from the id.
    CORBA::Object_var ref = root->id_to_reference(oid.in());
    CORBA::String_var ior = orb->object_to_string(ref);
    // A POA manager starts in the holding state, where requests wait. It is activated before the
    // file is written, so a client that reads the IOR finds the object ready.
    manager->activate();

    if (!interop_write_ior(ior_file, ior.in())) return 1;
    orb->run();
    // The stopper thread may still be inside orb->shutdown when run() returns, so it is joined
    // before destroy().
    tester.join();
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "dsi_server: exception %s\n", e._rep_id());
    return 1;
  }
}
