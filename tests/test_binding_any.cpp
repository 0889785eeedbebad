// CORBA::Any: insertion and extraction of every basic kind, strings bound
// and unbound, references, TypeCodes and nested anys, who owns what,
// relabelling, the CDR of anys of a type this process never compiled, and
// the refusal of values that do not fit their TypeCode.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orbcpp.h"
#include "any_round_trip.h"
#include "raw_cdr.h"

using anytest::round_trip;
using raw_cdr::Raw;

namespace {

// Gives each test an ORB, which the tests use to build TypeCodes and object references. The _var
// drops its reference when the fixture is destroyed.
class Anys : public ::testing::Test {
 protected:
  void SetUp() override {
    // ORB_init takes the count by reference, so it needs a variable. With a count of 0 there are
    // no arguments to read, and the argument vector may be null.
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr, "");
  }

  CORBA::ORB_var orb_;
};

// Every basic kind goes in, comes out as itself and as nothing else.
TEST_F(Anys, BasicValuesComeOutOnlyAsTheirOwnType) {
  // One row per kind. extract_same folds the type match and the value check into one bool, so the
  // same function serves the positive check on its own row and the cross-check against the others.
  struct Case {
    const char* what;
    std::function<void(CORBA::Any&)> insert;
    CORBA::TCKind kind;
    std::function<bool(const CORBA::Any&)> extract_same;  // and check the value
  };
  // The unsigned values lie above the signed range of their width, and the long long needs more
  // than 32 bits, so a lost sign or a truncation shows. 1.5 and -2.25 are exact in binary, which
  // makes == valid. Boolean, octet, char and wchar go through the from_ and to_ wrappers because
  // overloading on the C++ type may not tell them apart.
  std::vector<Case> cases = {
      {"short", [](CORBA::Any& a) { a <<= CORBA::Short(-7); }, CORBA::tk_short,
       [](const CORBA::Any& a) { CORBA::Short v = 0; return (a >>= v) && v == -7; }},
      {"ushort", [](CORBA::Any& a) { a <<= CORBA::UShort(65535); }, CORBA::tk_ushort,
       [](const CORBA::Any& a) { CORBA::UShort v = 0; return (a >>= v) && v == 65535; }},
      {"long", [](CORBA::Any& a) { a <<= CORBA::Long(-100000); }, CORBA::tk_long,
       [](const CORBA::Any& a) { CORBA::Long v = 0; return (a >>= v) && v == -100000; }},
      {"ulong", [](CORBA::Any& a) { a <<= CORBA::ULong(4000000000u); }, CORBA::tk_ulong,
       [](const CORBA::Any& a) { CORBA::ULong v = 0; return (a >>= v) && v == 4000000000u; }},
      {"longlong", [](CORBA::Any& a) { a <<= CORBA::LongLong(-(1LL << 40)); }, CORBA::tk_longlong,
       [](const CORBA::Any& a) { CORBA::LongLong v = 0; return (a >>= v) && v == -(1LL << 40); }},
      {"ulonglong", [](CORBA::Any& a) { a <<= CORBA::ULongLong(1ULL << 63); }, CORBA::tk_ulonglong,
       [](const CORBA::Any& a) { CORBA::ULongLong v = 0; return (a >>= v) && v == 1ULL << 63; }},
      {"float", [](CORBA::Any& a) { a <<= CORBA::Float(1.5f); }, CORBA::tk_float,
       [](const CORBA::Any& a) { CORBA::Float v = 0; return (a >>= v) && v == 1.5f; }},
      {"double", [](CORBA::Any& a) { a <<= CORBA::Double(-2.25); }, CORBA::tk_double,
       [](const CORBA::Any& a) { CORBA::Double v = 0; return (a >>= v) && v == -2.25; }},
      {"boolean", [](CORBA::Any& a) { a <<= CORBA::Any::from_boolean(1); }, CORBA::tk_boolean,
       [](const CORBA::Any& a) { CORBA::Boolean v = 0; return (a >>= CORBA::Any::to_boolean(v)) && v == 1; }},
      {"octet", [](CORBA::Any& a) { a <<= CORBA::Any::from_octet(0xAB); }, CORBA::tk_octet,
       [](const CORBA::Any& a) { CORBA::Octet v = 0; return (a >>= CORBA::Any::to_octet(v)) && v == 0xAB; }},
      {"char", [](CORBA::Any& a) { a <<= CORBA::Any::from_char('q'); }, CORBA::tk_char,
       [](const CORBA::Any& a) { CORBA::Char v = 0; return (a >>= CORBA::Any::to_char(v)) && v == 'q'; }},
      {"wchar", [](CORBA::Any& a) { a <<= CORBA::Any::from_wchar(CORBA::WChar(0x263A)); }, CORBA::tk_wchar,
       [](const CORBA::Any& a) {
         // The two bytes of 0x263A differ, so a swapped byte order would give 0x3A26 and fail the
         // comparison.
         CORBA::WChar v = 0;
         return (a >>= CORBA::Any::to_wchar(v)) && v == CORBA::WChar(0x263A);
       }},
      {"string", [](CORBA::Any& a) { a <<= "hello"; }, CORBA::tk_string,
       [](const CORBA::Any& a) { const char* v = nullptr; return (a >>= v) && std::strcmp(v, "hello") == 0; }},
      {"wstring", [](CORBA::Any& a) { a <<= static_cast<const CORBA::WChar*>(L"w\u00e9\U0001F600"); },
       CORBA::tk_wstring,
       [](const CORBA::Any& a) {
         // Extraction lends a pointer into the Any, so nothing is freed here. The last character
         // is compared as one whole code point, although UTF-16 carries it as a surrogate pair,
         // and v[3] checks the terminator.
         const CORBA::WChar* v = nullptr;
         return (a >>= v) && v[0] == L'w' && v[1] == CORBA::WChar(0xe9) && v[2] == CORBA::WChar(0x1F600) &&
                v[3] == 0;
       }},
  };
  for (const auto& inserted : cases) {
    CORBA::Any a;
    inserted.insert(a);
    CORBA::TypeCode_var tc = a.type();
    EXPECT_EQ(tc->kind(), inserted.kind) << inserted.what;
    // The value must survive the trip in both byte orders. The _var deletes the returned Any at
    // the end of each pass.
    for (bool big : {false, true}) {
      CORBA::Any_var back = round_trip(a, big, 3);
      EXPECT_TRUE(inserted.extract_same(back.in())) << inserted.what;
    }
    // Runs on the original Any, not on a travelled copy. With 14 kinds, each row faces the 13
    // other extractors.
    for (const auto& other : cases) {
      if (other.kind != inserted.kind)
        EXPECT_FALSE(other.extract_same(a)) << other.what << " from " << inserted.what;
    }
    // Has to come after the loop: it shows that the refused extractions did not disturb the stored
    // value.
    EXPECT_TRUE(inserted.extract_same(a)) << inserted.what << " after the failed extractions";
  }
}

TEST_F(Anys, FailedExtractionLeavesTheTargetAlone) {
  CORBA::Any a;
  a <<= CORBA::Long(5);
  // The targets start with values that are neither 5 nor zero or null, so a write by a failed
  // extraction would be noticed, even one that merely clears the target.
  CORBA::Short s = 99;
  const char* text = "kept";
  CORBA::TypeCode_ptr tc = CORBA::_tc_void;
  EXPECT_FALSE(a >>= s);
  EXPECT_FALSE(a >>= text);
  EXPECT_FALSE(a >>= tc);
  EXPECT_EQ(s, 99);
  EXPECT_STREQ(text, "kept");
  EXPECT_EQ(tc, CORBA::_tc_void);
  // An Any that was never filled still has a TypeCode, of kind tk_null, and refuses extraction
  // like one of a wrong type.
  CORBA::Any empty;
  CORBA::Long l = 3;
  EXPECT_FALSE(empty >>= l);
  EXPECT_EQ(l, 3);
  CORBA::TypeCode_var none = empty.type();
  EXPECT_EQ(none->kind(), CORBA::tk_null);
}

TEST_F(Anys, BoundedStringsNeedTheirBound) {
  CORBA::Any a;
  // The bound belongs to the type: string<5> comes out neither as an unbounded string nor as
  // string<4>, though "abc" would fit both.
  a <<= CORBA::Any::from_string("abc", 5);
  CORBA::TypeCode_var tc = a.type();
  EXPECT_EQ(tc->length(), 5u);
  const char* s = nullptr;
  EXPECT_FALSE(a >>= s);
  EXPECT_FALSE(a >>= CORBA::Any::to_string(s, 4));
  ASSERT_TRUE(a >>= CORBA::Any::to_string(s, 5));
  EXPECT_STREQ(s, "abc");
  EXPECT_THROW(a <<= CORBA::Any::from_string("too long", 3), CORBA::BAD_PARAM);
  // A wchar is one UTF-16 unit.
  EXPECT_THROW(a <<= CORBA::Any::from_wchar(CORBA::WChar(0x1F600)), CORBA::MARSHAL);
  // The refused insertion left the value as it was.
  EXPECT_TRUE(a >>= CORBA::Any::to_string(s, 5));
  // This replaces the string in the Any, so s, which pointed into it, must not be read again until
  // the extraction near the end sets it anew.
  a <<= CORBA::Any::from_wstring(static_cast<const CORBA::WChar*>(L"xy"), 2);
  const CORBA::WChar* w = nullptr;
  EXPECT_FALSE(a >>= w);
  EXPECT_TRUE(a >>= CORBA::Any::to_wstring(w, 2));
  // A character past U+FFFF counts once against the bound, also after a
  // journey as a surrogate pair.
  a <<= CORBA::Any::from_wstring(static_cast<const CORBA::WChar*>(L"\U0001F600x"), 2);
  // The text is 2 characters but 3 UTF-16 units, so counting units would break the bound of 2.
  // After the next extraction w points into travelled, which has to outlive its use.
  CORBA::Any_var travelled = round_trip(a, true);
  ASSERT_TRUE(travelled.in() >>= CORBA::Any::to_wstring(w, 2));
  EXPECT_EQ(std::wstring(w), L"\U0001F600x");
  // A wide string that UTF-16 cannot carry is refused; the value stays.
  EXPECT_THROW(a <<= static_cast<const CORBA::WChar*>(L"a\xD800"), CORBA::MARSHAL);
  EXPECT_TRUE(a >>= CORBA::Any::to_wstring(w, 2));
  // Adopting insertion takes the string over.
  char* owned = CORBA::string_dup("mine");
  // A bound of 0 means unbounded, and the last argument of 1 hands over the buffer, so owned must
  // not be freed here. Being unbounded, the string comes out through a plain const char* below.
  a <<= CORBA::Any::from_string(owned, 0, 1);
  EXPECT_TRUE(a >>= s);
  EXPECT_STREQ(s, "mine");
}

TEST_F(Anys, TypeCodesAnysAndReferencesInsideAnys) {
  CORBA::StructMemberSeq members;
  members.length(1);
  members[0].name = "x";
  // The member releases its TypeCode when the sequence goes away, so it needs a reference of its
  // own to the shared constant.
  members[0].type = CORBA::TypeCode::_duplicate(CORBA::_tc_double);
  CORBA::TypeCode_var s = orb_->create_struct_tc("IDL:T/S:1.0", "S", members);

  // Here the TypeCode is the value carried, not the label of one: holder is an Any of kind
  // tk_TypeCode.
  CORBA::Any holder;
  holder <<= s.in();
  CORBA::Any inner;
  inner <<= CORBA::ULong(77);
  CORBA::Any outer;
  outer <<= inner;
  CORBA::Object_var obj = orb_->string_to_object("corbaloc::127.0.0.1:9/thing");
  CORBA::Any ref;
  ref <<= obj.in();
  CORBA::Any nil;
  nil <<= CORBA::Object::_nil();

  for (bool big : {false, true}) {
    CORBA::Any_var h = round_trip(holder, big, 1);
    // Borrowed from h, hence no release, and not to be used after h is gone at the end of the
    // pass.
    CORBA::TypeCode_ptr got = nullptr;
    ASSERT_TRUE(h.in() >>= got);
    EXPECT_TRUE(got->equal(s));
    CORBA::TypeCode_ptr again = nullptr;
    ASSERT_TRUE(h.in() >>= again);
    EXPECT_EQ(got, again);  // owned by the Any: the same one each time

    CORBA::Any_var o = round_trip(outer, big, 5);
    // The nested Any also stays the property of the one around it. Reading the 77 takes two
    // extractions, first the inner Any, then its ULong.
    const CORBA::Any* nested = nullptr;
    ASSERT_TRUE(o.in() >>= nested);
    CORBA::ULong u = 0;
    EXPECT_TRUE(*nested >>= u);
    EXPECT_EQ(u, 77u);

    CORBA::Any_var r = round_trip(ref, big, 2);
    // Unlike the TypeCode and the nested Any, to_object gives the caller a reference of its own,
    // which is why back is released.
    CORBA::Object_ptr back = nullptr;
    ASSERT_TRUE(r.in() >>= CORBA::Any::to_object(back));
    EXPECT_TRUE(back->_is_equivalent(obj.in()));
    CORBA::release(back);
    CORBA::Any_var n = round_trip(nil, big);
    // Starts out non-nil, so the nil seen afterwards must have been written by the extraction. No
    // reference was taken for this starting value, so none is released.
    CORBA::Object_ptr none = obj.in();
    ASSERT_TRUE(n.in() >>= CORBA::Any::to_object(none));
    EXPECT_TRUE(CORBA::is_nil(none));
  }
}

TEST_F(Anys, AdoptingInsertionAndCopies) {
  // Must come from the heap: inserting by pointer passes ownership to the Any, which deletes it.
  // Getting the same address back shows that no copy was made.
  auto* inner = new CORBA::Any;
  *inner <<= CORBA::Short(4);
  CORBA::Any a;
  a <<= inner;  // adopted: extraction gives it back
  const CORBA::Any* got = nullptr;
  ASSERT_TRUE(a >>= got);
  EXPECT_EQ(got, inner);
  CORBA::TypeCode_ptr tc = orb_->create_string_tc(3);
  // Inserting by address takes over the caller's reference and sets the variable to nil. It also
  // replaces the adopted Any, so inner and got are dangling from here on.
  a <<= &tc;
  EXPECT_EQ(tc, nullptr);
  CORBA::Object_ptr obj = orb_->string_to_object("corbaloc::127.0.0.1:9/adopted");
  CORBA::Any b;
  b <<= &obj;
  EXPECT_EQ(obj, nullptr);
  CORBA::Any copy(b);
  b <<= CORBA::Long(1);  // the copy keeps its own value
  CORBA::Object_ptr back = nullptr;
  ASSERT_TRUE(copy >>= CORBA::Any::to_object(back));
  EXPECT_FALSE(CORBA::is_nil(back));
  CORBA::release(back);
  // Assignment drops the object reference that copy held and takes over b's long, type and value
  // together.
  copy = b;
  CORBA::Long l = 0;
  EXPECT_TRUE(copy >>= l);
}

TEST_F(Anys, RelabelOnlyWithAnEquivalentType) {
  CORBA::Any a;
  a <<= CORBA::Long(9);
  // An alias differs from long in kind but is equivalent to it. Relabelling therefore changes what
  // type() reports and leaves the 9 extractable, while short, which is not equivalent, is refused.
  CORBA::TypeCode_var alias = orb_->create_alias_tc("IDL:T/Count:1.0", "Count", CORBA::_tc_long);
  a.type(alias);
  CORBA::TypeCode_var tc = a.type();
  EXPECT_EQ(tc->kind(), CORBA::tk_alias);
  CORBA::Long l = 0;
  EXPECT_TRUE(a >>= l);  // an alias of long is a long
  EXPECT_EQ(l, 9);
  EXPECT_THROW(a.type(CORBA::_tc_short), CORBA::BAD_TYPECODE);
}

// struct "IDL:T/Unknown:1.0" { string name; sequence<double> values; octet flag; }
// by hand, value included: a type this process has no code for.
void write_unknown(Raw& r) {
  using namespace CORBA;
  // begin and end bracket the encapsulation that holds a struct's parameters: repository id, name,
  // member count, then a name and TypeCode per member.
  r.ulong(tk_struct).begin().str("IDL:T/Unknown:1.0").str("Unknown").ulong(3);
  // A string TypeCode has just its bound as parameter, 0 for unbounded, and so takes no
  // encapsulation. The sequence below does need one, for its element type and bound.
  r.str("name").ulong(tk_string).ulong(0);
  r.str("values").ulong(tk_sequence).begin().ulong(tk_double).ulong(0).end();
  r.str("flag").ulong(tk_octet);
  r.end();
  // The value starts here, after the TypeCode: the name, then the sequence's element count of 2.
  // The doubles follow as 64-bit patterns so that they take the stream's byte order.
  r.str("seven").ulong(2);
  r.ulonglong(0x3ff8000000000000ull).ulonglong(0xc004000000000000ull);  // 1.5, -2.5
  r.octet(1);
}

TEST_F(Anys, AValueOfAnUnknownTypeTravelsOnUnchanged) {
  for (bool big : {false, true}) {
    Raw r(big);
    write_unknown(r);
    CDR* in = r.decoder();
    CORBA::Any a;
    ASSERT_TRUE(WZ_cdr_any(in, &a));
    // Nothing may be left over: the length of the value can be found only by walking its TypeCode,
    // so leftover bytes would mean a misread member.
    EXPECT_EQ(in->avail, 0u);
    WZ_cdr_destroy(in);
    CORBA::TypeCode_var tc = a.type();
    EXPECT_STREQ(tc->id(), "IDL:T/Unknown:1.0");
    // Sent on in the other order and at another alignment, it arrives the
    // same: written again in the first order, the bytes are the sender's.
    CORBA::Any_var there = round_trip(a, !big, 4);
    CORBA::Any_var back = round_trip(there.in(), big);
    // Encodes in the sender's byte order, without which the byte comparison below could not hold.
    // The bytes are copied and compared before the encoder is destroyed.
    CDR* out = WZ_cdr_create_encoder(big ? 1 : 0);
    ASSERT_TRUE(WZ_cdr_any(out, back.ptr()));
    uint32_t len = 0;
    const unsigned char* data = WZ_cdr_data(out, &len);
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), r.bytes());
    WZ_cdr_destroy(out);
  }
}

// One any whose value does not fit its TypeCode (the TypeCode is fine).
struct BadValue {
  const char* what;
  // Writes the TypeCode first, then the value that breaks it, in the byte order the Raw was made
  // with.
  std::function<void(Raw&)> write;
};

std::vector<BadValue> bad_values() {
  using namespace CORBA;
  // String lengths count the NUL, so 2 followed by 'a' and 'b' lacks it. Wide characters are
  // written as octets, high byte first in either stream order. The 2^31 doubles would take 2^34
  // bytes, which wraps to 0 in 32 bits, so a size check done in that width would let them through.
  // An enum with one member has 0 as its sole valid value.
  return {
      {"a long cut short", [](Raw& r) { r.ulong(tk_long).octet(1).octet(2); }},
      {"a boolean of 2", [](Raw& r) { r.ulong(tk_boolean).octet(2); }},
      {"a string without its NUL", [](Raw& r) { r.ulong(tk_string).ulong(0).ulong(2).octet('a').octet('b'); }},
      {"a string of length 0", [](Raw& r) { r.ulong(tk_string).ulong(0).ulong(0); }},
      {"a string past its bound", [](Raw& r) { r.ulong(tk_string).ulong(2).str("abc"); }},
      {"a wstring with a surrogate alone",
       [](Raw& r) { r.ulong(tk_wstring).ulong(0).ulong(2).octet(0xD8).octet(0x00); }},
      {"a wstring of an odd length", [](Raw& r) { r.ulong(tk_wstring).ulong(0).ulong(3).octet(0).octet(0).octet(0); }},
      {"a wstring past its bound in characters",  // a surrogate pair and 'a': 2 > 1
       [](Raw& r) { r.ulong(tk_wstring).ulong(1).ulong(6).octet(0xD8).octet(0x3D).octet(0xDE).octet(0).octet(0).octet('a'); }},
      {"a sequence of 2^31 doubles",
       [](Raw& r) { r.ulong(tk_sequence).begin().ulong(tk_double).ulong(0).end().ulong(0x80000000u); }},
      {"a sequence past its bound",
       [](Raw& r) { r.ulong(tk_sequence).begin().ulong(tk_octet).ulong(1).end().ulong(2).octet(0).octet(0); }},
      {"an enum value past its members",
       [](Raw& r) { r.ulong(tk_enum).begin().str("IDL:E:1.0").str("E").ulong(1).str("a").end().ulong(1); }},
      {"an array longer than the data",
       [](Raw& r) { r.ulong(tk_array).begin().ulong(tk_octet).ulong(100000).end().octet(1); }},
      {"a union discriminator past its enum",
       [](Raw& r) {
         r.ulong(tk_union).begin().str("IDL:U:1.0").str("U");
         r.ulong(tk_enum).begin().str("IDL:E:1.0").str("E").ulong(1).str("a").end();
         // Default index -1 says that there is no default member; then comes one member, with
         // label 0.
         r.ulong(static_cast<uint32_t>(-1)).ulong(1).ulong(0).str("m").ulong(tk_long).end();
         // Discriminator 3 lies outside the one-member enum. The long after it is present, so the
         // refusal cannot come from running out of data.
         r.ulong(3).ulong(0);
       }},
      {"anys nested 300 deep",
       [](Raw& r) {
         // The value of an any begins with a TypeCode again, so this is well formed down to the
         // long 1 at the bottom. Depth is the sole ground for refusing it.
         for (int i = 0; i < 300; ++i) r.ulong(tk_any);
         r.ulong(tk_long).ulong(1);
       }},
      {"a recursive value nested 300 deep",
       [](Raw& r) {
         // struct N { sequence<N> kids; }: each level one kid.
         const size_t start = r.next4();
         // start has to be taken before this write, since the indirection below must point back at
         // the struct's own kind.
         r.ulong(tk_struct).begin().str("IDL:T/N:1.0").str("N").ulong(1);
         r.str("kids").ulong(tk_sequence).begin().indirection(start).ulong(0).end().end();
         // An N consists of nothing but the count of its kids, so 300 ones open 300 levels and the
         // final 0 closes the innermost.
         for (int i = 0; i < 300; ++i) r.ulong(1);
         r.ulong(0);
       }},
      {"a TypeCode inside that does not decode", [](Raw& r) { r.ulong(tk_TypeCode).ulong(0x99); }},
      {"a reference cut short", [](Raw& r) { r.ulong(tk_objref).begin().str("IDL:I:1.0").str("I").end().ulong(50); }},
  };
}

TEST_F(Anys, ValuesThatDoNotFitTheirTypeCodeAreRefused) {
  for (const auto& b : bad_values())
    for (bool big : {false, true}) {
      Raw r(big);
      b.write(r);
      CDR* in = r.decoder();
      CORBA::Any a;
      // A known value goes in first, so that a decode that fails halfway can be seen to have left
      // the Any untouched.
      a <<= CORBA::Long(12);
      EXPECT_FALSE(WZ_cdr_any(in, &a)) << b.what << (big ? " (big-endian)" : " (little-endian)");
      // The failure must also be recorded on the stream, not just returned, so that code looking
      // at the stream later sees it.
      EXPECT_TRUE(in->cdrerr) << b.what;
      WZ_cdr_destroy(in);
      // The Any keeps what it held.
      CORBA::Long l = 0;
      EXPECT_TRUE(a >>= l) << b.what;
      EXPECT_EQ(l, 12);
    }
}

}  // namespace
