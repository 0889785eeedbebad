// Marshalling functions of the binding, both ways, in both byte orders, and
// their refusal of short or lying input.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "binding_support.h"
#include "orbcpp.h"
#include "orbcpp_control.h"

using binding_test::make_core_ref;
using binding_test::ref_count;
using binding_test::release_core_ref;

namespace {

// Compares by equivalence, not by address, so two separate records can count as the same object.
// Nothing looks at env afterwards; only the returned value decides.
bool same_object(void* a, void* b) {
  CORBA_Environment env{};
  return CORBA_object_is_equivalent(a, b, &env) != 0;
}

// The reference from make_core_ref goes straight into the policy through set_ref, so it is not
// released here. The caller owns the new policy; the tests store it in a PolicyList element and do
// not release it themselves.
CORBA_Policy_impl* make_policy(CORBA::ULong type, const std::string& data) {
  auto* p = new CORBA_Policy_impl(type);
  p->set_ref(make_core_ref(data, "IDL:omg.org/PortableServer/ThreadPolicy:1.0",
                           "IDL:omg.org/PortableServer/ThreadPolicy:1.0"));
  return p;
}

// One value written by encode, read back by decode_and_check, which tells
// whether the decoded value matches.
struct RoundTrip {
  const char* name;
  // Passes on the marshalling function's own result, which the test compares with exactly 1, not
  // merely with non-zero.
  std::function<unsigned char(CDR*)> encode;
  std::function<bool(CDR*)> decode_and_check;
};

// The cases capture nothing except the string case's text, and that by value. Each lambda makes
// its own objects, so the same case can run under either byte order.
std::vector<RoundTrip> round_trips() {
  std::vector<RoundTrip> cases;
  // The encoded length counts the terminating NUL: 1 for the empty string, 4 for "abc" and 301 for
  // the long one. 301 is 0x012D and needs two bytes, so a wrongly ordered length cannot pass
  // unnoticed.
  for (std::string text : {std::string(""), std::string("abc"), std::string(300, 'z')}) {
    cases.push_back({"string",
                     [text](CDR* c) {
                       // The same char** parameter serves encoding and decoding, hence the cast.
                       // The characters still belong to the captured string and must not be freed
                       // here.
                       char* s = const_cast<char*>(text.c_str());
                       return cdr_CORBA_string_cpp(c, &s);
                     },
                     [text](CDR* c) {
                       char* s = nullptr;
                       if (!cdr_CORBA_string_cpp(c, &s) || !s) return false;
                       bool ok = text == s;
                       // The decoder allocated these characters and the caller has to give them
                       // back with CORBA::string_free. The comparison is done first because s is
                       // dead after this call.
                       CORBA::string_free(s);
                       return ok;
                     }});
  }
  cases.push_back({"nil object",
                   [](CDR* c) {
                     CORBA::Object* nil = nullptr;
                     return WZ_cdr_object(c, nil);
                   },
                   [](CDR* c) {
                     // The junk non-null start value shows that decoding a nil really writes null;
                     // a decoder that left the variable alone would fail the check below.
                     CORBA::Object* out = reinterpret_cast<CORBA::Object*>(0x1);
                     return WZ_cdr_object(c, out) == 1 && out == nullptr;
                   }});
  cases.push_back({"object",
                   [](CDR* c) {
                     CORBA::Object_var obj = new CORBA::Object(make_core_ref("obj-data"));
                     // WZ_cdr_object takes the pointer by reference, so it gets a copy. obj keeps
                     // ownership, and comparing the two afterwards tells whether encoding touched
                     // the variable.
                     CORBA::Object* p = obj.in();
                     unsigned char ok = WZ_cdr_object(c, p);
                     return static_cast<unsigned char>(ok && p == obj.in());  // not changed
                   },
                   [](CDR* c) {
                     CORBA::Object* out = nullptr;
                     if (!WZ_cdr_object(c, out) || !out) return false;
                     CORBA::Object_var held = out;
                     // The encoded wrapper was released when encode returned, so the decoded
                     // reference is compared with a fresh one built from the same data. That one
                     // is not owned by any wrapper and needs its own release.
                     void* expect = make_core_ref("obj-data");
                     bool ok = out->get_ref() && same_object(out->get_ref(), expect) &&
                               binding_test::ref_data(out->get_ref()) == "obj-data";
                     release_core_ref(expect);
                     return ok;
                   }});
  cases.push_back({"nil interface def",
                   [](CDR* c) {
                     CORBA::InterfaceDef* nil = nullptr;
                     return cdr_CORBA_InterfaceDef(c, nil);
                   },
                   [](CDR* c) {
                     CORBA::InterfaceDef* out = nullptr;
                     return cdr_CORBA_InterfaceDef(c, out) == 1 && out == nullptr;
                   }});
  cases.push_back({"interface def",
                   [](CDR* c) {
                     CORBA::InterfaceDef_var def = new CORBA::InterfaceDef;
                     def->set_ref(make_core_ref("def", "IDL:omg.org/CORBA/InterfaceDef:1.0", "ir"));
                     CORBA::InterfaceDef* p = def.in();
                     return cdr_CORBA_InterfaceDef(c, p);
                   },
                   [](CDR* c) {
                     CORBA::InterfaceDef* out = nullptr;
                     if (!cdr_CORBA_InterfaceDef(c, out) || !out) return false;
                     CORBA::InterfaceDef_var held = out;
                     return binding_test::ref_data(out->get_ref()) == "def";
                   }});
  cases.push_back({"empty policy list",
                   [](CDR* c) {
                     CORBA::PolicyList list;
                     return cdr_CORBA_PolicyList(c, &list);
                   },
                   [](CDR* c) {
                     CORBA::PolicyList list(3);
                     // The list starts with one element so that a decoded count of zero has to
                     // shrink it. An untouched list would still report 1.
                     list.length(1);
                     return cdr_CORBA_PolicyList(c, &list) == 1 && list.length() == 0;
                   }});
  cases.push_back({"policy list with a nil element",
                   [](CDR* c) {
                     CORBA::PolicyList list(3);
                     // Setting the length to 3 and filling only places 0 and 2 leaves place 1 nil.
                     // The nil must travel between two real references without shifting the one
                     // after it.
                     list.length(3);
                     list[0] = make_policy(16, "p0");
                     list[2] = make_policy(17, "p2");
                     return cdr_CORBA_PolicyList(c, &list);
                   },
                   [](CDR* c) {
                     CORBA::PolicyList list;
                     if (!cdr_CORBA_PolicyList(c, &list) || list.length() != 3) return false;
                     // The encoder was given CORBA_Policy_impl objects, but the decoder has only a
                     // reference to work from. The cast checks which class it builds around that
                     // reference.
                     return dynamic_cast<_st_CORBA_Policy*>(list[0].in()) != nullptr &&
                            binding_test::ref_data(list[0]->get_ref()) == "p0" &&
                            CORBA::is_nil(list[1]) &&
                            binding_test::ref_data(list[2]->get_ref()) == "p2";
                   }});
  return cases;
}

class CdrRoundTripTest : public ::testing::TestWithParam<unsigned char> {};

// Each case writes to a CDR of its own and is read back from the same one. The byte order is fixed
// when the CDR is created, so a function that swaps in one direction only gives a wrong value in
// the swapped run.
TEST_P(CdrRoundTripTest, EveryValueComesBackAsItWent) {
  const unsigned char byte_swap = GetParam();
  for (const RoundTrip& rt : round_trips()) {
    CDR* cdr = WZ_cdr_create_encoder(byte_swap);
    // An octet first, so that every value must align itself.
    unsigned char lead = 0x7;
    ASSERT_TRUE(WZ_cdr_octet(cdr, &lead));
    EXPECT_EQ(rt.encode(cdr), 1) << rt.name;
    WZ_cdr_rewind_for_decode(cdr);
    // Reading the octet again puts the decoder at offset 1, where the encoder stood. A four-byte
    // length then starts at offset 4 in both directions, after three bytes of padding.
    ASSERT_TRUE(WZ_cdr_octet(cdr, &lead));
    EXPECT_TRUE(rt.decode_and_check(cdr)) << rt.name;
    EXPECT_EQ(cdr->avail, 0u) << rt.name << ": the decoder read all the encoder wrote";
    WZ_cdr_destroy(cdr);
  }
}

// The parameter goes unchanged to WZ_cdr_create_encoder: 0 keeps the machine's byte order and 1
// swaps it.
INSTANTIATE_TEST_SUITE_P(ByteOrders, CdrRoundTripTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<unsigned char>& info) {
                           return std::string(info.param ? "swapped" : "native");
                         });

// Raw little-endian input for the decoders.
std::vector<unsigned char> ulong_le(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// Puts no padding between the parts. The cases stay aligned because each part that has another
// behind it is a four-byte ulong.
std::vector<unsigned char> concat(std::vector<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct BadInput {
  const char* name;
  std::vector<unsigned char> bytes;
  std::function<unsigned char(CDR*)> decode;
};

TEST(CdrDecodeRefusal, ShortOrLyingInputFails) {
  auto decode_string = [](CDR* c) {
    char* s = nullptr;
    unsigned char ok = cdr_CORBA_string_cpp(c, &s);
    EXPECT_EQ(s, nullptr) << "a failed decode leaves the variable alone";
    return ok;
  };
  // Checks the result only, because a list may be partly filled when decoding fails. What it then
  // holds is the subject of AFailedPolicyElementLeavesTheEarlierOnes.
  auto decode_list = [](CDR* c) {
    CORBA::PolicyList list;
    return cdr_CORBA_PolicyList(c, &list);
  };
  auto decode_object = [](CDR* c) {
    CORBA::Object* obj = nullptr;
    unsigned char ok = WZ_cdr_object(c, obj);
    EXPECT_EQ(obj, nullptr);
    return ok;
  };
  // Each input breaks one promise. A length of 10 has only 3 bytes behind it; a length of 3 fits
  // "abc" but its last byte is not NUL; 0xFFFFFFFF would wrap if added to a 32-bit position; a
  // count of 0x10000000 has 8 bytes to draw on, while each element needs at least a four-byte
  // length. The cut short inputs end inside a length or inside the id text.
  const BadInput cases[] = {
      {"string length past the data", concat({ulong_le(10), {'a', 'b', 0}}), decode_string},
      {"string without its NUL", concat({ulong_le(3), {'a', 'b', 'c'}}), decode_string},
      {"string length cut short", {3, 0}, decode_string},
      {"string length near 4 GiB", concat({ulong_le(0xFFFFFFFF), {'x', 0}}), decode_string},
      {"policy count that cannot fit", concat({ulong_le(0x10000000), ulong_le(0), ulong_le(0)}),
       decode_list},
      {"policy count cut short", {1, 0, 0}, decode_list},
      {"policy element cut short", concat({ulong_le(1), ulong_le(20), {'I', 'D', 'L', ':', 'x', 'y', 'z', 'w'}}),
       decode_list},
      {"object cut short", {9, 0, 0, 0, 'I', 'D'}, decode_object},
      {"no data at all", {}, decode_object},
  };
  for (const BadInput& c : cases) {
    // For the last case the size is 0 and data() may be null, so the decoder has to go by the size
    // before it touches the pointer.
    CDR* cdr = WZ_cdr_create_decoder(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0);
    EXPECT_EQ(c.decode(cdr), 0) << c.name;
    WZ_cdr_destroy(cdr);
  }
}

TEST(CdrDecodeRefusal, AFailedPolicyElementLeavesTheEarlierOnes) {
  // Two announced, one good reference, then the second cut short.
  CDR* enc = WZ_cdr_create_encoder(0);
  CORBA::ULong two = 2;
  // The list is written by hand as a count followed by plain object references. This makes it
  // possible to announce two elements and supply only one.
  WZ_cdr_unsigned_long(enc, &two);
  void* ref = make_core_ref("first");
  WZ_cdr_object(enc, &ref);
  // Encoding does not use up the reference, so the test still owns its count and gives it back.
  release_core_ref(ref);
  uint32_t len = 0;
  const unsigned char* data = WZ_cdr_data(enc, &len);
  // The bytes are copied while enc still exists. The input then no longer depends on the encoder
  // and can be given its broken tail.
  std::vector<unsigned char> bytes(data, data + len);
  // A reference begins with a four-byte length, so three bytes cannot hold even that, whatever
  // padding comes first.
  bytes.insert(bytes.end(), {0, 0, 0});  // the second reference cut short
  WZ_cdr_destroy(enc);

  CDR* dec = WZ_cdr_create_decoder(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  CORBA::PolicyList list;
  EXPECT_EQ(cdr_CORBA_PolicyList(dec, &list), 0);
  WZ_cdr_destroy(dec);
  // The length comes from the count, not from the number of elements read. After a failure a
  // caller therefore finds nil in a place that was never filled and must check for it.
  EXPECT_EQ(list.length(), 2u) << "the length is the announced count";
  ASSERT_FALSE(CORBA::is_nil(list[0]));
  EXPECT_EQ(binding_test::ref_data(list[0]->get_ref()), "first");
  EXPECT_TRUE(CORBA::is_nil(list[1]));
}

TEST(CdrEncodeRefusal, ANullStringIsNotWritten) {
  CDR* cdr = WZ_cdr_create_encoder(0);
  char* null_string = nullptr;
  EXPECT_EQ(cdr_CORBA_string_cpp(cdr, &null_string), 0);
  // Starting at 99 shows that WZ_cdr_data really set the variable; a start value of 0 would let
  // the check pass by itself.
  uint32_t len = 99;
  WZ_cdr_data(cdr, &len);
  EXPECT_EQ(len, 0u);
  WZ_cdr_destroy(cdr);
}

TEST(CdrActions, FreeReleasesWhatADecodeMadeAndOtherActionsDoNothing) {
  CDR* cdr = WZ_cdr_create_encoder(0);
  void* ref = make_core_ref("freed");
  CORBA::Object* obj = new CORBA::Object(ref);
  CORBA_Environment env{};
  // A second count on the same record, held apart from obj. It lets the test read the count after
  // obj is gone: 2 while both hold it, 1 after the free.
  void* keep = CORBA_object_duplicate(ref, &env);
  char* text = CORBA::string_dup("text");
  CORBA::PolicyList list(2);
  list.length(2);
  list[0] = make_policy(16, "x");

  cdr->action = 5;  // neither encode, decode nor free
  EXPECT_EQ(cdr_CORBA_string_cpp(cdr, &text), 0);
  EXPECT_EQ(WZ_cdr_object(cdr, obj), 0);
  EXPECT_EQ(cdr_CORBA_PolicyList(cdr, &list), 0);
  CORBA::InterfaceDef* def = nullptr;
  EXPECT_EQ(cdr_CORBA_InterfaceDef(cdr, def), 0);
  EXPECT_STREQ(text, "text");
  EXPECT_EQ(list.length(), 2u);
  EXPECT_EQ(ref_count(keep), 2u);

  // Freeing must also reset the caller's variables to null or to length zero. That is why text,
  // obj and list need no release at the end of the test.
  cdr->action = CDR_FREE;
  EXPECT_EQ(cdr_CORBA_string_cpp(cdr, &text), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(WZ_cdr_object(cdr, obj), 1);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(ref_count(keep), 1u);
  EXPECT_EQ(cdr_CORBA_PolicyList(cdr, &list), 1);
  EXPECT_EQ(list.length(), 0u);
  release_core_ref(keep);
  WZ_cdr_destroy(cdr);
}

TEST(CdrDecodeRefusal, NoMemoryForTheWrapperGivesTheReferenceBack) {
  void* ref = make_core_ref("kept");
  CDR* cdr = WZ_cdr_create_encoder(0);
  WZ_cdr_object(cdr, &ref);
  WZ_cdr_rewind_for_decode(cdr);
  CORBA::Object* obj = nullptr;
  // The starting count is noted, not assumed, and the same number must come back after the
  // failure.
  uint32_t before = ref_count(ref);
  // The failure is set up only now, after the encoder and its data exist. It thus strikes the
  // wrapper made during decoding, and it is lifted again straight after the call.
  ORBCPP_fail_allocations(0, 1);
  EXPECT_EQ(WZ_cdr_object(cdr, obj), 0);
  ORBCPP_fail_allocations(0, 0);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(ref_count(ref), before) << "the decoded reference was given back";
  WZ_cdr_destroy(cdr);
  release_core_ref(ref);
}

}  // namespace
