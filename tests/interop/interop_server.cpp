// interop_server: serves one Interop::Tester, written the way a user of the
// standard C++ mapping writes a servant, so that the same source builds
// against our generated code and against the peer ORB's.
//
//   interop_server --ior-file FILE [ORB options...]
//
// Writes the Tester's IOR to FILE and serves until Tester::shutdown. Every
// operation checks its in and inout arguments against interop_values.h and
// raises Interop::Mismatch naming the first one that differs.
#include "interop_values.h"
#include "interop_ior_file.h"
#include "interop_tls.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iv = interop_values;

namespace {

// Operations call this before they write any result, in before inout, so the exception names the
// first wrong argument. For t_long a bad in gives "CORBA::Long in", text the client compares
// literally.
void expect(bool ok, const char* type, int slot) {
  if (!ok) throw Interop::Mismatch((std::string(type) + " " + iv::slot_name(slot)).c_str());
}

// Holds a name that never changes after construction, so name() needs no lock. The skeleton is a
// virtual base so that NamedCounterServant can share a single copy of it.
class NamedServant : public virtual POA_Interop::Named {
 public:
  explicit NamedServant(const char* name) : name_(name) {}
  // The caller takes ownership of the returned string, hence a copy rather than a pointer into
  // name_.
  char* name() override { return CORBA::string_dup(name_.c_str()); }

 private:
  const std::string name_;
};

// Takes name() from NamedServant, which also serves the NamedCounter skeleton because both sides
// share the virtual Named base. The step applies to later additions only; the total already
// reached is kept.
class NamedCounterServant : public virtual POA_Interop::NamedCounter, public NamedServant {
 public:
  explicit NamedCounterServant(const char* name) : NamedServant(name) {}
  CORBA::Long add(CORBA::Long n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The update reads both fields and writes one, so it runs under the lock in case the ORB
    // dispatches requests in parallel. With step 3, add(2) on a new object returns 6.
    return total_ += n * step_;
  }
  CORBA::Long step() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_;
  }
  void step(CORBA::Long s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = s;
  }

 private:
  std::mutex mutex_;
  CORBA::Long total_ = 0;
  CORBA::Long step_ = 1;
};

// Fixed-length types: in T, inout T&, out T_out, result T.
#define BASIC_OP(op, T, v)                                  \
  T op(T a, T& b, T##_out c) override {                     \
    expect(a == iv::v(iv::IN), #T, iv::IN);                 \
    expect(b == iv::v(iv::SENT), #T, iv::SENT);             \
    b = iv::v(iv::BACK);                                    \
    c = iv::v(iv::OUT);                                     \
    return iv::v(iv::RESULT);                               \
  }

// Most operations only compare and fill values and share nothing. The created objects, the label
// and the note count are state shared between requests and are used under mutex_, which is not
// recursive: code holding it must not call another operation that locks it.
class TesterServant : public POA_Interop::Tester {
 public:
  // The _var members release what they hold, so each needs a reference of its own; the caller
  // keeps the ones it passed.
  TesterServant(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa)
      : orb_(CORBA::ORB::_duplicate(orb)), poa_(PortableServer::POA::_duplicate(poa)) {}

  // Each line expands to a full override. The type is also turned into text for Mismatch, so its
  // spelling here, CORBA::Short for instance, is what the client sees.
  BASIC_OP(t_short, CORBA::Short, v_short)
  BASIC_OP(t_ushort, CORBA::UShort, v_ushort)
  BASIC_OP(t_long, CORBA::Long, v_long)
  BASIC_OP(t_ulong, CORBA::ULong, v_ulong)
  BASIC_OP(t_llong, CORBA::LongLong, v_llong)
  BASIC_OP(t_ullong, CORBA::ULongLong, v_ullong)
  BASIC_OP(t_float, CORBA::Float, v_float)
  BASIC_OP(t_double, CORBA::Double, v_double)
  BASIC_OP(t_boolean, CORBA::Boolean, v_boolean)
  BASIC_OP(t_char, CORBA::Char, v_char)
  BASIC_OP(t_wchar, CORBA::WChar, v_wchar)
  BASIC_OP(t_octet, CORBA::Octet, v_octet)
  BASIC_OP(t_color, Interop::Color, v_color)
  BASIC_OP(t_count, Interop::Count, v_count)

  char* t_string(const char* a, char*& b, CORBA::String_out c) override {
    expect(iv::same_string(a, iv::v_string(iv::IN)), "string", iv::IN);
    expect(iv::same_string(b, iv::v_string(iv::SENT)), "string", iv::SENT);
    // An inout string belongs to the callee while it runs: the old one is freed, only after it has
    // been compared, and its replacement must come from string_dup.
    CORBA::string_free(b);
    b = CORBA::string_dup(iv::v_string(iv::BACK));
    c = CORBA::string_dup(iv::v_string(iv::OUT));
    return CORBA::string_dup(iv::v_string(iv::RESULT));
  }

  CORBA::WChar* t_wstring(const CORBA::WChar* a, CORBA::WChar*& b, CORBA::WString_out c) override {
    // The value function is passed as a pointer, so the plain and the bounded wide string share
    // one implementation and differ only in values and reported type name.
    return wstring_op("wstring", iv::v_wstring, a, b, c);
  }
  char* t_short_text(const char* a, char*& b, CORBA::String_out c) override {
    expect(iv::same_string(a, iv::v_short_text(iv::IN)), "ShortText", iv::IN);
    expect(iv::same_string(b, iv::v_short_text(iv::SENT)), "ShortText", iv::SENT);
    CORBA::string_free(b);
    b = CORBA::string_dup(iv::v_short_text(iv::BACK));
    c = CORBA::string_dup(iv::v_short_text(iv::OUT));
    return CORBA::string_dup(iv::v_short_text(iv::RESULT));
  }
  CORBA::WChar* t_short_wide(const CORBA::WChar* a, CORBA::WChar*& b, CORBA::WString_out c) override {
    return wstring_op("ShortWide", iv::v_short_wide, a, b, c);
  }

  // Fixed-length struct and union: out T_out is T&, the result a value.
  Interop::Basics t_basics(const Interop::Basics& a, Interop::Basics& b, Interop::Basics_out c) override {
    return fixed_op<Interop::Basics>("Basics", a, b, c);
  }
  Interop::Number t_number(const Interop::Number& a, Interop::Number& b, Interop::Number_out c) override {
    return fixed_op<Interop::Number>("Number", a, b, c);
  }

  // Variable-length types: out T_out takes a new T, the result is a new T.
  Interop::Person* t_person(const Interop::Person& a, Interop::Person& b, Interop::Person_out c) override {
    // T is named while Out is deduced as the mapping's out type, whose assignment takes over the
    // pointer that variable_op creates.
    return variable_op<Interop::Person>("Person", a, b, c);
  }
  Interop::LongSeq* t_longs(const Interop::LongSeq& a, Interop::LongSeq& b, Interop::LongSeq_out c) override {
    return variable_op<Interop::LongSeq>("LongSeq", a, b, c);
  }
  Interop::OctetSeq* t_octets(const Interop::OctetSeq& a, Interop::OctetSeq& b, Interop::OctetSeq_out c) override {
    return variable_op<Interop::OctetSeq>("OctetSeq", a, b, c);
  }
  Interop::ShortOctets* t_short_octets(const Interop::ShortOctets& a, Interop::ShortOctets& b,
                                       Interop::ShortOctets_out c) override {
    return variable_op<Interop::ShortOctets>("ShortOctets", a, b, c);
  }
  Interop::StringSeq* t_strings(const Interop::StringSeq& a, Interop::StringSeq& b,
                                Interop::StringSeq_out c) override {
    return variable_op<Interop::StringSeq>("StringSeq", a, b, c);
  }
  Interop::People* t_people(const Interop::People& a, Interop::People& b, Interop::People_out c) override {
    return variable_op<Interop::People>("People", a, b, c);
  }
  Interop::Shape* t_shape(const Interop::Shape& a, Interop::Shape& b, Interop::Shape_out c) override {
    return variable_op<Interop::Shape>("Shape", a, b, c);
  }
  Interop::Value* t_value(const Interop::Value& a, Interop::Value& b, Interop::Value_out c) override {
    return variable_op<Interop::Value>("Value", a, b, c);
  }

  // Arrays: the result is a new slice; a fixed-length array's out is the
  // caller's array, a variable-length one's takes a new slice.
  Interop::Grid_slice* t_grid(const Interop::Grid a, Interop::Grid b, Interop::Grid_out c) override {
    // One local array serves both checks: it is filled with the IN values, compared, then refilled
    // with the SENT values.
    Interop::Grid want;
    iv::fill(iv::IN, want);
    expect(iv::same_grid(a, want), "Grid", iv::IN);
    iv::fill(iv::SENT, want);
    expect(iv::same_grid(b, want), "Grid", iv::SENT);
    iv::fill(iv::BACK, b);
    iv::fill(iv::OUT, c);
    // The result must outlive this call, so it comes from Grid_alloc and passes to the caller.
    Interop::Grid_slice* r = Interop::Grid_alloc();
    iv::fill(iv::RESULT, r);
    return r;
  }
  Interop::Names_slice* t_names(const Interop::Names a, Interop::Names b, Interop::Names_out c) override {
    Interop::Names want;
    iv::fill(iv::IN, want);
    expect(iv::same_names(a, want), "Names", iv::IN);
    iv::fill(iv::SENT, want);
    expect(iv::same_names(b, want), "Names", iv::SENT);
    iv::fill(iv::BACK, b);
    // Unlike Grid's, this out parameter holds a pointer: a slice from Names_alloc is filled first
    // and then handed over by the assignment.
    Interop::Names_slice* out = Interop::Names_alloc();
    iv::fill(iv::OUT, out);
    c = out;
    Interop::Names_slice* r = Interop::Names_alloc();
    iv::fill(iv::RESULT, r);
    return r;
  }

  // References: in is an object named "in", inout goes nil and comes back
  // as a NamedCounter "back", out is nil, the result an object "result".
  Interop::Named_ptr t_named(Interop::Named_ptr a, Interop::Named_ptr& b, Interop::Named_out c) override {
    // Has to come before a->name(), which needs a real object to call.
    expect(!CORBA::is_nil(a), "Named", iv::IN);
    // This is a nested request on another object while t_named is still running. mutex_ is not
    // held here, and must not be, because make() below locks it.
    CORBA::String_var name = a->name();
    expect(iv::same_string(name, "in"), "Named", iv::IN);
    expect(CORBA::is_nil(b), "Named", iv::SENT);
    // b was just checked to be nil, so nothing has to be released before it is overwritten. make()
    // returns a reference the caller owns, as inout and result both require.
    b = make("back", 1);
    c = Interop::Named::_nil();
    return make("result", 0);
  }

  Interop::Named_ptr make(const char* name, CORBA::Boolean counter) override {
    // Owns the new servant until made_ takes it, so a failing activation destroys it instead of
    // leaking it.
    std::unique_ptr<PortableServer::ServantBase> servant;
    if (counter)
      servant.reset(new NamedCounterServant(name));
    else
      servant.reset(new NamedServant(name));
    PortableServer::ObjectId_var oid = poa_->activate_object(servant.get());
    CORBA::Object_var obj = poa_->id_to_reference(oid.in());
    // Locks only for the two vectors, after the POA calls. Both are extended under one lock, which
    // keeps them in the same order.
    std::lock_guard<std::mutex> lock(mutex_);
    made_.push_back(std::move(servant));
    // _narrow returns a new reference that made_refs_ owns until shutdown(); the caller receives a
    // separate duplicate.
    made_refs_.push_back(Interop::Named::_narrow(obj));
    return Interop::Named::_duplicate(made_refs_.back());
  }

  Interop::NamedSeq* made() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Interop::NamedSeq_var all = new Interop::NamedSeq;
    all->length(static_cast<CORBA::ULong>(made_refs_.size()));
    // A sequence element takes over the pointer assigned to it. Without the duplicate, the
    // sequence and made_refs_ would both release the same reference.
    for (CORBA::ULong i = 0; i < all->length(); ++i) all[i] = Interop::Named::_duplicate(made_refs_[i]);
    // _retn() gives the sequence up to the caller; until then the _var frees it if anything above
    // throws.
    return all._retn();
  }

  void fail(CORBA::Long code, const char* reason) override {
    Interop::LongSeq data;
    // The client builds its expected sequence with this same function, so the data travels in one
    // direction only.
    iv::fill_failed_data(data);
    throw Interop::Failed(code, reason, data);
  }
  void fail_system(CORBA::ULong minor) override { throw CORBA::NO_PERMISSION(minor, CORBA::COMPLETED_YES); }
  void fail_undeclared() override { throw Interop::Failed(1, "undeclared", Interop::LongSeq()); }

  char* label() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so a concurrent change of the label cannot alter the text
    // while it is read.
    return CORBA::string_dup(label_.c_str());
  }
  void label(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    label_ = text;
  }
  Interop::Count notes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }
  void note(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A one-way call cannot report a Mismatch, so a wrong text is simply not counted and the
    // client notices the low total.
    if (iv::same_string(text, "note")) ++notes_;
  }

  // Takes every object down and stops the ORB once this request's reply
  // is on its way (from another thread: a request may not wait for the
  // ORB's end).
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only deactivates the objects. The servants stay in made_ until the TesterServant is
    // destroyed, since requests on them may still be finishing.
    for (auto& servant : made_) {
      PortableServer::ObjectId_var oid = poa_->servant_to_id(servant.get());
      poa_->deactivate_object(oid.in());
    }
    // These are raw _ptr values that release nothing by themselves, so each reference is given
    // back by hand before the vector is cleared.
    for (Interop::Named_ptr ref : made_refs_) CORBA::release(ref);
    made_refs_.clear();
    PortableServer::ObjectId_var self = poa_->servant_to_id(this);
    poa_->deactivate_object(self.in());
    // Assigning to a std::thread that is still joinable ends the program, so a repeated shutdown
    // keeps the first thread. The lambda borrows the ORB pointer, which orb_ keeps alive until
    // join().
    if (!stopper_.joinable()) stopper_ = std::thread([orb = orb_.in()] { orb->shutdown(1); });
  }
  // After the ORB has stopped.
  void join() {
    // A joinable std::thread must not be destroyed, so this has to run before the servant goes
    // away. It does nothing if shutdown() never started the thread.
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  CORBA::WChar* wstring_op(const char* type, const CORBA::WChar* (*v)(int), const CORBA::WChar* a,
                           CORBA::WChar*& b, CORBA::WString_out c) {
    expect(iv::same_wstring(a, v(iv::IN)), type, iv::IN);
    expect(iv::same_wstring(b, v(iv::SENT)), type, iv::SENT);
    // Freed only after both comparisons, since b is still read by the second one.
    CORBA::wstring_free(b);
    b = CORBA::wstring_dup(v(iv::BACK));
    c = CORBA::wstring_dup(v(iv::OUT));
    return CORBA::wstring_dup(v(iv::RESULT));
  }
  template <class T>
  T fixed_op(const char* type, const T& a, T& b, T& c) {
    T want;
    iv::fill(iv::IN, want);
    expect(iv::same(a, want), type, iv::IN);
    iv::fill(iv::SENT, want);
    expect(iv::same(b, want), type, iv::SENT);
    // b and c are the caller's own objects and are filled in place; nothing is written until both
    // arguments have passed.
    iv::fill(iv::BACK, b);
    iv::fill(iv::OUT, c);
    T r;
    iv::fill(iv::RESULT, r);
    return r;
  }
  template <class T, class Out>
  T* variable_op(const char* type, const T& a, T& b, Out& c) {
    T want;
    iv::fill(iv::IN, want);
    expect(iv::same(a, want), type, iv::IN);
    iv::fill(iv::SENT, want);
    expect(iv::same(b, want), type, iv::SENT);
    iv::fill(iv::BACK, b);
    // Filled completely before the assignment to c passes ownership on. The result below is a
    // second, separate object for the caller to free.
    T* out = new T;
    iv::fill(iv::OUT, *out);
    c = out;
    T* r = new T;
    iv::fill(iv::RESULT, *r);
    return r;
  }

  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PortableServer::ServantBase>> made_;
  // Each entry is an owned reference, in the same order as made_ until shutdown() clears this
  // vector.
  std::vector<Interop::Named_ptr> made_refs_;
  // The client's attribute case expects exactly this starting text.
  std::string label_ = "initial";
  Interop::Count notes_ = 0;
  std::thread stopper_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    interop_tls_from_environment();
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    const char* ior_file = interop_ior_file(argc, argv);
    if (!ior_file) {
      std::fprintf(stderr, "usage: %s --ior-file FILE [ORB options...]\n", argv[0]);
      return 2;
    }
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    // The root POA's manager starts in the holding state, so requests are not served until
    // activate() is called below.
    PortableServer::POAManager_var manager = root->the_POAManager();

    // Lives on the stack, so it must outlast run() and join(). Being declared after orb and root,
    // it is destroyed before them.
    TesterServant tester(orb, root);
    PortableServer::ObjectId_var oid = root->activate_object(&tester);
    // The servant is already active at this point, so _this() returns the reference of that
    // activation.
    Interop::Tester_var ref = tester._this();
    CORBA::String_var ior = orb->object_to_string(ref);
    manager->activate();

    // Written only after the manager is active, because a client may connect as soon as the file
    // appears. On failure the stopping thread does not exist yet, so returning here needs no
    // join().
    if (!interop_write_ior(ior_file, ior.in())) return 1;
    orb->run();
    // run() returns once the shutdown is under way. Joining first lets the stopping thread finish
    // its call on the ORB before destroy().
    tester.join();
    orb->destroy();
    return 0;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "interop_server: exception %s\n", e._rep_id());
    return 1;
  }
}
