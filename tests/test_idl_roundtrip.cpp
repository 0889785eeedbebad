// Code generated from tests/idl/everything.idl, over TCP between two
// processes: every type goes in, inout, out and back as the result;
// exceptions, narrowing across inheritance, one-way requests, attributes,
// and the skeleton's answers to bad arguments and unknown operations.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "everything.h"
#include "orbpoa_calls.h"

namespace {

// ------------------------------------------------------------ the servants
// Each echo operation answers (a, b, c) with: result = a, b = a, c = the b
// that came in.

class EchoServant : public POA_Every::Echo {
 public:
  // Every two-way echo saves the incoming b into c before a overwrites b. With a = 1 and b = 2 the
  // caller gets result 1, b = 1 and c = 2; the other order would put 1 into c and lose the 2. The
  // type is of fixed size here, so plain assignment into the caller's variables is enough.
  Every::Basics echo_basics(const Every::Basics& a, Every::Basics& b, Every::Basics& c) override {
    c = b;
    b = a;
    return a;
  }
  // The incoming string changes owner instead of being copied: c takes the pointer that b held,
  // and b then gets a fresh duplicate. Freeing the old b here would leave c pointing at released
  // memory. The result needs its own duplicate because the caller releases result and b
  // separately, while a stays the caller's.
  char* text(const char* a, char*& b, CORBA::String_out c) override {
    c = b;
    b = CORBA::string_dup(a);
    return CORBA::string_dup(a);
  }
  CORBA::WChar* wide(const CORBA::WChar* a, CORBA::WChar*& b, CORBA::WString_out c) override {
    c = b;
    b = CORBA::wstring_dup(a);
    return CORBA::wstring_dup(a);
  }
  Every::Color echo_color(Every::Color a, Every::Color& b, Every::Color& c) override {
    c = b;
    b = a;
    return a;
  }
  // Shared by the types of variable size, whose result and out argument are returned as heap
  // objects that the receiver frees. The inout b is an object that already exists, so it is
  // assigned in place. The copy for c must be taken first, while b still holds the value that came
  // in.
  template <class S, class Out>
  static S* rotate(const S& a, S& b, Out c) {
    c = new S(b);
    b = a;
    return new S(a);
  }
  Every::Longs* echo_longs(const Every::Longs& a, Every::Longs& b, Every::Longs_out c) override {
    return rotate(a, b, c);
  }
  Every::Strings* echo_strings(const Every::Strings& a, Every::Strings& b,
                               Every::Strings_out c) override {
    return rotate(a, b, c);
  }
  Every::Bytes* echo_bytes(const Every::Bytes& a, Every::Bytes& b, Every::Bytes_out c) override {
    return rotate(a, b, c);
  }
  Every::Short3* bounded(const Every::Short3& a) override { return new Every::Short3(a); }
  Every::Outer* echo_outer(const Every::Outer& a, Every::Outer& b, Every::Outer_out c) override {
    return rotate(a, b, c);
  }
  Every::Choice* echo_choice(const Every::Choice& a, Every::Choice& b,
                             Every::Choice_out c) override {
    return rotate(a, b, c);
  }
  Every::Flag* echo_flag(const Every::Flag& a) override { return new Every::Flag(a); }
  Every::Tree* echo_tree(const Every::Tree& a, Every::Tree& b, Every::Tree_out c) override {
    return rotate(a, b, c);
  }
  Every::Node* echo_node(const Every::Node& a) override { return new Every::Node(a); }
  Every::Choices* echo_choices(const Every::Choices& a) override { return new Every::Choices(a); }
  // An array whose elements are of fixed size has its out argument in storage the caller supplies,
  // so c is filled by copying and only the result is allocated. Matrix_copy takes the destination
  // first: b goes into c, then a goes into b.
  Every::Matrix_slice* echo_matrix(const Every::Matrix a, Every::Matrix b,
                                   Every::Matrix c) override {
    Every::Matrix_copy(c, b);
    Every::Matrix_copy(b, a);
    return Every::Matrix_dup(a);
  }
  // The elements are strings here, so the out array is allocated by the servant and handed over,
  // unlike the matrix above. b is still copied into in place, after its old contents were
  // duplicated for c.
  Every::Labels_slice* echo_labels(const Every::Labels a, Every::Labels b,
                                   Every::Labels_out c) override {
    c = Every::Labels_dup(b);
    Every::Labels_copy(b, a);
    return Every::Labels_dup(a);
  }
  Base::Point point(const Base::Point& a) override { return a; }
  // References follow the same ownership rule as strings: c takes over the one b held, and b and
  // the result each get a duplicate of their own, so that three separate releases balance. A nil
  // argument needs no case of its own, since duplicating nil gives nil.
  Every::Echo_ptr self(Every::Echo_ptr a, Every::Echo_ptr& b, Every::Echo_out c) override {
    c = b;
    b = Every::Echo::_duplicate(a);
    return Every::Echo::_duplicate(a);
  }
  CORBA::Object_ptr any_object(CORBA::Object_ptr a) override {
    return CORBA::Object::_duplicate(a);
  }
  // The result differs from the argument, so an answer of 42 to 41 can only come from a servant
  // that ran. Many tests use this as their check that a reference or the server still works.
  Every::Counter count(Every::Counter a) override { return a + 1; }
  char* echo_name(const char* a) override { return CORBA::string_dup(a); }
  Every::LongsList* lists(const Every::LongsList& a) override { return new Every::LongsList(a); }
  Every::Matrices* echo_matrices(const Every::Matrices& a) override {
    return new Every::Matrices(a);
  }
  Every::Grid echo_grid(const Every::Grid& a) override { return a; }
  // "long" is short enough to be accepted as an argument, but the eight characters of "too long"
  // exceed the bound of five on the result. That lets a client provoke a failure while the reply
  // is written, after the servant has done its work.
  char* short_text(const char* a) override {
    return CORBA::string_dup(std::strcmp(a, "long") == 0 ? "too long" : a);
  }
  // Only the first element is ever replaced, and the length is tested before it is looked at, so
  // an empty sequence is returned unchanged.
  Every::Shorts* short_texts(const Every::Shorts& a) override {
    Every::Shorts* r = new Every::Shorts(a);
    if (r->length() && std::strcmp((*r)[0], "long") == 0) (*r)[0] = "too long";
    return r;
  }
  Every::Wrapper wrap(const Every::Wrapper& a) override { return a; }
  Every::Echo::Nested nested_struct(const Every::Echo::Nested& a) override { return a; }
  Every::Echo::Echoes* echo_refs(const Every::Echo::Echoes& a) override {
    return new Every::Echo::Echoes(a);
  }

  // The argument selects what is thrown: 1 to 3 are user exceptions, 4 is a system exception with
  // a chosen minor code and completion status, and every other value throws something outside the
  // CORBA hierarchy. The Exceptions test relies on these numbers, so both must change together.
  void fail(CORBA::Long how) override {
    switch (how) {
      case 1: {
        Every::Longs codes;
        codes.length(2);
        codes[0] = 7;
        codes[1] = -7;
        throw Every::Rejected("no reason", codes, Every::blue);
      }
      case 2:
        throw Every::Empty();
      case 3:
        throw Base::Failed("base", 3);
      case 4:
        throw CORBA::BAD_PARAM(77, CORBA::COMPLETED_YES);
      default:
        throw std::runtime_error("not a CORBA exception");
    }
  }
  // Throws the same class as case 3 of fail, but from an operation that does not list it, so the
  // difference the client sees comes from the declaration alone.
  void fail_undeclared() override { throw Base::Failed("undeclared", 1); }

  void note(const char*) override { ++notes_; }
  CORBA::Long notes() override { return notes_; }

  CORBA::Long level() override { return level_; }
  void level(CORBA::Long v) override { level_ = v; }
  char* label() override { return CORBA::string_dup("echo"); }

 private:
  // The counts outlive a single test, because one server process serves the whole suite. Being
  // atomic, they stay right even if requests are run on different threads.
  std::atomic<CORBA::Long> notes_{0};
  std::atomic<CORBA::Long> level_{0};
};

// Each operation, its own and the inherited ones, gives a different answer, so a call that is
// dispatched to the wrong base shows up in the value.
class BottomServant : public POA_Every::Bottom {
 public:
  CORBA::Long get_left() override { return 1; }
  CORBA::Long get_right() override { return 2; }
  CORBA::Long get_both() override { return 3; }
  char* get_bottom() override { return CORBA::string_dup("bottom"); }
};

// An interface unrelated to Echo. Its reference serves as the wrong type for narrowing and as a
// plain object to pass through any_object.
class StrangerServant : public POA_Every::Stranger {
 public:
  void nothing() override {}
};

// Answers every request with a location forward to `target`.
class Forwarder : public virtual PortableServer::ServantBase {
 public:
  // The duplicate gives target_ a reference of its own, independent of the one the caller
  // releases. The const_cast is needed because _intf is a plain char*; it points at the generated
  // constant, which must not be written through it.
  explicit Forwarder(CORBA::Object_ptr target) : target_(CORBA::Object::_duplicate(target)) {
    _intf = const_cast<char*>(Every::Echo::_repository_id);
  }
  // Takes the place of a generated skeleton: the arguments are not read and no operation is looked
  // up. Status 3 is GIOP's LOCATION_FORWARD, whose reply body is the reference to go to, so the
  // header has to be written before the object. The stream is set to encoding before the reference
  // is put into it.
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment&) override {
    ref_id_type1* rec = WZ_server_request_record(request->get_ref());
    CDR* out = nullptr;
    if (!WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 3) ||
        !WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &out))
      return 1;
    out->action = CDR_ENCODE;
    return orbpoa::put_object(out, target_.in());
  }

 private:
  CORBA::Object_var target_;
};

// The server process: started by the fixture with IDL_SERVER_CHILD set;
// prints "NAME IOR" lines, then "READY", and serves until its standard
// input closes.
TEST(IdlServerChild, Serve) {
  // The same executable holds the client tests and the server, so an ordinary run also comes past
  // this test and must skip it; otherwise it would block in orb->run.
  if (!std::getenv("IDL_SERVER_CHILD")) GTEST_SKIP() << "runs only as the server process";
  CORBA::Environment env;
  // Port 0 lets the system pick a free port, so several servers can run at once, as the last test
  // needs. Clients learn the real port from the printed IORs. The options are std::string objects
  // because argv wants writable characters, and they must outlive ORB_init.
  std::string opt = "-ORBListen", where = "127.0.0.1:0";
  char* argv[] = {opt.data(), where.data(), nullptr};
  int argc = 2;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, nullptr, env);
  CORBA::Object_var root_obj = orb->resolve_initial_references("RootPOA", env);
  PortableServer::POA_var root = PortableServer::POA::_narrow(root_obj);
  EchoServant echo;
  BottomServant bottom;
  StrangerServant stranger;
  // The names are the keys under which the client looks the references up. These three and the
  // forwarder printed below make the four entries that the client side insists on; adding a
  // servant means changing that count too.
  std::pair<const char*, PortableServer::ServantBase*> servants[] = {
      {"echo", &echo}, {"bottom", &bottom}, {"stranger", &stranger}};
  for (auto& [name, servant] : servants) {
    CORBA::Object_var ref = root->servant_to_reference(servant, env);
    CORBA::String_var ior = orb->object_to_string(ref, env);
    std::printf("%s %s\n", name, ior.in());
  }
  // The echo servant is already active from the loop above, so this yields another reference to
  // the same object and does not activate a second one.
  CORBA::Object_var echo_ref = root->servant_to_reference(&echo, env);
  Forwarder forwarder(echo_ref);
  CORBA::Object_var forward_ref = root->servant_to_reference(&forwarder, env);
  CORBA::String_var forward_ior = orb->object_to_string(forward_ref, env);
  std::printf("forward %s\n", forward_ior.in());
  // A POA manager starts out holding requests, so it is activated before READY is printed. A
  // client that has seen READY can then call at once and be answered.
  PortableServer::POAManager_var manager = root->the_POAManager(env);
  manager->activate(env);
  std::printf("READY\n");
  // Standard output is a pipe here and therefore buffered in full; without the flush the client
  // would wait for lines still sitting in this process. It also has to happen before the stream is
  // pointed elsewhere, so that gtest's closing output does not go to a pipe nobody reads.
  std::fflush(stdout);
  // The client stops reading here.
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("/dev/null");
  // orb->run occupies the main thread, so a second thread watches standard input. What it reads is
  // thrown away: only the end of input, or an error, ends the loop and shuts the ORB down, which
  // makes run return. Closing the pipe is thus the client's way to stop the server.
  std::thread([orb = orb.in()] {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    CORBA::Environment e;
    orb->shutdown(1, e);
  }).detach();
  orb->run(env);
  // The servants are local variables of this test, so the POA has to let go of each one before the
  // function returns and they are destroyed. The forwarder is not in the array and is handled
  // separately below.
  for (auto& entry : servants) {
    PortableServer::ObjectId_var id = root->servant_to_id(entry.second, env);
    root->deactivate_object(*id, env);
  }
  PortableServer::ObjectId_var forward_id = root->servant_to_id(&forwarder, env);
  root->deactivate_object(*forward_id, env);
  orb->destroy(env);
}

// ------------------------------------------------------------ the client

// Starts a server process and reads its references by name (empty when it
// did not start).
std::map<std::string, std::string> start_server(childtest::Child& server) {
  // Three endings are possible: no process gives an empty map, READY gives the full one, and a
  // server that dies early ends the pipe and gives whatever was read until then. Callers therefore
  // compare the size with four instead of testing for empty.
  std::map<std::string, std::string> iors;
  server = childtest::start_self("IdlServerChild.*", "IDL_SERVER_CHILD");
  if (server.pid <= 0) return iors;
  FILE* in = server.from_child;
  // A name and its IOR have to fit in this buffer together with the newline, since fgets hands out
  // a longer line in pieces.
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    std::string text(line);
    if (text.rfind("READY", 0) == 0) break;
    const auto space = text.find(' ');
    // gtest writes its own lines to the same pipe, so anything that is not a word, one space and
    // "IOR:" is passed over. rfind with this start position can match at space + 1 or earlier, and
    // the comparison leaves only the exact place.
    if (space == std::string::npos || text.rfind("IOR:", space + 1) != space + 1) continue;
    // The length is the index of the last character before the line ending minus the index of the
    // space. For "echo IOR:ab\n" that is 10 - 4 = 6, which is exactly "IOR:ab".
    iors[text.substr(0, space)] = text.substr(space + 1, text.find_last_not_of("\r\n") - space);
  }
  std::fclose(in);   // the server prints nothing more
  // The stream is closed already, so the pointer is cleared to keep childtest::finish from finding
  // a stale one.
  server.from_child = nullptr;
  return iors;
}

// One server process and one client ORB serve all tests of the suite, while each test narrows an
// echo reference of its own. State in the servants therefore carries over from test to test, and a
// test may not assume that a counter starts at zero.
class IdlRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    iors_ = start_server(server_);
    // Three servants and the forwarder. When this fails the function returns here and orb_ stays
    // null.
    ASSERT_EQ(iors_.size(), 4u) << "the server did not start";
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr, nullptr, env_);
  }

  static void TearDownTestSuite() {
    // The exit status is part of what is tested: a server that crashes while shutting down or
    // deactivating its servants fails the suite here, even when every call was answered.
    const int status = childtest::finish(server_);
    EXPECT_TRUE(childtest::exited_ok(status)) << "server status " << status;
    CORBA::release(orb_);
    orb_ = nullptr;
  }

  // The caller owns the returned reference and should put it into an Object_var. An unknown name
  // makes at() throw.
  static CORBA::Object_ptr object(const char* name) {
    return orb_->string_to_object(iors_.at(name).c_str(), env_);
  }

  void SetUp() override {
    CORBA::Object_var obj = object("echo");
    echo_ = Every::Echo::_narrow(obj);
    ASSERT_FALSE(CORBA::is_nil(echo_.in()));
  }

  Every::Echo_var echo_;
  static inline childtest::Child server_;
  static inline std::map<std::string, std::string> iors_;
  static inline CORBA::Environment env_;
  static inline CORBA::ORB_ptr orb_ = nullptr;
};

// Puts the integers at or near the ends of their ranges, where a wrong width or sign shows. Seed 1
// gives s = -32767, l = -2147483647 and ul = 4294967294. The seed must be small and not negative,
// or the signed sums leave their range. The floating values are exact binary fractions, so they
// can be compared for equality after the trip.
Every::Basics basics(CORBA::Long seed) {
  Every::Basics v;
  v.s = static_cast<CORBA::Short>(-32768 + seed);
  v.us = 65535;
  // Written as a subtraction because 2147483648 does not fit an int, so the smallest value cannot
  // be written as one int literal.
  v.l = -2147483647 - 1 + seed;
  v.ul = 4294967295u - seed;
  v.ll = INT64_MIN + seed;
  v.ull = UINT64_MAX - seed;
  v.f = 1.5f * seed;
  v.d = -2.25 * seed;
  v.b = 1;
  v.c = 'z';
  v.wc = L'\u20ac';
  v.o = 0xff;
  v.hue = Every::blue;
  return v;
}

// Builds the expected value anew from the seed and compares member by member, so a failure names
// the member that was damaged.
void expect_basics(const Every::Basics& v, CORBA::Long seed) {
  const Every::Basics w = basics(seed);
  EXPECT_EQ(v.s, w.s);
  EXPECT_EQ(v.us, w.us);
  EXPECT_EQ(v.l, w.l);
  EXPECT_EQ(v.ul, w.ul);
  EXPECT_EQ(v.ll, w.ll);
  EXPECT_EQ(v.ull, w.ull);
  EXPECT_EQ(v.f, w.f);
  EXPECT_EQ(v.d, w.d);
  EXPECT_EQ(v.b, w.b);
  EXPECT_EQ(v.c, w.c);
  EXPECT_EQ(v.wc, w.wc);
  EXPECT_EQ(v.o, w.o);
  EXPECT_EQ(v.hue, w.hue);
}

TEST_F(IdlRoundTrip, BasicTypesStructAndEnum) {
  // Different seeds for a and b tell the three answers apart: 1 in the result, 1 in b and 2 in c.
  // Seeds that were equal would hide a mixed-up order.
  Every::Basics b = basics(2), c;
  Every::Basics r = echo_->echo_basics(basics(1), b, c);
  expect_basics(r, 1);
  expect_basics(b, 1);
  expect_basics(c, 2);

  Every::Color cb = Every::green, cc = Every::red;
  EXPECT_EQ(echo_->echo_color(Every::blue, cb, cc), Every::blue);
  EXPECT_EQ(cb, Every::blue);
  EXPECT_EQ(cc, Every::green);
  EXPECT_EQ(echo_->count(41), 42);
  CORBA::String_var name = echo_->echo_name("typedef'd");
  EXPECT_STREQ(name.in(), "typedef'd");
  Base::Point p{3, -4};
  Base::Point q = echo_->point(p);
  EXPECT_EQ(q.x, 3);
  EXPECT_EQ(q.y, -4);
}

// The numeric constants are tested with static_assert, which also requires them to be usable in
// constant expressions. The strings are compared by content at run time, since comparing the
// pointers would say nothing.
TEST(IdlConstants, HaveTheirIdlValues) {
  static_assert(Every::S_MIN == -32768 && Every::U_MAX == 4294967295u);
  static_assert(Every::LL_MIN == -9223372036854775807LL && Every::PI == 3.25);
  static_assert(Every::LETTER == 'q' && Every::YES && Every::FAVOURITE == Every::green);
  static_assert(Base::ANSWER == 42);
  EXPECT_STREQ(Every::GREETING, "hello \"world\"");
  static_assert(Every::WIDE_LETTER == L'\u20ac');
  EXPECT_EQ(std::wstring(Every::WIDE_GREETING), L"gr\u00fc\u00dfe");
}

// Sequences of numbers travel as one block: the bytes are those of the
// length and each element written alone, in both byte orders and after
// leads of 0 to 7 octets; they read back the same; an empty sequence is
// its length only; a count past what the data can hold is refused before
// anything is allocated, and so is a bounded sequence past its bound.
template <class S>
void check_number_sequence(CORBA::ULong n) {
  using T = typename S::Element;
  S seq;
  seq.length(n);
  // The cast comes before the division, so doubles get fractions while integers are cut: element 0
  // is 0.5 or 0, element 1 is 2 in both. At 5000 elements the largest value before halving is
  // 14998, which still fits a short.
  for (CORBA::ULong i = 0; i < n; ++i) seq[i] = static_cast<T>(i * 3 + 1) / 2;
  for (unsigned char big = 0; big < 2; ++big)
    for (int lead = 0; lead < 8; ++lead) {
      SCOPED_TRACE(testing::Message() << sizeof(T) << "-octet elements, " << n << " after " << lead
                                      << (big ? ", big-endian" : ", little-endian"));
      // Both streams get the same lead, which shifts the alignment; eight leads cover every
      // position relative to CDR's largest alignment of 8. With doubles and no lead, the count
      // ends at octet 4 and four padding octets follow; after a lead of 4 it ends at 8 and none
      // do. Both writers must agree on this.
      CDR* block = WZ_cdr_create_encoder(big);
      CDR* alone = WZ_cdr_create_encoder(big);
      for (int i = 0; i < lead; ++i) {
        CORBA::Octet o = 0xAA;
        ASSERT_TRUE(orbpoa::io(block, o));
        ASSERT_TRUE(orbpoa::io(alone, o));
      }
      ASSERT_TRUE(orbpoa::io(block, seq));
      CORBA::ULong len = n;
      ASSERT_TRUE(orbpoa::io(alone, len));
      for (CORBA::ULong i = 0; i < n; ++i) ASSERT_TRUE(orbpoa::io(alone, seq[i]));
      uint32_t size = 0, alone_size = 0;
      const unsigned char* wire = WZ_cdr_data(block, &size);
      const unsigned char* expect = WZ_cdr_data(alone, &alone_size);
      ASSERT_EQ(std::vector<unsigned char>(wire, wire + size), std::vector<unsigned char>(expect, expect + alone_size));

      // The decoder has to pass over the lead as well, because alignment is counted from the start
      // of the stream. The encoder that supplied wire is destroyed only after the decoder is
      // finished with it.
      CDR* d = WZ_cdr_create_decoder(wire, size, big);
      for (int i = 0; i < lead; ++i) {
        CORBA::Octet o = 0;
        ASSERT_TRUE(orbpoa::io(d, o));
      }
      S back;
      ASSERT_TRUE(orbpoa::io(d, back));
      ASSERT_EQ(back.length(), n);
      for (CORBA::ULong i = 0; i < n; ++i) ASSERT_EQ(back[i], seq[i]);
      // Nothing may be left over: equal elements alone would not show that the reader stopped at
      // the right octet.
      EXPECT_EQ(d->avail, 0u);
      WZ_cdr_destroy(d);
      WZ_cdr_destroy(block);
      WZ_cdr_destroy(alone);
    }
}

TEST(IdlSequenceCdr, NumbersTravelAsTheirElementsOneByOne) {
  // The length 5000 is also the bound of the last sequence type below, so a bounded sequence that
  // is exactly full has to pass.
  for (CORBA::ULong n : {0u, 1u, 3u, 5000u}) {
    check_number_sequence<Every::Longs>(n);
    check_number_sequence<orbpoa::Sequence<CORBA::Short>>(n);
    check_number_sequence<orbpoa::Sequence<CORBA::Double>>(n);
    check_number_sequence<orbpoa::Sequence<CORBA::UShort, 5000>>(n);
  }
  // 8 doubles announced, room for 7: refused before allocating.
  std::vector<unsigned char> doubles = {8, 0, 0, 0, 0, 0, 0, 0};
  // The first eight octets are the count in little-endian order and the padding up to the first
  // double. Seven doubles bring the data to 64 octets, where eight would need 72.
  doubles.resize(doubles.size() + 7 * 8);
  CDR* d = WZ_cdr_create_decoder(doubles.data(), static_cast<uint32_t>(doubles.size()), 0);
  orbpoa::Sequence<CORBA::Double> back;
  EXPECT_FALSE(orbpoa::io(d, back));
  EXPECT_EQ(back.maximum(), 0u) << "nothing allocated";
  WZ_cdr_destroy(d);
  // Four shorts for a sequence<short, 3>.
  const unsigned char shorts[] = {4, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
  d = WZ_cdr_create_decoder(shorts, sizeof shorts, 0);
  Every::Short3 three;
  // All four shorts are present in the data, so only the bound of three can be the reason for
  // refusing.
  EXPECT_FALSE(orbpoa::io(d, three));
  WZ_cdr_destroy(d);
}

// Struct sequences marshal their members inline. The bytes are those of the
// length and of each member written alone with the core's primitives, in
// both byte orders, after leads of 0 to 7 octets, at the top of a stream and
// inside an encapsulation (an alignment origin of its own); they read back
// the same and take every octet.
Every::Rows sample_rows(CORBA::ULong n) {
  Every::Rows rows;
  rows.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    rows[i].id = static_cast<CORBA::Long>(i) - 7;
    // Name lengths run from 0 to 10 and start again, so the double after the name meets different
    // amounts of padding from row to row. Row 3 is named "ddd"; row 0 has an empty name.
    rows[i].name = std::string(i % 11, static_cast<char>('a' + i % 26)).c_str();
    rows[i].value = i * 0.25;
    rows[i].tag = static_cast<CORBA::Char>('A' + i % 26);
    rows[i].code = static_cast<CORBA::Short>(i * 3);
  }
  return rows;
}

// The rows as the core's primitives write them; `name_of(i, c)` may write
// row i's name itself (returning true) in place of the primitive.
bool write_rows_alone(CDR* c, const Every::Rows& rows,
                      const std::function<bool(CORBA::ULong, CDR*)>& name_of = nullptr) {
  uint32_t n = rows.length();
  if (!WZ_cdr_unsigned_long(c, &n)) return false;
  for (CORBA::ULong i = 0; i < n; ++i) {
    // The primitives take pointers to non-const members, so each row is copied before its
    // addresses are passed. The members must be written in the order id, name, value, tag, code,
    // the order the generated code is compared against. A name_of that returns false must have
    // written nothing, because the ordinary string is written next.
    Every::Row r = rows[i];
    char* name = const_cast<char*>(r.name.in());
    if (!WZ_cdr_long(c, &r.id) || !((name_of && name_of(i, c)) || WZ_cdr_string(c, &name)) ||
        !WZ_cdr_double(c, &r.value) || !WZ_cdr_char(c, &r.tag) || !WZ_cdr_short(c, &r.code))
      return false;
  }
  return true;
}

// Returns a copy, so the bytes remain valid after the stream is destroyed.
std::vector<unsigned char> bytes_of(CDR* c) {
  uint32_t size = 0;
  const unsigned char* p = WZ_cdr_data(c, &size);
  return std::vector<unsigned char>(p, p + size);
}

void expect_same_rows(const Every::Rows& back, const Every::Rows& rows) {
  // The lengths are checked first because the loop indexes both sequences. A failed ASSERT leaves
  // only this helper; the calling test carries on.
  ASSERT_EQ(back.length(), rows.length());
  for (CORBA::ULong i = 0; i < rows.length(); ++i) {
    EXPECT_EQ(back[i].id, rows[i].id);
    EXPECT_STREQ(back[i].name.in(), rows[i].name.in());
    EXPECT_EQ(back[i].value, rows[i].value);
    EXPECT_EQ(back[i].tag, rows[i].tag);
    EXPECT_EQ(back[i].code, rows[i].code);
  }
}

TEST(IdlSequenceCdr, StructMembersTravelAsTheirPrimitivesOneByOne) {
  for (CORBA::ULong n : {0u, 1u, 3u, 2000u}) {
    Every::Rows rows = sample_rows(n);
    for (unsigned char big = 0; big < 2; ++big)
      for (bool inside : {false, true})
        for (int lead = 0; lead < 8; ++lead) {
          SCOPED_TRACE(testing::Message() << n << " rows after " << lead << (inside ? " in an encapsulation" : "")
                                          << (big ? ", big-endian" : ", little-endian"));
          CDR* fast = WZ_cdr_create_encoder(big);
          CDR* alone = WZ_cdr_create_encoder(big);
          for (CDR* c : {fast, alone}) {
            for (int i = 0; i < lead; ++i) {
              CORBA::Octet o = 0xAA;
              ASSERT_TRUE(orbpoa::io(c, o));
            }
            // Opened after the lead, so the contents are aligned from the start of the
            // encapsulation and no longer from the start of the stream. Both writers and, further
            // down, the reader have to enter and leave it at the same points.
            if (inside) ASSERT_TRUE(WZ_cdr_encapsulation_begin(c));
          }
          ASSERT_TRUE(orbpoa::io(fast, rows));
          ASSERT_TRUE(write_rows_alone(alone, rows));
          if (inside) ASSERT_TRUE(WZ_cdr_encapsulation_end(fast) && WZ_cdr_encapsulation_end(alone));
          const std::vector<unsigned char> wire = bytes_of(fast);
          // Comparing with the bytes of the primitives catches mistakes that a round trip cannot,
          // such as padding that the writer and the reader both get wrong in the same way.
          ASSERT_EQ(wire, bytes_of(alone));

          CDR* d = WZ_cdr_create_decoder(wire.data(), static_cast<uint32_t>(wire.size()), big);
          for (int i = 0; i < lead; ++i) {
            CORBA::Octet o = 0;
            ASSERT_TRUE(orbpoa::io(d, o));
          }
          if (inside) ASSERT_TRUE(WZ_cdr_encapsulation_begin(d));
          Every::Rows back;
          ASSERT_TRUE(orbpoa::io(d, back));
          expect_same_rows(back, rows);
          if (inside) ASSERT_TRUE(WZ_cdr_encapsulation_end(d));
          EXPECT_EQ(d->avail, 0u);
          WZ_cdr_destroy(d);
          WZ_cdr_destroy(fast);
          WZ_cdr_destroy(alone);
        }
  }
}

// Reading a struct sequence fails wherever its data ends short, and on a
// string without its NUL or longer than the data; what was read before the
// fault stays whole in the sequence (which frees it), nothing else is kept.
// An empty string without its NUL, as some peers send it, reads as "".
TEST(IdlSequenceCdr, StructSequenceFaultsFailTheReading) {
  Every::Rows rows = sample_rows(4);
  for (unsigned char big = 0; big < 2; ++big) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    CDR* e = WZ_cdr_create_encoder(big);
    ASSERT_TRUE(orbpoa::io(e, rows));
    const std::vector<unsigned char> wire = bytes_of(e);
    WZ_cdr_destroy(e);
    // Tries every proper prefix, the empty one included. A row ends with a short and has no
    // padding after it, so even a loss of the last octet cuts into a value and has to fail.
    for (uint32_t cut = 0; cut < wire.size(); ++cut) {
      CDR* d = WZ_cdr_create_decoder(wire.data(), cut, big);
      Every::Rows back;
      EXPECT_FALSE(orbpoa::io(d, back)) << "cut at " << cut;
      WZ_cdr_destroy(d);
    }

    struct Case {
      const char* what;
      // Written to the stream as it stands and independent of the size of text, so that the two
      // can contradict each other. A proper CDR string counts its NUL, which is why the
      // well-formed empty string has length 1.
      uint32_t length;      // row 2's string length on the wire
      std::string text;     // and the octets after it
      bool read;
    };
    const Case cases[] = {
        {"no NUL", 3, "abc", false},
        {"a length past the data", 0x10000, "ab", false},
        {"a length of 0xffffffff", 0xffffffffu, "", false},
        {"empty without its NUL", 0, "", true},
        {"empty", 1, std::string(1, '\0'), true},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      CDR* bad = WZ_cdr_create_encoder(big);
      // Only row 2 gets the forged name; for the other rows the lambda returns false and the
      // normal primitive writes them. Rows on both sides of the fault stay well formed, so the
      // outcome depends on this one string.
      ASSERT_TRUE(write_rows_alone(bad, rows, [&](CORBA::ULong i, CDR* c) {
        if (i != 2) return false;
        uint32_t len = k.length;
        return WZ_cdr_unsigned_long(c, &len) &&
               (k.text.empty() ||
                cdr_bytes(c, reinterpret_cast<unsigned char*>(const_cast<char*>(k.text.data())),
                          static_cast<uint32_t>(k.text.size())));
      }));
      const std::vector<unsigned char> data = bytes_of(bad);
      WZ_cdr_destroy(bad);
      CDR* d = WZ_cdr_create_decoder(data.data(), static_cast<uint32_t>(data.size()), big);
      Every::Rows back;
      EXPECT_EQ(orbpoa::io(d, back), k.read);
      // The sequence has its announced length even when reading fails partway, and rows 0 and 1,
      // which came before the fault, must hold their names.
      ASSERT_EQ(back.length(), 4u);
      for (CORBA::ULong i = 0; i < 2; ++i) EXPECT_STREQ(back[i].name.in(), rows[i].name.in());
      if (k.read) {
        EXPECT_STREQ(back[2].name.in(), "");
        // Row 3 follows the odd string, so its code of 9 is right only if the reader found its
        // place and alignment again after row 2.
        EXPECT_EQ(back[3].code, rows[3].code);
        EXPECT_EQ(d->avail, 0u);
      }
      WZ_cdr_destroy(d);
    }

    // A count past what the data can hold: refused before allocating.
    CDR* many = WZ_cdr_create_encoder(big);
    uint32_t count = 1000;
    ASSERT_TRUE(WZ_cdr_unsigned_long(many, &count));
    // A single complete row follows a count of 1000, so the refusal has to come from weighing the
    // count against the remaining octets, not from failing at the first row.
    Every::Rows one = sample_rows(1);
    ASSERT_TRUE(orbpoa::io(many, one[0]));
    const std::vector<unsigned char> data = bytes_of(many);
    WZ_cdr_destroy(many);
    CDR* d = WZ_cdr_create_decoder(data.data(), static_cast<uint32_t>(data.size()), big);
    Every::Rows back;
    EXPECT_FALSE(orbpoa::io(d, back));
    EXPECT_EQ(back.maximum(), 0u) << "nothing allocated";
    WZ_cdr_destroy(d);
  }
  // Bounded strings keep their bound when read as well.
  for (const char* text : {"vwxyz", "uvwxyz"}) {
    CDR* e = WZ_cdr_create_encoder(0);
    uint32_t n = 1;
    char* s = const_cast<char*>(text);
    ASSERT_TRUE(WZ_cdr_unsigned_long(e, &n) && WZ_cdr_string(e, &s));
    const std::vector<unsigned char> data = bytes_of(e);
    WZ_cdr_destroy(e);
    CDR* d = WZ_cdr_create_decoder(data.data(), static_cast<uint32_t>(data.size()), 0);
    Every::Shorts back;
    // The bound counts characters without the NUL: "vwxyz" has five and is read although its
    // length on the wire is 6, while the six of "uvwxyz" are one too many.
    EXPECT_EQ(orbpoa::io(d, back), std::strlen(text) <= 5) << text;
    WZ_cdr_destroy(d);
  }
}

TEST_F(IdlRoundTrip, Strings) {
  const std::string long_text(100000, 'x');
  for (const std::string& a : {std::string(), std::string("ay"), long_text}) {
    CORBA::String_var b = CORBA::string_dup("bee");
    CORBA::String_var c;
    // inout() lets the call replace the string that b owns, and out() gives c a place to receive
    // one. The _var types release all three strings at the end of each pass.
    CORBA::String_var r = echo_->text(a.c_str(), b.inout(), c.out());
    EXPECT_EQ(std::string(r.in()), a);
    EXPECT_EQ(std::string(b.in()), a);
    EXPECT_STREQ(c.in(), "bee");
  }
  // The characters above U+FFFF are single elements of these wide strings, which needs a 32-bit
  // wchar_t; on the wire each becomes two units.
  for (const std::wstring a : {L"", L"w\u00e9\u20ac", L"\U0001F600 \U0010FFFF"}) {
    CORBA::WString_var b = CORBA::wstring_dup(L"");
    CORBA::WString_var c;
    CORBA::WString_var r = echo_->wide(a.c_str(), b.inout(), c.out());
    EXPECT_EQ(std::wstring(r.in()), a);
    EXPECT_EQ(std::wstring(b.in()), a);
    EXPECT_EQ(std::wstring(c.in()), L"");
  }
}

// Wide strings cross as UTF-16 units: units written here by hand reach the
// servant as the characters they stand for and come back as the same units;
// units that stand for no character are refused, and so is a character
// that UTF-16 cannot carry, before anything is sent.
TEST_F(IdlRoundTrip, WideStringsCrossAsUtf16) {
  struct Case {
    const char* what;
    std::vector<CORBA::UShort> units;
    const wchar_t* servant_sees;  // null: refused
  };
  const Case cases[] = {
      {"a character of the 16-bit range", {0x20AC}, L"\u20ac"},
      {"a surrogate pair", {0xD83D, 0xDE00}, L"\U0001F600"},
      {"the last character", {0x41, 0xDBFF, 0xDFFF}, L"A\U0010FFFF"},
      {"a high surrogate at the end", {0x41, 0xD83D}, nullptr},
      {"a high surrogate before a character", {0xD83D, 0x41}, nullptr},
      {"a low surrogate first", {0xDE00, 0xD83D}, nullptr},
  };
  // Writes a wide string without the library's conversion: the length is in octets, not
  // characters, and each unit goes high octet first whatever the byte order of the stream. 0x20AC
  // becomes the length 2 followed by 0x20 and 0xAC. An empty list is just a length of zero.
  auto put_units = [](CDR* c, const std::vector<CORBA::UShort>& units) {
    std::vector<unsigned char> bytes;
    for (CORBA::UShort u : units) {
      bytes.push_back(static_cast<unsigned char>(u >> 8));
      bytes.push_back(static_cast<unsigned char>(u & 0xff));
    }
    CORBA::ULong octets = static_cast<CORBA::ULong>(bytes.size());
    return WZ_cdr_unsigned_long(c, &octets) && (octets == 0 || cdr_bytes(c, bytes.data(), octets));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    try {
      // Makes the call by hand so that invalid units can be sent at all. Each stream that next()
      // hands out needs the full list of arguments: a with the units under test, then b as an
      // empty string. When next() returns null, the reply can be read.
      orbpoa::ClientCall call(echo_.in(), "wide");
      while (CDR* c = call.next()) ASSERT_TRUE(put_units(c, k.units) && put_units(c, {}));
      // The result is the argument as the servant got it, written again.
      CORBA::ULong octets = 0;
      // The result comes first in the reply, before the inout and out values, so those can be left
      // unread.
      ASSERT_TRUE(WZ_cdr_unsigned_long(call.reply(), &octets));
      std::vector<unsigned char> bytes(octets);
      ASSERT_TRUE(octets == 0 || cdr_bytes(call.reply(), bytes.data(), octets));
      std::vector<CORBA::UShort> back;
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) back.push_back((bytes[i] << 8) | bytes[i + 1]);
      // This point is reached only when the server accepted the units, so a case marked as refused
      // fails here, while a case marked as accepted fails in the handler below.
      ASSERT_NE(k.servant_sees, nullptr) << "not refused";
      EXPECT_EQ(back, k.units);
    } catch (const CORBA::MARSHAL& e) {
      EXPECT_EQ(k.servant_sees, nullptr) << "refused";
      // The units are rejected while the arguments are being read, before the servant is called,
      // so nothing has been completed.
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
    }
    if (k.servant_sees) {  // and the generated stub reads the same
      CORBA::WString_var b = CORBA::wstring_dup(L""), c;
      CORBA::WString_var r = echo_->wide(k.servant_sees, b.inout(), c.out());
      EXPECT_EQ(std::wstring(r.in()), k.servant_sees);
    }
  }
  // A lone high surrogate, a lone low surrogate, and the number just past the last code point,
  // U+10FFFF. None of them has a UTF-16 form, so the stub throws.
  for (const wchar_t* unsendable : {L"\xD800", L"a\xDFFF", L"\x110000"}) {
    CORBA::WString_var b = CORBA::wstring_dup(L""), c;
    EXPECT_THROW(echo_->wide(unsendable, b.inout(), c.out()), CORBA::MARSHAL);
  }
  // A single wchar is one unit.
  Every::Basics past_the_range = basics(1), b = basics(2), c;
  // U+1F600 lies above 0xFFFF and would need a surrogate pair, which a wide string can carry but a
  // single wchar cannot.
  past_the_range.wc = L'\U0001F600';
  EXPECT_THROW(echo_->echo_basics(past_the_range, b, c), CORBA::MARSHAL);
  EXPECT_EQ(echo_->count(1), 2);  // the server still serves
}

TEST_F(IdlRoundTrip, SequencesEmptyOneAndLarge) {
  // A large one after a larger one: the buffers the ends kept from the
  // first carry the second.
  for (CORBA::ULong n : {0u, 1u, 200000u, 70000u}) {
    Every::Longs a;
    a.length(n);
    // The arithmetic is unsigned and the cast brings it back: for i = 0 the subtraction wraps to
    // 4294967289, which becomes -7.
    for (CORBA::ULong i = 0; i < n; ++i) a[i] = static_cast<CORBA::Long>(i * 3 - 7);
    Every::Longs b;
    // b arrives with one element and has to take on the length of a, growing or shrinking, while
    // its old element 99 must turn up in c.
    b.length(1);
    b[0] = 99;
    Every::Longs_var c;
    Every::Longs_var r = echo_->echo_longs(a, b, c.out());
    ASSERT_EQ(r->length(), n);
    ASSERT_EQ(b.length(), n);
    ASSERT_EQ(c->length(), 1u);
    EXPECT_EQ(c[0], 99);
    for (CORBA::ULong i = 0; i < n; ++i) {
      ASSERT_EQ(r[i], a[i]);
      ASSERT_EQ(b[i], a[i]);
    }

    Every::Bytes bytes;
    // Five octets per step give lengths up to a million, and the values repeat every 256 elements.
    bytes.length(n * 5);
    for (CORBA::ULong i = 0; i < bytes.length(); ++i) bytes[i] = static_cast<CORBA::Octet>(i);
    Every::Bytes bb;
    Every::Bytes_var bc;
    Every::Bytes_var br = echo_->echo_bytes(bytes, bb, bc.out());
    ASSERT_EQ(br->length(), n * 5);
    EXPECT_EQ(bc->length(), 0u);
    // For an empty sequence there is nothing to compare, and its buffer need not exist, so memcmp
    // is not called.
    if (n) {
      EXPECT_EQ(std::memcmp(br->get_buffer(), bytes.get_buffer(), n * 5), 0);
    }

    Every::Strings s;
    // Capped at 1000 for the two large sizes, because each string is an allocation of its own. The
    // lengths run from 0 to 6, so empty strings occur among the others.
    s.length(n > 1 ? 1000 : n);
    for (CORBA::ULong i = 0; i < s.length(); ++i) s[i] = std::string(i % 7, 'a').c_str();
    Every::Strings sb, sc_in;
    Every::Strings_var sc;
    Every::Strings_var sr = echo_->echo_strings(s, sb, sc.out());
    ASSERT_EQ(sr->length(), s.length());
    for (CORBA::ULong i = 0; i < s.length(); ++i) EXPECT_STREQ(sr[i], s[i]);
  }
}

// Large octet arguments go out from the caller's buffer when they end the
// request and are a multiple of 8 octets long, and are copied in when
// something follows them or their length is odd; a large result leaves
// the server from its own block the same way, and is copied in when the
// out arguments after it are written: every length and place comes
// through whole (a before b, b the last argument; the servant answers a,
// gives a back in b and the old b in c).
TEST_F(IdlRoundTrip, LargeOctetArgumentsComeThroughWhateverTheirLengthAndPlace) {
  // The factor 13 is odd, so the pattern passes through all 256 octet values before it repeats,
  // and data that is shifted by a few octets no longer matches. The seed makes a and b differ from
  // the first octet on.
  auto bytes = [](CORBA::ULong n, int seed) {
    Every::Bytes v;
    v.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) v[i] = static_cast<CORBA::Octet>(i * 13 + seed);
    return v;
  };
  auto same = [](const Every::Bytes& x, const Every::Bytes& y) {
    return x.length() == y.length() && (x.length() == 0 || std::memcmp(x.get_buffer(), y.get_buffer(), x.length()) == 0);
  };
  // The lengths lie just below, at and just above 64 KiB, with odd ones among them. As b is 8
  // octets longer than a, the step with a at 65528 has b at exactly 65536.
  for (const CORBA::ULong n : {0u, 65528u, 65536u, 65537u, 65544u, 4u << 20, (4u << 20) + 3}) {
    SCOPED_TRACE(n);
    const Every::Bytes a = bytes(n, 1), old_b = bytes(n + 8, 2);
    // b is overwritten by the call, so old_b stays behind as the value to expect in c.
    Every::Bytes b = old_b;
    Every::Bytes_var c;
    Every::Bytes_var r = echo_->echo_bytes(a, b, c.out());
    EXPECT_TRUE(same(r.in(), a));
    EXPECT_TRUE(same(b, a));
    EXPECT_TRUE(same(c.in(), old_b));
  }
}

TEST_F(IdlRoundTrip, NestedAndComposedTypes) {
  Every::LongsList lists;
  lists.length(3);
  // The first and last lists stay empty, so the reader has to handle inner lengths of zero next to
  // a filled one.
  lists[1].length(2);
  lists[1][1] = 11;
  Every::LongsList_var lr = echo_->lists(lists);
  ASSERT_EQ(lr->length(), 3u);
  EXPECT_EQ(lr[0].length(), 0u);
  EXPECT_EQ(lr[1][1], 11);

  Every::Matrices matrices;
  matrices.length(2);
  matrices[1][1][2] = 42;
  Every::Matrices_var mr = echo_->echo_matrices(matrices);
  ASSERT_EQ(mr->length(), 2u);
  EXPECT_EQ(mr[1][1][2], 42);

  Every::Grid grid;
  Every::Matrix cells = {{1, 2, 3}, {4, 5, 6}};
  // Setting a member also selects its discriminator, 1 for cells and 0 for none. Setting none
  // further down reuses the same object, which checks that a union can change from the array
  // branch to another.
  grid.cells(cells);
  Every::Grid gr = echo_->echo_grid(grid);
  EXPECT_EQ(gr._d(), 1);
  EXPECT_EQ(gr.cells()[1][0], 4);
  grid.none(-1);
  gr = echo_->echo_grid(grid);
  EXPECT_EQ(gr._d(), 0);
  EXPECT_EQ(gr.none(), -1);

  Every::Wrapper w;
  w.piece.a = 5;
  w.where = Every::Wrapper::right_side;
  Every::Wrapper wr = echo_->wrap(w);
  EXPECT_EQ(wr.piece.a, 5);
  EXPECT_EQ(wr.where, Every::Wrapper::right_side);
  Every::Echo::Nested n{9};
  EXPECT_EQ(echo_->nested_struct(n).v, 9);

  Every::Echo::Echoes refs;
  refs.length(2);
  // The sequence element releases the reference it holds, so it is given a duplicate and echo_
  // keeps its own. The second element is left nil on purpose and must come back nil.
  refs[0] = Every::Echo::_duplicate(echo_.in());
  Every::Echo::Echoes_var rr = echo_->echo_refs(refs);
  ASSERT_EQ(rr->length(), 2u);
  EXPECT_EQ(rr[0]->count(2), 3);
  EXPECT_TRUE(CORBA::is_nil(rr[1].in()));
}

TEST_F(IdlRoundTrip, BoundedStringsAreChecked) {
  CORBA::String_var fits = echo_->short_text("abcde");
  EXPECT_STREQ(fits.in(), "abcde");
  try {
    echo_->short_text("abcdef");
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::MARSHAL& e) {
    // The client's argument breaks the bound of five, so the servant is not run and the status is
    // COMPLETED_NO. Further down the argument is fine and the result is too long, which gives
    // COMPLETED_YES: the status tells a caller whether the operation took effect.
    EXPECT_EQ(e.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_NO));
  }
  // The servant's result past the bound does not leave the server.
  try {
    echo_->short_text("long");
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::MARSHAL& e) {
    EXPECT_EQ(e.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_YES));
  }
  // The same bound holds for the elements of a sequence.
  Every::Shorts texts;
  texts.length(2);
  texts[0] = "abc";
  texts[1] = "vwxyz";
  Every::Shorts_var back = echo_->short_texts(texts);
  ASSERT_EQ(back->length(), 2u);
  EXPECT_STREQ(back[1], "vwxyz");
  texts[1] = "uvwxyz";
  EXPECT_THROW(echo_->short_texts(texts), CORBA::MARSHAL);
  texts[0] = "long";
  // With the second text emptied, both arguments are within the bound. The exception then has to
  // come from the first element, which the servant replaces by a longer one.
  texts[1] = "";
  EXPECT_THROW(echo_->short_texts(texts), CORBA::MARSHAL);
}

TEST_F(IdlRoundTrip, BoundedSequenceKeepsItsBound) {
  Every::Short3 a;
  a.length(3);
  a[0] = 1;
  a[2] = 3;
  Every::Short3_var r = echo_->bounded(a);
  EXPECT_EQ(r->length(), 3u);
  EXPECT_EQ(r->maximum(), 3u);
  EXPECT_EQ(r[2], 3);
  // Thrown by the sequence itself in this process; no request is made.
  EXPECT_THROW(a.length(4), CORBA::BAD_PARAM);
}

// Builds a struct whose size depends on n, with inner sequences of 0, 1 and 2 elements in turn.
// Each grid cell holds row * 10 + column, so cell [1][2] is 12 and swapped indices would show.
// expect_outer repeats these formulas and has to be changed along with them.
Every::Outer outer(const char* text, CORBA::ULong n) {
  Every::Outer o;
  o.first.text = text;
  o.first.values.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) o.first.values[i] = static_cast<CORBA::Long>(i);
  o.list.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    o.list[i].text = std::to_string(i).c_str();
    o.list[i].values.length(i % 3);
  }
  o.where.x = static_cast<CORBA::Long>(n);
  o.where.y = -1;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) o.grid[i][j] = i * 10 + j;
  o.tags[0] = text;
  o.tags[1] = "";
  return o;
}

void expect_outer(const Every::Outer& o, const char* text, CORBA::ULong n) {
  EXPECT_STREQ(o.first.text, text);
  ASSERT_EQ(o.first.values.length(), n);
  ASSERT_EQ(o.list.length(), n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    EXPECT_EQ(o.first.values[i], static_cast<CORBA::Long>(i));
    EXPECT_STREQ(o.list[i].text, std::to_string(i).c_str());
    EXPECT_EQ(o.list[i].values.length(), i % 3);
  }
  EXPECT_EQ(o.where.x, static_cast<CORBA::Long>(n));
  EXPECT_EQ(o.grid[1][2], 12);
  EXPECT_STREQ(o.tags[0], text);
  EXPECT_STREQ(o.tags[1], "");
}

TEST_F(IdlRoundTrip, NestedStructs) {
  // b starts out empty while a carries 500 elements, so b must grow on the way back and c must
  // come back with the old empty lists.
  Every::Outer b = outer("bee", 0);
  Every::Outer_var c;
  Every::Outer_var r = echo_->echo_outer(outer("ay", 500), b, c.out());
  expect_outer(r.in(), "ay", 500);
  expect_outer(b, "ay", 500);
  expect_outer(c.in(), "bee", 0);
}

// A tree three levels deep: the root, two children, a grandchild under the
// second.
Every::Tree tree(CORBA::Long base) {
  Every::Tree root;
  root.value = base;
  root.kids.length(2);
  root.kids[0].value = base + 1;
  root.kids[1].value = base + 2;
  root.kids[1].kids.length(1);
  root.kids[1].kids[0].value = base + 3;
  return root;
}

void expect_tree(const Every::Tree& t, CORBA::Long base) {
  EXPECT_EQ(t.value, base);
  ASSERT_EQ(t.kids.length(), 2u);
  EXPECT_EQ(t.kids[0].value, base + 1);
  EXPECT_EQ(t.kids[0].kids.length(), 0u);
  ASSERT_EQ(t.kids[1].kids.length(), 1u);
  EXPECT_EQ(t.kids[1].kids[0].value, base + 3);
}

TEST_F(IdlRoundTrip, RecursiveStructAndUnion) {
  // The two trees use the values 0 to 3 and 10 to 13, so a node that ends up in the wrong tree is
  // noticed.
  Every::Tree b = tree(10);
  Every::Tree_var c;
  Every::Tree_var r = echo_->echo_tree(tree(0), b, c.out());
  expect_tree(r.in(), 0);
  expect_tree(b, 0);
  expect_tree(c.in(), 10);

  Every::Node leaf;
  leaf.leaf("x");
  Every::Nodes inner;
  inner.length(1);
  // Assigning a union copies it, so the same leaf can be used here and again at the outer level.
  // The root then has one branch that goes a level deeper and one that ends at once.
  inner[0] = leaf;
  Every::Node middle;
  middle.branches(inner);
  Every::Nodes outer;
  outer.length(2);
  outer[0] = middle;
  outer[1] = leaf;
  Every::Node root;
  root.branches(outer);
  Every::Node_var got = echo_->echo_node(root);
  ASSERT_EQ(got->_d(), 1);
  ASSERT_EQ(got->branches().length(), 2u);
  EXPECT_STREQ(got->branches()[1].leaf(), "x");
  const Every::Node& m = got->branches()[0];
  ASSERT_EQ(m._d(), 1);
  ASSERT_EQ(m.branches().length(), 1u);
  EXPECT_STREQ(m.branches()[0].leaf(), "x");
}

TEST_F(IdlRoundTrip, UnionsEveryBranch) {
  // Plain function pointers suffice for the table because none of the lambdas captures anything.
  // Each set function fills the union before the call, and its check function is applied to both
  // the result and b.
  struct Case {
    const char* name;
    void (*set)(Every::Choice&);
    void (*check)(const Every::Choice&);
  };
  const Case cases[] = {
      {"number", [](Every::Choice& u) { u.number(-5); },
       [](const Every::Choice& u) {
         EXPECT_EQ(u._d(), 1);
         EXPECT_EQ(u.number(), -5);
       }},
      {"text under its second label",
       [](Every::Choice& u) {
         // The member has more than one label, so the discriminator is set explicitly after the
         // value. _d may only move between labels of the member that is already active, hence the
         // order: first text, then 3.
         u.text("three");
         u._d(3);
       },
       [](const Every::Choice& u) {
         EXPECT_EQ(u._d(), 3);
         EXPECT_STREQ(u.text(), "three");
       }},
      {"struct",
       [](Every::Choice& u) {
         Every::Inner in;
         in.text = "inner";
         in.values.length(2);
         u.nested(in);
       },
       [](const Every::Choice& u) {
         EXPECT_EQ(u._d(), 4);
         EXPECT_STREQ(u.nested().text, "inner");
         EXPECT_EQ(u.nested().values.length(), 2u);
       }},
      {"default",
       [](Every::Choice& u) {
         // 99 is not a label of any case, so it belongs to the default member and has to survive
         // the trip as the number itself, not merely as "default".
         u.other(2.5);
         u._d(99);
       },
       [](const Every::Choice& u) {
         EXPECT_EQ(u._d(), 99);
         EXPECT_EQ(u.other(), 2.5);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Every::Choice a, b;
    k.set(a);
    // b holds a different branch from a in all cases but the first, so the call has to switch the
    // branch of an existing union, while c must still get the 8.
    b.number(8);
    Every::Choice_var c;
    Every::Choice_var r = echo_->echo_choice(a, b, c.out());
    k.check(r.in());
    k.check(b);
    EXPECT_EQ(c->_d(), 1);
    EXPECT_EQ(c->number(), 8);
  }

  Every::Choices list;
  list.length(2);
  list[0].text("x");
  list[1].number(1);
  Every::Choices_var lr = echo_->echo_choices(list);
  ASSERT_EQ(lr->length(), 2u);
  EXPECT_STREQ(lr[0].text(), "x");
  EXPECT_EQ(lr[1].number(), 1);

  // An enum discriminator, with a value that selects no branch.
  Every::Flag f;
  f._d(Every::green);
  Every::Flag_var fr = echo_->echo_flag(f);
  EXPECT_EQ(fr->_d(), Every::green);
  Every::Longs values;
  values.length(3);
  values[2] = 5;
  // Setting the member selects blue as the discriminator, replacing the green that selected
  // nothing.
  f.values(values);
  fr = echo_->echo_flag(f);
  EXPECT_EQ(fr->_d(), Every::blue);
  EXPECT_EQ(fr->values()[2], 5);
}

TEST_F(IdlRoundTrip, Arrays) {
  Every::Matrix a, b, c;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      a[i][j] = i * 3 + j;
      b[i][j] = -1;
    }
  // The cells of a are numbered 0 to 5 row by row, so [1][2] is 5 and [1][1] is 4, while b is -1
  // throughout and must appear in c. The result is allocated and held by r; b and c are the
  // caller's own arrays.
  Every::Matrix_var r = echo_->echo_matrix(a, b, c);
  EXPECT_EQ(r[1][2], 5);
  EXPECT_EQ(b[1][1], 4);
  EXPECT_EQ(c[0][0], -1);

  Every::Labels la, lb;
  la[0] = "zero";
  la[1] = "one";
  lb[0] = "b0";
  lb[1] = "b1";
  // The out argument is a _var because an array of strings is allocated on the way back, unlike
  // the matrix c above.
  Every::Labels_var lc;
  Every::Labels_var lr = echo_->echo_labels(la, lb, lc.out());
  EXPECT_STREQ(lr[1], "one");
  EXPECT_STREQ(lb[0], "zero");
  EXPECT_STREQ(lc[1], "b1");
}

TEST_F(IdlRoundTrip, ObjectReferences) {
  CORBA::Object_var stranger = object("stranger");
  // b is released by its _var and replaced by the call, so it needs a duplicate and may not share
  // the reference that echo_ owns.
  Every::Echo_var b = Every::Echo::_duplicate(echo_.in());
  Every::Echo_var c;
  Every::Echo_var r = echo_->self(echo_.in(), b.inout(), c.out());
  ASSERT_FALSE(CORBA::is_nil(r.in()));
  EXPECT_TRUE(r->_is_equivalent(echo_.in()));
  EXPECT_EQ(r->count(1), 2);
  EXPECT_TRUE(c->_is_equivalent(echo_.in()));

  // Nil travels as nil.
  Every::Echo_var nil_b;
  Every::Echo_var nil_c;
  Every::Echo_var nil_r = echo_->self(Every::Echo::_nil(), nil_b.inout(), nil_c.out());
  EXPECT_TRUE(CORBA::is_nil(nil_r.in()));
  EXPECT_TRUE(CORBA::is_nil(nil_b.in()));
  EXPECT_TRUE(CORBA::is_nil(nil_c.in()));

  // The parameter is a plain CORBA::Object, so a reference to an interface that has nothing to do
  // with Echo has to pass unchanged.
  CORBA::Object_var any = echo_->any_object(stranger.in());
  EXPECT_TRUE(any->_is_equivalent(stranger.in()));
}

TEST_F(IdlRoundTrip, Exceptions) {
  try {
    echo_->fail(1);
    // Reached only when the call returns normally; without it a missing exception would let the
    // test pass.
    ADD_FAILURE() << "no exception";
  } catch (const Every::Rejected& e) {
    EXPECT_STREQ(e.why, "no reason");
    ASSERT_EQ(e.codes.length(), 2u);
    EXPECT_EQ(e.codes[1], -7);
    EXPECT_EQ(e.hue, Every::blue);
    EXPECT_STREQ(e._rep_id(), "IDL:Every/Rejected:1.0");
  }
  EXPECT_THROW(echo_->fail(2), Every::Empty);
  try {
    echo_->fail(3);
    ADD_FAILURE() << "no exception";
  } catch (const Base::Failed& e) {
    EXPECT_STREQ(e.reason, "base");
    EXPECT_EQ(e.code, 3);
  }
  try {
    echo_->fail(4);
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::BAD_PARAM& e) {
    // Minor code and completion status are the ones the servant put in, so a system exception
    // thrown by a servant crosses with its details intact.
    EXPECT_EQ(e.minor(), 77u);
    EXPECT_EQ(e.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_YES));
  }
  // Anything that is not a CORBA exception, and a user exception the
  // operation does not declare, reach the client as UNKNOWN.
  EXPECT_THROW(echo_->fail(5), CORBA::UNKNOWN);
  EXPECT_THROW(echo_->fail_undeclared(), CORBA::UNKNOWN);

  // A user exception is a value: copy, _raise and _narrow keep its class.
  Every::Rejected original("copied", Every::Longs(), Every::red);
  Every::Rejected copy(original);
  EXPECT_STREQ(copy.why, "copied");
  // From here on only the base pointer is used. _narrow must find the derived class and return the
  // same address, or null for another class, and _raise must throw the derived type and not a
  // sliced base.
  CORBA::Exception* base = &copy;
  EXPECT_EQ(Every::Rejected::_narrow(base), &copy);
  EXPECT_EQ(Every::Empty::_narrow(base), nullptr);
  EXPECT_THROW(base->_raise(), Every::Rejected);
}

TEST_F(IdlRoundTrip, NarrowAcrossInheritance) {
  CORBA::Object_var bottom = object("bottom");
  Every::Left_var left = Every::Left::_narrow(bottom);
  Every::Right_var right = Every::Right::_narrow(bottom);
  Every::Both_var both = Every::Both::_narrow(bottom);
  Every::Bottom_var full = Every::Bottom::_narrow(bottom);
  ASSERT_FALSE(CORBA::is_nil(left.in()));
  ASSERT_FALSE(CORBA::is_nil(right.in()));
  ASSERT_FALSE(CORBA::is_nil(both.in()));
  ASSERT_FALSE(CORBA::is_nil(full.in()));
  EXPECT_EQ(left->get_left(), 1);
  EXPECT_EQ(right->get_right(), 2);
  // The inherited operations are called through the derived reference: 1 + 2 + 3 = 6 only if each
  // one reaches its own method.
  EXPECT_EQ(both->get_left() + both->get_right() + both->get_both(), 6);
  CORBA::String_var text = full->get_bottom();
  EXPECT_STREQ(text.in(), "bottom");
  // From a base reference back down to the derived interface.
  Every::Bottom_var again = Every::Bottom::_narrow(left.in());
  ASSERT_FALSE(CORBA::is_nil(again.in()));
  EXPECT_EQ(again->get_right(), 2);

  // A wrong type gives nil; so does nil.
  CORBA::Object_var stranger = object("stranger");
  // The results are not stored because they are expected to be nil, and nil needs no release.
  EXPECT_TRUE(CORBA::is_nil(Every::Echo::_narrow(stranger)));
  EXPECT_TRUE(CORBA::is_nil(Every::Both::_narrow(echo_.in())));
  EXPECT_TRUE(CORBA::is_nil(Every::Echo::_narrow(nullptr)));
}

TEST_F(IdlRoundTrip, LocationForwardIsFollowed) {
  CORBA::Object_var obj = object("forward");
  // An unchecked narrow does not ask the object for its type, so the first request the forwarder
  // gets is count itself, and the call's argument has to reach the real servant after the forward.
  Every::Echo_var forwarded = Every::Echo::_unchecked_narrow(obj);
  EXPECT_EQ(forwarded->count(1), 2);
  EXPECT_EQ(forwarded->count(2), 3);
}

TEST_F(IdlRoundTrip, OnewayAndAttributes) {
  // Other tests may have sent notes to the same server, so only the increase is compared.
  const CORBA::Long before = echo_->notes();
  for (int i = 0; i < 3; ++i) echo_->note("hello");
  CORBA::Long seen = before;
  // A one-way call returns without an answer, so the client cannot know when the servant has run.
  // The loop polls every 10 ms for up to 200 rounds, about two seconds, and stops as soon as all
  // three notes are counted.
  for (int i = 0; i < 200 && seen < before + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = echo_->notes();
  }
  EXPECT_EQ(seen, before + 3);

  echo_->level(17);
  EXPECT_EQ(echo_->level(), 17);
  CORBA::String_var label = echo_->label();
  EXPECT_STREQ(label.in(), "echo");
}

TEST_F(IdlRoundTrip, SkeletonAnswersBadArgumentsAndUnknownOperations) {
  // "text" with a string whose length runs past the message.
  try {
    orbpoa::ClientCall call(echo_.in(), "text");
    while (CDR* c = call.next()) {
      // Announces 1000 octets and sends none, so the skeleton fails while it reads the first
      // argument. The servant is not reached, which is why the status below is COMPLETED_NO.
      CORBA::ULong length = 1000;
      ASSERT_TRUE(WZ_cdr_unsigned_long(c, &length));
    }
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::MARSHAL& e) {
    EXPECT_EQ(e.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_NO));
  }
  try {
    orbpoa::ClientCall call(echo_.in(), "no_such_operation");
    // There are no arguments to write, but next() still has to be called until it ends, since that
    // is what carries the request through.
    while (call.next()) {
    }
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::BAD_OPERATION&) {
  }
  // The server still serves.
  EXPECT_EQ(echo_->count(1), 2);
}

TEST_F(IdlRoundTrip, CallsOnAServerThatIsGoneAreTransient) {
  // A server of its own, called once (its connection stays open) and then
  // ended: every later call finds no one to connect to.
  childtest::Child gone;
  const std::map<std::string, std::string> iors = start_server(gone);
  ASSERT_EQ(iors.size(), 4u) << "the second server did not start";
  CORBA::Object_var obj = orb_->string_to_object(iors.at("echo").c_str(), env_);
  Every::Echo_var echo = Every::Echo::_unchecked_narrow(obj);
  ASSERT_EQ(echo->count(1), 2);
  // finish is expected to report a clean exit before the test goes on, so the later calls meet a
  // closed port and not a server that is still shutting down.
  ASSERT_TRUE(childtest::exited_ok(childtest::finish(gone)));
  // A connection that had a reply a moment ago (2 ms) is used without a look
  // for its close; past that moment the close is seen before sending.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  CORBA::Environment env;
  // Covers the different ways a request can leave the client: with a reply, without one, and
  // through the two built-in object operations. Each has to report the dead server in the same
  // manner, even the one-way call, which expects no answer.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"generated stub", [&] { echo->count(1); }},
      {"one-way", [&] { echo->note("late"); }},
      {"_non_existent", [&] { echo->_non_existent(env); }},
      {"_is_a", [&] { echo->_is_a("IDL:Every/Echo:1.0", env); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::TRANSIENT& e) {
      EXPECT_EQ(e.minor(), 0x4F4D0002u);  // no usable profile
      EXPECT_EQ(e.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_NO));
    } catch (const CORBA::SystemException& e) {
      ADD_FAILURE() << e._name() << " minor " << e.minor();
    }
  }
  // The suite's own server is still reached.
  EXPECT_EQ(echo_->count(1), 2);
}

}  // namespace
