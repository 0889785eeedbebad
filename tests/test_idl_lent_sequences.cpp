// In sequences of numbers as generated skeletons hand them to servants:
// lent from the request's message when they lie there in the machine's
// byte order at an address aligned for their elements, read into a buffer
// of their own otherwise. Requests are written by hand (either byte order,
// after a message that shifts where the next one lies, split into
// fragments anywhere, empty, at the message size limit and one octet past
// it) and sent over TCP to this process's server. The servant must see the
// values sent and answer them back, and the copies it keeps must hold
// them after the request, when later requests have reused the buffers
// the lent ones lay in. Large replies that the socket cannot take at once
// must still come out whole and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "hostile_support.h"
#include "lent.h"
#include "requests_support.h"

namespace {

using Wire = std::vector<uint8_t>;

constexpr uint8_t kRequest = 0, kReply = 1, kLocateRequest = 3, kLocateReply = 4, kMessageError = 6,
                  kFragment = 7;

// Element i of the values a request carries.
CORBA::Octet byte_value(uint32_t seed, CORBA::ULong i) { return static_cast<CORBA::Octet>(i * 7 + seed); }
CORBA::Double double_value(uint32_t seed, CORBA::ULong i) { return i * 0.5 + seed; }

// What the servant was given, and the copy it kept.
struct Seen {
  bool lent = false;     // the sequence did not own its buffer
  bool aligned = false;  // its buffer lay at an address aligned for its elements
  Lent::Bytes bytes;
  Lent::Doubles doubles;
};

class Keeper : public POA_Lent::Keeper {
 public:
  Lent::Bytes* keep_bytes(const Lent::Bytes& data) override {
    note(data, &Seen::bytes);
    return new Lent::Bytes(data);
  }
  Lent::Doubles* keep_doubles(const Lent::Doubles& data) override {
    note(data, &Seen::doubles);
    return new Lent::Doubles(data);
  }
  std::vector<Seen> take() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Seen> out;
    out.swap(seen_);
    return out;
  }

 private:
  // Requests of one connection may run at once.
  template <class S>
  void note(const S& data, S Seen::*copy) {
    Seen s;
    s.lent = !data.release();
    s.aligned = reinterpret_cast<uintptr_t>(data.get_buffer()) % alignof(typename S::Element) == 0;
    s.*copy = data;
    std::lock_guard<std::mutex> lock(m_);
    seen_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<Seen> seen_;
};

// GIOP 1.2 bytes in either byte order, aligned from the message's start.
struct Writer {
  bool big;
  Wire b;
  void align(size_t n) {
    while (b.size() % n) b.push_back(0);
  }
  void number(uint64_t v, size_t n) {
    align(n);
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(big ? v >> (8 * (n - 1 - i)) : v >> (8 * i)));
  }
  void header(uint8_t type) { b = {'G', 'I', 'O', 'P', 1, 2, static_cast<uint8_t>(big ? 0 : 1), type, 0, 0, 0, 0}; }
  void octets(const Wire& v) {
    number(v.size(), 4);
    b.insert(b.end(), v.begin(), v.end());
  }
  Wire finish() {
    const uint64_t size = b.size() - 12;
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(big ? size >> (8 * (3 - i)) : size >> (8 * i));
    return b;
  }
};

// A request of keep_bytes (doubles false) or keep_doubles with n values.
Wire keep_request(bool big, uint32_t id, const Wire& key, bool doubles, CORBA::ULong n) {
  Writer w{big, {}};
  w.header(kRequest);
  w.number(id, 4);
  w.b.insert(w.b.end(), {3, 0, 0, 0});  // response expected, reserved
  w.number(0, 2);                       // KeyAddr
  w.octets(key);
  const std::string op = doubles ? "keep_doubles" : "keep_bytes";
  w.octets(Wire(op.c_str(), op.c_str() + op.size() + 1));
  w.number(0, 4);  // no service contexts
  w.align(8);
  w.number(n, 4);
  for (CORBA::ULong i = 0; i < n; ++i) {
    if (doubles) {
      const CORBA::Double d = double_value(id, i);
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      w.number(bits, 8);
    } else {
      w.b.push_back(byte_value(id, i));
    }
  }
  return w.finish();
}

// A LocateRequest whose key is `extra` octets long: 24 + extra bytes in all.
Wire locate_request(uint32_t id, size_t extra) {
  Writer w{false, {}};
  w.header(kLocateRequest);
  w.number(id, 4);
  w.number(0, 2);
  w.octets(Wire(extra, 'x'));
  return w.finish();
}

// The message split into a first part and fragments at the body offsets
// `cuts` (at least 4, so that the first part carries the request id).
Wire in_fragments(const Wire& msg, bool big, uint32_t id, std::vector<size_t> cuts) {
  Wire out;
  cuts.push_back(msg.size() - 12);
  size_t from = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    Writer w{big, {}};
    w.header(i == 0 ? kRequest : kFragment);
    if (i + 1 < cuts.size()) w.b[6] |= 2;  // more fragments follow
    if (i > 0) w.number(id, 4);
    w.b.insert(w.b.end(), msg.begin() + 12 + from, msg.begin() + 12 + cuts[i]);
    const Wire part = w.finish();
    out.insert(out.end(), part.begin(), part.end());
    from = cuts[i];
  }
  return out;
}

struct Reader {
  const Wire& m;
  size_t at;
  bool big() const { return (m[6] & 1) == 0; }
  uint64_t number(size_t n) {
    while (at % n) ++at;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(m.at(at + i)) << (8 * (big() ? n - 1 - i : i));
    at += n;
    return v;
  }
};

// Checks that a reply to request `id` answers the n values it carried.
void expect_reply(const Wire& reply, uint32_t id, bool doubles, CORBA::ULong n) {
  ASSERT_GE(reply.size(), 24u);
  ASSERT_EQ(reply[7], kReply);
  Reader r{reply, 12};
  EXPECT_EQ(r.number(4), id);
  ASSERT_EQ(r.number(4), 0u) << "reply status";
  ASSERT_EQ(r.number(4), 0u) << "service contexts";
  r.at = (r.at + 7) & ~size_t(7);
  ASSERT_EQ(r.number(4), n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    if (doubles) {
      const uint64_t bits = r.number(8);
      CORBA::Double d;
      std::memcpy(&d, &bits, 8);
      ASSERT_EQ(d, double_value(id, i)) << "element " << i;
    } else {
      ASSERT_EQ(reply.at(r.at++), byte_value(id, i)) << "element " << i;
    }
  }
}

// The servant's kept copy owns its buffer and holds the values of request id.
void expect_kept(const Seen& s, uint32_t id, bool doubles, CORBA::ULong n) {
  if (s.lent) EXPECT_TRUE(s.aligned) << "a lent buffer lies aligned for its elements";
  if (doubles) {
    ASSERT_EQ(s.doubles.length(), n);
    EXPECT_TRUE(s.doubles.release());
    for (CORBA::ULong i = 0; i < n; ++i) ASSERT_EQ(s.doubles[i], double_value(id, i)) << "element " << i;
  } else {
    ASSERT_EQ(s.bytes.length(), n);
    EXPECT_TRUE(s.bytes.release());
    for (CORBA::ULong i = 0; i < n; ++i) ASSERT_EQ(s.bytes[i], byte_value(id, i)) << "element " << i;
  }
}

class LentSequences : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CORBA::Environment env;
    PortableServer::POA* root = reqtest::root_poa();
    ASSERT_NE(root, nullptr);
    port_ = ORBCTL_listen_port();
    ASSERT_GT(port_, 0);
    PortableServer::POAManager_var manager = root->the_POAManager(env);
    manager->activate(env);
    CORBA::Object_var ref = root->servant_to_reference(&keeper_, env);
    key_ = hardtest::key_of(ref->get_ref());
  }

  // The next reply on the connection, LocateReplies passed over.
  static Wire next_reply(hostile::MessageReader& in) {
    for (;;) {
      Wire m = in.next(10000);
      if (m.size() < 12 || m[7] != kLocateReply) return m;
    }
  }

  static inline Keeper keeper_;
  static inline int port_ = 0;
  static inline Wire key_;
};

TEST_F(LentSequences, ServantsSeeTheValuesSentAndKeepCopiesThatOwnThem) {
  struct Case {
    const char* what;
    bool big;
    bool doubles;
    CORBA::ULong n;
    size_t shift;              // > 0: after a LocateRequest of 24 + shift bytes, sent with it
    std::vector<size_t> cuts;  // body offsets where fragments start
  } cases[] = {
      {"octets, little-endian", false, false, 1000, 0, {}},
      {"octets, big-endian", true, false, 1000, 0, {}},
      {"doubles, little-endian", false, true, 3000, 0, {}},
      {"doubles, big-endian", true, true, 3000, 0, {}},
      {"no octets", false, false, 0, 0, {}},
      {"no doubles, big-endian", true, true, 0, 0, {}},
      {"doubles 3 octets past an aligned start", false, true, 500, 3, {}},
      {"doubles 4 octets past an aligned start", false, true, 500, 12, {}},
      {"octets 1 octet past an aligned start", false, false, 500, 1, {}},
      {"doubles in fragments, cut inside the header and the values", false, true, 3000, 0, {4, 29, 30, 1001}},
      {"doubles in fragments, big-endian", true, true, 3000, 0, {7, 64, 20003}},
      {"octets in fragments of one octet", false, false, 5, 0, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"large doubles, little-endian", false, true, 300000, 0, {}},
      {"large doubles, big-endian", true, true, 300000, 0, {}},
      {"large octets after a shifting message", false, false, 3u << 20, 5, {}},
      {"large doubles in large fragments", false, true, 300000, 0, {4, 100001, 1000003}},
  };
  constexpr bool machine_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  const int fd = hostile::connect_to(port_);
  ASSERT_GE(fd, 0);
  hostile::MessageReader in(fd);
  uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    Wire msg = keep_request(c.big, id, key_, c.doubles, c.n);
    if (!c.cuts.empty()) msg = in_fragments(msg, c.big, id, c.cuts);
    if (c.shift) {
      const Wire lead = locate_request(id + 1000, c.shift);
      msg.insert(msg.begin(), lead.begin(), lead.end());
    }
    ASSERT_EQ(hostile::send_within(fd, msg.data(), msg.size(), 10000), msg.size());
    expect_reply(next_reply(in), id, c.doubles, c.n);
  }
  ::close(fd);
  const std::vector<Seen> seen = keeper_.take();
  ASSERT_EQ(seen.size(), std::size(cases));
  id = 10;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    expect_kept(seen[i], ++id, c.doubles, c.n);
    const bool machine_order = !c.doubles || c.big == machine_big;
    if (c.n > 0 && c.shift == 0 && machine_order) EXPECT_TRUE(seen[i].lent) << "lent from the message";
    if (!machine_order) EXPECT_FALSE(seen[i].lent) << "another byte order is read into a buffer of its own";
  }
}

// A large result of numbers that owns its block goes out from that block
// (64 KiB or more, a multiple of 8 octets) and any other is copied into
// the reply: lengths on both sides of that size, of either element and
// for requests in either byte order, come back whole (replies are in the
// machine's order).
TEST_F(LentSequences, ResultsAroundTheSizeThatIsSentFromTheirBlockComeBackWhole) {
  struct Case {
    bool big;
    bool doubles;
    CORBA::ULong n;
  } cases[] = {
      {false, false, 65528}, {false, false, 65535}, {false, false, 65536}, {true, false, 65537},
      {false, false, 65544}, {false, true, 8191},   {false, true, 8192},   {true, true, 8192},
      {true, true, 8193},    {false, true, 0},
  };
  const int fd = hostile::connect_to(port_);
  ASSERT_GE(fd, 0);
  hostile::MessageReader in(fd);
  uint32_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.doubles ? "doubles " : "octets ") << c.n << (c.big ? " big" : " little"));
    const Wire msg = keep_request(c.big, ++id, key_, c.doubles, c.n);
    ASSERT_EQ(hostile::send_within(fd, msg.data(), msg.size(), 10000), msg.size());
    const Wire reply = next_reply(in);
    expect_reply(reply, id, c.doubles, c.n);
    const size_t body = c.n * (c.doubles ? 8 : 1);
    EXPECT_EQ(reply.size(), 24 + 4 + (c.doubles && c.n ? 4 : 0) + body) << "nothing after the values";
  }
  ::close(fd);
  EXPECT_EQ(keeper_.take().size(), std::size(cases));
}

// A request of ORB_MAX_MESSAGE bytes is served; one octet more gets a
// MessageError and the connection closes.
TEST_F(LentSequences, AtTheMessageLimitAndOneOctetPast) {
  const uint32_t before = __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED);
  const uint32_t max = 1u << 20;
  __atomic_store_n(&WZ_sys_params.max_message, max, __ATOMIC_RELAXED);
  const CORBA::ULong fill = max - static_cast<CORBA::ULong>(keep_request(false, 1, key_, false, 0).size() - 12);
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "one octet past" : "at the limit");
    const int fd = hostile::connect_to(port_);
    ASSERT_GE(fd, 0);
    const Wire msg = keep_request(false, 7, key_, false, fill + (past ? 1 : 0));
    ASSERT_EQ(msg.size() - 12, max + (past ? 1 : 0));
    hostile::MessageReader in(fd);
    (void)hostile::send_within(fd, msg.data(), msg.size(), 10000);
    const Wire reply = next_reply(in);
    if (past) {
      ASSERT_EQ(reply.size(), 12u);
      EXPECT_EQ(reply[7], kMessageError);
      EXPECT_TRUE(in.next(10000).empty() && in.closed());
    } else {
      expect_reply(reply, 7, false, fill);
    }
    ::close(fd);
  }
  __atomic_store_n(&WZ_sys_params.max_message, before, __ATOMIC_RELAXED);
  const std::vector<Seen> seen = keeper_.take();
  ASSERT_EQ(seen.size(), 1u) << "only the request at the limit reached the servant";
  expect_kept(seen[0], 7, false, fill);
}

// Large replies that wait for the client to read, with small ones between
// them, come out whole, each answering its own request (requests of one
// connection may run at once, so their replies may come in any order).
TEST_F(LentSequences, WaitingLargeRepliesComeOutWholeAndInOrder) {
  struct Call {
    uint32_t id;
    bool doubles;
    CORBA::ULong n;
  } calls[] = {{21, false, 4u << 20}, {22, true, 10}, {23, true, 500000}, {24, false, 3}};
  const int fd = hostile::connect_to(port_);
  ASSERT_GE(fd, 0);
  Wire all;
  for (const Call& c : calls) {
    const Wire m = keep_request(false, c.id, key_, c.doubles, c.n);
    all.insert(all.end(), m.begin(), m.end());
  }
  // Written by a thread of its own while nothing is read: the server stops
  // reading once its replies wait.
  size_t written = 0;
  std::thread writer([&] { written = hostile::send_within(fd, all.data(), all.size(), 20000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hostile::MessageReader in(fd);
  std::map<uint32_t, Wire> replies;
  for (size_t i = 0; i < std::size(calls); ++i) {
    Wire m = next_reply(in);
    ASSERT_GE(m.size(), 16u);
    replies[Reader{m, 12}.number(4)] = std::move(m);
  }
  for (const Call& c : calls) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(replies.count(c.id), 1u);
    expect_reply(replies[c.id], c.id, c.doubles, c.n);
  }
  writer.join();
  EXPECT_EQ(written, all.size());
  ::close(fd);
  // What the servant kept, in whatever order the requests ran.
  const std::vector<Seen> seen = keeper_.take();
  ASSERT_EQ(seen.size(), std::size(calls));
  for (const Call& c : calls) {
    SCOPED_TRACE(c.id);
    size_t matching = 0;
    for (const Seen& s : seen)
      if ((c.doubles ? s.doubles.length() : s.bytes.length()) == c.n && (s.doubles.length() > 0) == c.doubles) {
        expect_kept(s, c.id, c.doubles, c.n);
        ++matching;
      }
    EXPECT_EQ(matching, 1u);
  }
}

}  // namespace
