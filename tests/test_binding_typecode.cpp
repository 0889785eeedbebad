// TypeCodes: introspection and its BadKind and Bounds, equal against
// equivalent, compact TypeCodes, recursive types made at run time, the CDR
// both ways in both byte orders with indirections, and the refusal of
// malformed encodings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbcpp.h"
#include "raw_cdr.h"

using raw_cdr::Raw;

namespace {

// Gives each test an ORB for the factory calls, builders for the types several tests share, and
// encode() and decode(), which take a TypeCode through the CDR and back. The make_ functions
// return a TypeCode that the caller owns; the tests put it in a TypeCode_var or release it.
class TypeCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // ORB_init takes argc by reference, so it needs a variable even when there are no arguments to
    // pass.
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr, "");
  }

  CORBA::TypeCode_ptr make_struct(const char* id, const char* name,
                                  std::vector<std::pair<const char*, CORBA::TypeCode_ptr>> members) {
    CORBA::StructMemberSeq seq;
    seq.length(static_cast<CORBA::ULong>(members.size()));
    for (CORBA::ULong i = 0; i < seq.length(); ++i) {
      seq[i].name = members[i].first;
      // The sequence releases its member types when it goes, so it gets a reference of its own and
      // the caller keeps the one passed in. A null type stays null, which lets a test hand one to
      // create_struct_tc.
      seq[i].type = CORBA::TypeCode::_duplicate(members[i].second);
    }
    return orb_->create_struct_tc(id, name, seq);
  }

  // union U switch (long) { case 1: long a; case 2: case 3: string b; default: double c; }
  CORBA::TypeCode_ptr make_union(const char* id = "IDL:T/U:1.0") {
    CORBA::UnionMemberSeq seq;
    // Three branches in IDL are four members here: a branch with two labels appears once for each
    // label, with the same name and type. So b stands at indexes 1 and 2, and the default at 3.
    seq.length(4);
    const CORBA::Long labels[] = {1, 2, 3};
    const char* names[] = {"a", "b", "b"};
    CORBA::TypeCode_ptr types[] = {CORBA::_tc_long, CORBA::_tc_string, CORBA::_tc_string};
    for (CORBA::ULong i = 0; i < 3; ++i) {
      seq[i].name = names[i];
      seq[i].label <<= labels[i];
      seq[i].type = CORBA::TypeCode::_duplicate(types[i]);
    }
    seq[3].name = "c";
    // A label holding the octet 0 marks the default member. from_octet is needed because Octet
    // shares its C++ type with other IDL types, so a plain insertion could not tell them apart.
    seq[3].label <<= CORBA::Any::from_octet(0);
    seq[3].type = CORBA::TypeCode::_duplicate(CORBA::_tc_double);
    return orb_->create_union_tc(id, "U", CORBA::_tc_long, seq);
  }

  CORBA::TypeCode_ptr make_enum() {
    // The members take indexes 0 to 2, so 3 is the first index out of range.
    CORBA::EnumMemberSeq seq;
    seq.length(3);
    seq[0] = "red";
    seq[1] = "green";
    seq[2] = "blue";
    return orb_->create_enum_tc("IDL:T/Color:1.0", "Color", seq);
  }

  // struct Node { long value; sequence<Node> kids; };
  CORBA::TypeCode_ptr make_node() {
    // Only a placeholder that carries the id. It lets the sequence be made before the struct
    // exists, and is resolved when make_struct creates the struct with the same id around it; a
    // different id there would leave it open.
    CORBA::TypeCode_var self = orb_->create_recursive_tc("IDL:T/Node:1.0");
    CORBA::TypeCode_var kids = orb_->create_sequence_tc(0, self);
    return make_struct("IDL:T/Node:1.0", "Node", {{"value", CORBA::_tc_long}, {"kids", kids}});
  }

  static std::vector<uint8_t> encode(CORBA::TypeCode_ptr tc, bool big) {
    CDR* c = WZ_cdr_create_encoder(big ? 1 : 0);
    // The same function serves both directions: an encoder reads the TypeCode through the pointer,
    // a decoder stores one there.
    EXPECT_TRUE(WZ_cdr_TypeCode(c, &tc));
    uint32_t len = 0;
    const unsigned char* data = WZ_cdr_data(c, &len);
    // The bytes are copied while the encoder still exists, since it is destroyed on the next line.
    std::vector<uint8_t> out(data, data + len);
    WZ_cdr_destroy(c);
    return out;
  }

  // The TypeCode the bytes decode to, nil when they do not.
  static CORBA::TypeCode_ptr decode(const std::vector<uint8_t>& bytes, bool big) {
    // The byte order has to be told to the decoder, as a TypeCode's leading kind carries no mark
    // of it; only encapsulations start with an octet that names theirs.
    CDR* c = WZ_cdr_create_decoder(bytes.data(), static_cast<uint32_t>(bytes.size()), big ? 1 : 0);
    CORBA::TypeCode_ptr tc = nullptr;
    const bool ok = WZ_cdr_TypeCode(c, &tc) != 0;
    // The return value and the stream's error flag have to agree. This is checked at every decode,
    // so the malformed encodings test it as well.
    EXPECT_EQ(ok, c->cdrerr == 0);
    WZ_cdr_destroy(c);
    return ok ? tc : nullptr;
  }

  CORBA::ORB_var orb_;
};

TEST_F(TypeCodes, ConstantsOfTheBasicTypes) {
  struct Case {
    CORBA::TypeCode_ptr tc;
    CORBA::TCKind kind;
  } cases[] = {
      {CORBA::_tc_null, CORBA::tk_null},       {CORBA::_tc_void, CORBA::tk_void},
      {CORBA::_tc_short, CORBA::tk_short},     {CORBA::_tc_long, CORBA::tk_long},
      {CORBA::_tc_ushort, CORBA::tk_ushort},   {CORBA::_tc_ulong, CORBA::tk_ulong},
      {CORBA::_tc_float, CORBA::tk_float},     {CORBA::_tc_double, CORBA::tk_double},
      {CORBA::_tc_boolean, CORBA::tk_boolean}, {CORBA::_tc_char, CORBA::tk_char},
      {CORBA::_tc_octet, CORBA::tk_octet},     {CORBA::_tc_any, CORBA::tk_any},
      {CORBA::_tc_TypeCode, CORBA::tk_TypeCode}, {CORBA::_tc_longlong, CORBA::tk_longlong},
      {CORBA::_tc_ulonglong, CORBA::tk_ulonglong}, {CORBA::_tc_wchar, CORBA::tk_wchar},
      {CORBA::_tc_string, CORBA::tk_string},   {CORBA::_tc_wstring, CORBA::tk_wstring},
      {CORBA::_tc_Object, CORBA::tk_objref},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tc->kind(), c.kind);
    // Constants outlive any number of releases.
    CORBA::release(CORBA::TypeCode::_duplicate(c.tc));
    // The release above gave back the duplicate; this one goes one further, without a reference of
    // the test's own. The kind is then read again to show that the constant is still there.
    CORBA::release(c.tc);
    EXPECT_EQ(c.tc->kind(), c.kind);
  }
  EXPECT_STREQ(CORBA::_tc_Object->id(), "IDL:omg.org/CORBA/Object:1.0");
  // A length of 0 means that the string is unbounded.
  EXPECT_EQ(CORBA::_tc_string->length(), 0u);
}

TEST_F(TypeCodes, IntrospectionOfEachKind) {
  CORBA::TypeCode_var s = make_struct("IDL:T/S:1.0", "S", {{"a", CORBA::_tc_long}, {"b", CORBA::_tc_string}});
  EXPECT_EQ(s->kind(), CORBA::tk_struct);
  EXPECT_STREQ(s->id(), "IDL:T/S:1.0");
  EXPECT_STREQ(s->name(), "S");
  ASSERT_EQ(s->member_count(), 2u);
  EXPECT_STREQ(s->member_name(1), "b");
  // member_type() returns a reference the caller owns, hence the var; the same holds for
  // content_type() and discriminator_type() below.
  CORBA::TypeCode_var b = s->member_type(1);
  EXPECT_EQ(b->kind(), CORBA::tk_string);

  CORBA::TypeCode_var u = make_union();
  EXPECT_EQ(u->member_count(), 4u);
  // Counted in members and not in branches: the union has three branches, but its default is the
  // fourth member.
  EXPECT_EQ(u->default_index(), 3);
  CORBA::TypeCode_var d = u->discriminator_type();
  EXPECT_EQ(d->kind(), CORBA::tk_long);
  // Index 2 is the second label of branch b. The labels 1, 2, 3 stand at indexes 0, 1, 2, so the
  // value read must be 3.
  CORBA::Any_var label = u->member_label(2);
  CORBA::Long l = 0;
  EXPECT_TRUE(label.in() >>= l);
  EXPECT_EQ(l, 3);
  CORBA::Any_var def = u->member_label(3);
  // Starts at 1 so that the 0 expected below can only have come from the label.
  CORBA::Octet o = 1;
  EXPECT_TRUE(def.in() >>= CORBA::Any::to_octet(o));
  EXPECT_EQ(o, 0);

  CORBA::TypeCode_var e = make_enum();
  EXPECT_EQ(e->member_count(), 3u);
  EXPECT_STREQ(e->member_name(2), "blue");

  CORBA::TypeCode_var seq = orb_->create_sequence_tc(7, s);
  EXPECT_EQ(seq->length(), 7u);
  CORBA::TypeCode_var content = seq->content_type();
  // Compares by content, so it does not matter whether content_type() hands back the same object
  // or another.
  EXPECT_TRUE(content->equal(s));
  CORBA::TypeCode_var arr = orb_->create_array_tc(4, CORBA::_tc_octet);
  EXPECT_EQ(arr->length(), 4u);
  CORBA::TypeCode_var alias = orb_->create_alias_tc("IDL:T/A:1.0", "A", seq);
  CORBA::TypeCode_var original = alias->content_type();
  EXPECT_TRUE(original->equal(seq));
  CORBA::TypeCode_var bounded = orb_->create_wstring_tc(9);
  EXPECT_EQ(bounded->length(), 9u);
  CORBA::TypeCode_var ref = orb_->create_interface_tc("IDL:T/I:1.0", "I");
  EXPECT_STREQ(ref->name(), "I");
}

TEST_F(TypeCodes, OperationsOutsideTheirKindRaiseBadKindAndIndexesBounds) {
  CORBA::TypeCode_var s = make_struct("IDL:T/S:1.0", "S", {{"a", CORBA::_tc_long}});
  CORBA::TypeCode_var u = make_union();
  CORBA::TypeCode_var e = make_enum();
  using Op = std::function<void(CORBA::TypeCode_ptr)>;
  // Each op makes one call and, where that returns something to own, releases or deletes it, so
  // nothing is left over if the expected exception does not come.
  struct Case {
    const char* what;
    CORBA::TypeCode_ptr tc;
    Op op;
  } bad_kind[] = {
      {"id of long", CORBA::_tc_long, [](CORBA::TypeCode_ptr t) { t->id(); }},
      {"member_count of string", CORBA::_tc_string, [](CORBA::TypeCode_ptr t) { t->member_count(); }},
      {"member_type of enum", e.in(), [](CORBA::TypeCode_ptr t) { CORBA::release(t->member_type(0)); }},
      {"member_label of struct", s.in(), [](CORBA::TypeCode_ptr t) { delete t->member_label(0); }},
      {"discriminator of struct", s.in(), [](CORBA::TypeCode_ptr t) { CORBA::release(t->discriminator_type()); }},
      {"default_index of enum", e.in(), [](CORBA::TypeCode_ptr t) { t->default_index(); }},
      {"length of struct", s.in(), [](CORBA::TypeCode_ptr t) { t->length(); }},
      {"content_type of union", u.in(), [](CORBA::TypeCode_ptr t) { CORBA::release(t->content_type()); }},
      {"fixed_digits of any", CORBA::_tc_any, [](CORBA::TypeCode_ptr t) { t->fixed_digits(); }},
  };
  // The calls that take an index use 0, which is in range for these types, so the kind alone can
  // be what is refused: an enum has members but no member types, a struct has members but no
  // labels.
  for (const auto& c : bad_kind) EXPECT_THROW(c.op(c.tc), CORBA::TypeCode::BadKind) << c.what;
  // Each index is the first one past the end: 1 for the struct with one member, 4 for the union
  // with four, 3 for the enum with three. The kinds are right, so the answer is Bounds and not
  // BadKind.
  Case bounds[] = {
      {"member_name", s.in(), [](CORBA::TypeCode_ptr t) { t->member_name(1); }},
      {"member_type", s.in(), [](CORBA::TypeCode_ptr t) { CORBA::release(t->member_type(1)); }},
      {"member_label", u.in(), [](CORBA::TypeCode_ptr t) { delete t->member_label(4); }},
      {"enum member_name", e.in(), [](CORBA::TypeCode_ptr t) { t->member_name(3); }},
  };
  for (const auto& c : bounds) EXPECT_THROW(c.op(c.tc), CORBA::TypeCode::Bounds) << c.what;
}

TEST_F(TypeCodes, EqualComparesNamesEquivalentComparesTypes) {
  CORBA::TypeCode_var s = make_struct("IDL:T/S:1.0", "S", {{"a", CORBA::_tc_long}});
  CORBA::TypeCode_var renamed = make_struct("IDL:T/S:1.0", "S", {{"z", CORBA::_tc_long}});
  // The same shape and names as s under another id. When both types have an id, the ids decide, so
  // the two are not even equivalent.
  CORBA::TypeCode_var other_id = make_struct("IDL:T/R:1.0", "S", {{"a", CORBA::_tc_long}});
  // With an empty id there is nothing to compare by id, so equivalent looks at the structure. The
  // struct and member names differ from those of s as well, to show that they do not count there.
  CORBA::TypeCode_var no_id = make_struct("", "S2", {{"b", CORBA::_tc_long}});
  // The names match those of s and the member type does not, so the structural comparison must
  // come out false.
  CORBA::TypeCode_var no_id_short = make_struct("", "S", {{"a", CORBA::_tc_short}});
  CORBA::TypeCode_var alias = orb_->create_alias_tc("IDL:T/AS:1.0", "AS", s);
  CORBA::TypeCode_var seq = orb_->create_sequence_tc(0, CORBA::_tc_long);
  CORBA::TypeCode_var seq5 = orb_->create_sequence_tc(5, CORBA::_tc_long);
  // The alias sits one level down here, so equivalent has to see through it inside the element
  // type and not just at the top.
  CORBA::TypeCode_var seq_alias = orb_->create_sequence_tc(0, alias);
  CORBA::TypeCode_var seq_s = orb_->create_sequence_tc(0, s);
  CORBA::TypeCode_var string9 = orb_->create_string_tc(9);
  struct Case {
    const char* what;
    CORBA::TypeCode_ptr a, b;
    bool equal, equivalent;
  } cases[] = {
      {"itself", s, s, true, true},
      {"member names differ", s, renamed, false, true},
      {"ids differ", s, other_id, false, false},
      {"one without id, same shape", s, no_id, false, true},
      {"without id, other member type", s, no_id_short, false, false},
      {"alias and its type", alias, s, false, true},
      {"alias inside a sequence", seq_alias, seq_s, false, true},
      {"sequence bounds differ", seq, seq5, false, false},
      {"string bounds differ", CORBA::_tc_string, string9, false, false},
      {"kinds differ", CORBA::_tc_long, CORBA::_tc_ulong, false, false},
  };
  for (const auto& c : cases) {
    // Each pair is asked both ways round, since neither relation may depend on which side holds
    // the alias, the empty id or the bound.
    EXPECT_EQ(c.a->equal(c.b), c.equal) << c.what;
    EXPECT_EQ(c.b->equal(c.a), c.equal) << c.what;
    EXPECT_EQ(c.a->equivalent(c.b), c.equivalent) << c.what;
    EXPECT_EQ(c.b->equivalent(c.a), c.equivalent) << c.what;
  }
}

TEST_F(TypeCodes, CompactTypecodeKeepsIdsAndDropsNames) {
  CORBA::TypeCode_var u = make_union();
  CORBA::TypeCode_var compact = u->get_compact_typecode();
  EXPECT_STREQ(compact->id(), "IDL:T/U:1.0");
  // Dropped names are empty strings and not null pointers.
  EXPECT_STREQ(compact->name(), "");
  EXPECT_STREQ(compact->member_name(1), "");
  EXPECT_EQ(compact->default_index(), 3);
  // equal looks at the names that were dropped; equivalent goes by the id, which was kept.
  EXPECT_FALSE(compact->equal(u));
  EXPECT_TRUE(compact->equivalent(u));
}

TEST_F(TypeCodes, RecursiveStructReachesItselfAndOutlivesItsParts) {
  CORBA::TypeCode_var node = make_node();
  // Member 1 is kids, since value comes first.
  CORBA::TypeCode_var kids = node->member_type(1);
  ASSERT_EQ(kids->kind(), CORBA::tk_sequence);
  CORBA::TypeCode_var again = kids->content_type();
  EXPECT_EQ(again->kind(), CORBA::tk_struct);
  EXPECT_STREQ(again->id(), "IDL:T/Node:1.0");
  // The types loop through kids back to Node, so a comparison that simply followed members would
  // not end. It has to notice when it comes back to a pair it is already comparing.
  EXPECT_TRUE(again->equal(node));
  EXPECT_TRUE(node->equivalent(again));
  CORBA::TypeCode_var compact = node->get_compact_typecode();
  EXPECT_TRUE(compact->equivalent(node));
  // A part keeps the whole alive.
  node = CORBA::TypeCode::_nil();
  again = CORBA::TypeCode::_nil();
  // With node and again let go, kids is the only var left that holds a part of the original;
  // compact is a TypeCode of its own. The struct around kids must still be reachable from it.
  CORBA::TypeCode_var deeper = kids->content_type();
  CORBA::TypeCode_var kids2 = deeper->member_type(1);
  EXPECT_TRUE(kids2->equal(kids));
}

TEST_F(TypeCodes, NestedRecursionThroughTwoTypes) {
  // struct Outer { sequence<struct Inner { sequence<Outer> outers; sequence<Inner> inners; }> inner; }
  CORBA::TypeCode_var outer_self = orb_->create_recursive_tc("IDL:T/Outer:1.0");
  CORBA::TypeCode_var inner_self = orb_->create_recursive_tc("IDL:T/Inner:1.0");
  CORBA::TypeCode_var outers = orb_->create_sequence_tc(0, outer_self);
  CORBA::TypeCode_var inners = orb_->create_sequence_tc(0, inner_self);
  // This resolves the placeholder for Inner only. The one for Outer stays open inside the new
  // struct until the struct with Outer's id is made around it, two lines below.
  CORBA::TypeCode_var inner = make_struct("IDL:T/Inner:1.0", "Inner", {{"outers", outers}, {"inners", inners}});
  CORBA::TypeCode_var inner_seq = orb_->create_sequence_tc(0, inner);
  CORBA::TypeCode_var outer = make_struct("IDL:T/Outer:1.0", "Outer", {{"inner", inner_seq}});
  // The trip through the CDR needs two indirections at different depths: one from the innermost
  // sequence to Inner, one to Outer at the very start.
  CORBA::TypeCode_var back = decode(encode(outer, true), true);
  ASSERT_TRUE(back.in());
  EXPECT_TRUE(back->equal(outer));
  CORBA::TypeCode_var i = back->member_type(0);
  CORBA::TypeCode_var ic = i->content_type();
  // Completes the way around the loop, from Outer by inner to Inner and by outers back to Outer,
  // which must equal the type it started from.
  CORBA::TypeCode_var o = ic->member_type(0);
  CORBA::TypeCode_var oc = o->content_type();
  EXPECT_TRUE(oc->equal(outer));
}

TEST_F(TypeCodes, CreateRefusesWhatNoIdlTypeIs) {
  CORBA::TypeCode_var s = make_struct("IDL:T/S:1.0", "S", {{"a", CORBA::_tc_long}});
  using Make = std::function<void()>;
  struct Case {
    const char* what;
    Make make;
    // True for the two cases that use void as a member or element type. A null argument, a zero
    // array length and an unusable discriminator or label count as BAD_PARAM.
    bool typecode;  // BAD_TYPECODE, else BAD_PARAM
  } cases[] = {
      {"null id", [&] { CORBA::release(orb_->create_interface_tc(nullptr, "I")); }, false},
      {"void member", [&] { CORBA::release(make_struct("IDL:T/V:1.0", "V", {{"v", CORBA::_tc_void}})); }, true},
      {"null member type", [&] { CORBA::release(make_struct("IDL:T/V:1.0", "V", {{"v", nullptr}})); }, false},
      {"array of nothing", [&] { CORBA::release(orb_->create_array_tc(0, CORBA::_tc_long)); }, false},
      {"sequence of void", [&] { CORBA::release(orb_->create_sequence_tc(0, CORBA::_tc_void)); }, true},
      {"string discriminator",
       [&] {
         CORBA::UnionMemberSeq m;
         m.length(1);
         m[0].name = "x";
         // The label is a string too, so it agrees with the discriminator and only the
         // discriminator's kind is left to refuse.
         m[0].label <<= "a";
         m[0].type = CORBA::TypeCode::_duplicate(CORBA::_tc_long);
         CORBA::release(orb_->create_union_tc("IDL:T/X:1.0", "X", CORBA::_tc_string, m));
       },
       false},
      {"label given twice",
       [&] {
         CORBA::UnionMemberSeq m;
         m.length(2);
         for (CORBA::ULong i = 0; i < 2; ++i) {
           m[i].name = "x";
           // Both members get the label 4, which would leave open which of them the value selects.
           m[i].label <<= CORBA::Long(4);
           m[i].type = CORBA::TypeCode::_duplicate(CORBA::_tc_long);
         }
         CORBA::release(orb_->create_union_tc("IDL:T/X:1.0", "X", CORBA::_tc_long, m));
       },
       false},
      {"label of another type",
       [&] {
         CORBA::UnionMemberSeq m;
         m.length(1);
         m[0].name = "x";
         // The value 4 would fit a long, but a label must have the discriminator's own type, and
         // this one is a short.
         m[0].label <<= CORBA::Short(4);
         m[0].type = CORBA::TypeCode::_duplicate(CORBA::_tc_long);
         CORBA::release(orb_->create_union_tc("IDL:T/X:1.0", "X", CORBA::_tc_long, m));
       },
       false},
  };
  for (const auto& c : cases) {
    if (c.typecode)
      EXPECT_THROW(c.make(), CORBA::BAD_TYPECODE) << c.what;
    else
      EXPECT_THROW(c.make(), CORBA::BAD_PARAM) << c.what;
  }
}

TEST_F(TypeCodes, CdrRoundTripInBothByteOrders) {
  CORBA::TypeCode_var s = make_struct("IDL:T/S:1.0", "S", {{"a", CORBA::_tc_long}, {"b", CORBA::_tc_string}});
  // Uses the same struct for both members, so that its encoding has a repeated type to refer back
  // to.
  CORBA::TypeCode_var twice = make_struct("IDL:T/Two:1.0", "Two", {{"x", s}, {"y", s}});
  // An exception may have no members, while a struct without any is among the encodings refused
  // further down.
  CORBA::TypeCode_var exception = orb_->create_exception_tc("IDL:T/E:1.0", "E", CORBA::StructMemberSeq());
  std::vector<CORBA::TypeCode_var> cases;
  for (CORBA::TypeCode_ptr basic : {CORBA::_tc_long, CORBA::_tc_any, CORBA::_tc_TypeCode, CORBA::_tc_wchar,
                                    CORBA::_tc_Object, CORBA::_tc_longdouble})
    cases.push_back(CORBA::TypeCode::_duplicate(basic));
  cases.push_back(orb_->create_string_tc(12));
  cases.push_back(orb_->create_fixed_tc(10, 2));
  // The vector's vars release what they hold, so TypeCodes that another var owns are duplicated,
  // while those fresh from a factory are handed over as they are.
  cases.push_back(CORBA::TypeCode::_duplicate(s));
  cases.push_back(CORBA::TypeCode::_duplicate(twice));
  cases.push_back(make_union());
  cases.push_back(make_enum());
  cases.push_back(orb_->create_sequence_tc(3, s));
  cases.push_back(orb_->create_array_tc(2, CORBA::_tc_double));
  cases.push_back(orb_->create_alias_tc("IDL:T/A:1.0", "A", s));
  cases.push_back(CORBA::TypeCode::_duplicate(exception));
  cases.push_back(make_node());
  for (const auto& tc : cases)
    for (bool big : {false, true}) {
      CORBA::TypeCode_var back = decode(encode(tc, big), big);
      ASSERT_TRUE(back.in()) << tc->kind() << (big ? " big" : " little");
      // equal and not equivalent, because the names have to survive the trip too.
      EXPECT_TRUE(back->equal(tc)) << tc->kind() << (big ? " big" : " little");
    }
  // The second use of S is an indirection to the first: the encoding
  // holds S's id once.
  std::vector<uint8_t> bytes = encode(twice, false);
  std::string text(bytes.begin(), bytes.end());
  // The first and the last occurrence are at the same place when the id is written once.
  EXPECT_EQ(text.find("IDL:T/S:1.0"), text.rfind("IDL:T/S:1.0"));
}

// A struct "IDL:T/N:1.0" { long v; sequence<N> kids; } written by hand,
// its recursion as an indirection to the struct's kind.
void write_node(Raw& r) {
  // Noted before anything is written, because the indirection at the end needs the position of the
  // struct's kind. A kind is a ulong and is aligned to 4, so the place is that of the next aligned
  // value.
  const size_t start = r.next4();
  // begin() and end() enclose the encapsulation that holds the parameters of the kind before it:
  // here id, name and member count, then a name and a type for each member.
  r.ulong(CORBA::tk_struct).begin().str("IDL:T/N:1.0").str("N").ulong(2);
  r.str("v").ulong(CORBA::tk_long);
  r.str("kids").ulong(CORBA::tk_sequence).begin();
  // The indirection stands where the element type would be; the 0 after it is the sequence's
  // bound.
  r.indirection(start).ulong(0).end();
  r.end();
}

TEST_F(TypeCodes, HandWrittenRecursionInEitherOrderIsRead) {
  for (bool big : {false, true}) {
    Raw r(big);
    write_node(r);
    CORBA::TypeCode_var tc = decode(r.bytes(), big);
    ASSERT_TRUE(tc.in());
    CORBA::TypeCode_var kids = tc->member_type(1);
    CORBA::TypeCode_var back = kids->content_type();
    EXPECT_TRUE(back->equal(tc));
  }
}

// One malformed TypeCode: the bytes, written in either order.
struct Malformed {
  const char* what;
  // Called once for each byte order with a new Raw, so one entry serves both.
  std::function<void(Raw&)> write;
};

std::vector<Malformed> malformed_typecodes() {
  using namespace CORBA;
  // An indirection is the marker 0xffffffff and an offset counted from the offset's own position.
  // So -4 names the marker right before it, 8 points forwards, and -40 reaches back before the
  // first byte.
  return {
      {"nothing at all", [](Raw&) {}},
      {"a kind cut short", [](Raw& r) { r.octet(0).octet(0); }},
      {"an unknown kind", [](Raw& r) { r.ulong(0x99); }},
      {"a value type (not supported)", [](Raw& r) { r.ulong(tk_value).begin().str("IDL:V:1.0").end(); }},
      {"a bounded string without its bound", [](Raw& r) { r.ulong(tk_string); }},
      {"an encapsulation longer than the data", [](Raw& r) { r.ulong(tk_objref).ulong(4000).octet(1); }},
      {"a byte order octet of 2", [](Raw& r) { r.ulong(tk_objref).ulong(12).octet(2).str("IDL:I:1.0"); }},
      {"an id longer than its encapsulation",
       [](Raw& r) { r.ulong(tk_objref).begin().ulong(200).end(); }},
      {"an id without its NUL",
       [](Raw& r) { r.ulong(tk_objref).begin().ulong(3).octet('a').octet('b').octet('c').str("I").end(); }},
      {"a struct of 2^31 members",
       [](Raw& r) { r.ulong(tk_struct).begin().str("IDL:S:1.0").str("S").ulong(0x80000000u).end(); }},
      {"a struct without members", [](Raw& r) { r.ulong(tk_struct).begin().str("IDL:S:1.0").str("S").ulong(0).end(); }},
      {"a struct member of type void",
       [](Raw& r) { r.ulong(tk_struct).begin().str("IDL:S:1.0").str("S").ulong(1).str("m").ulong(tk_void).end(); }},
      {"an enum without members", [](Raw& r) { r.ulong(tk_enum).begin().str("IDL:E:1.0").str("E").ulong(0).end(); }},
      {"an array of no elements", [](Raw& r) { r.ulong(tk_array).begin().ulong(tk_long).ulong(0).end(); }},
      {"a union discriminated by a string",
       [](Raw& r) {
         // The 0 is the bound of the string discriminator. The -1 that follows says there is no
         // default, the 1 is the member count, and the label is the string x, as such a
         // discriminator would ask for. Only the discriminator's kind is wrong.
         r.ulong(tk_union).begin().str("IDL:U:1.0").str("U").ulong(tk_string).ulong(0);
         r.ulong(-1).ulong(1).str("x").str("m").ulong(tk_long).end();
       }},
      {"a union default index past its members",
       [](Raw& r) {
         // The 5 is the default index and the 1 the member count, so 0 would be the only index in
         // range.
         r.ulong(tk_union).begin().str("IDL:U:1.0").str("U").ulong(tk_long).ulong(5).ulong(1);
         r.ulong(1).str("m").ulong(tk_long).end();
       }},
      {"an indirection forwards", [](Raw& r) { r.ulong(0xffffffffu).ulong(8).ulong(tk_long); }},
      {"an indirection to itself", [](Raw& r) { r.ulong(0xffffffffu).ulong(static_cast<uint32_t>(-4)); }},
      {"an indirection before the TypeCode",
       [](Raw& r) { r.ulong(tk_sequence).begin().ulong(0xffffffffu).ulong(static_cast<uint32_t>(-40)).ulong(0).end(); }},
      {"an indirection into the middle of a TypeCode",
       [](Raw& r) {
         // The kind and the encapsulation's length take four bytes each, so start + 8 is the byte
         // order octet, where no TypeCode begins. It lies backwards and within the data, so a
         // check of the range alone would let it pass.
         const size_t start = r.next4();
         r.ulong(tk_struct).begin().str("IDL:S:1.0").str("S").ulong(1).str("m");
         r.ulong(tk_sequence).begin().indirection(start + 8).ulong(0).end().end();
       }},
      {"a loop of indirections",
       [](Raw& r) {
         r.ulong(tk_sequence).begin();
         // The place of the indirection's own marker, taken after begin(). The element type thus
         // refers to itself, and following it would come back to the same spot without end.
         const size_t here = r.next4();
         r.indirection(here).ulong(0).end();
       }},
      {"sequences nested 100 deep",
       [](Raw& r) {
         // Nothing but the depth is wrong: a hundred sequences are opened, the innermost holds a
         // long, and each is then closed with its bound of 0. It takes a limit on nesting to
         // refuse this, which also bounds how deep a recursive reader goes.
         for (int i = 0; i < 100; ++i) r.ulong(tk_sequence).begin();
         r.ulong(tk_long);
         for (int i = 0; i < 100; ++i) r.ulong(0).end();
       }},
  };
}

TEST_F(TypeCodes, MalformedEncodingsAreRefused) {
  for (const auto& m : malformed_typecodes())
    for (bool big : {false, true}) {
      Raw r(big);
      m.write(r);
      // Refusal means that decode() returns nil, after checking that the stream's error flag was
      // set as well.
      CORBA::TypeCode_var tc = decode(r.bytes(), big);
      EXPECT_FALSE(tc.in()) << m.what << (big ? " (big-endian)" : " (little-endian)");
    }
}

}  // namespace
