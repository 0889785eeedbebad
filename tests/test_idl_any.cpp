// Generated code and anys: the _tc_ constant of every kind of generated
// type, its insertion and extraction operators through the CDR of anys,
// recursive types, extraction by an equivalent TypeCode, ownership, and
// the refusal of values nested past the limit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "anys.h"
#include "any_round_trip.h"
#include "raw_cdr.h"

namespace {

using anytest::round_trip;

// Builds a full tree whose root is named after its depth. tree_of(3, 2) gives 1 + 2 + 4 + 8 = 15
// nodes, from "level3" at the root to "level0" at the leaves, whose kids stay empty and end the
// recursion.
Anys::Node tree_of(int depth, int width) {
  Anys::Node n;
  // Assigning a const char* makes the member copy the text, so the temporary std::string may go at
  // the end of the statement.
  n.name = ("level" + std::to_string(depth)).c_str();
  if (depth > 0) {
    // The length is set first because only elements below the length may be indexed.
    n.kids.length(width);
    for (int i = 0; i < width; ++i) n.kids[i] = tree_of(depth - 1, width);
  }
  return n;
}

// Compares in preorder, and the order of the kids counts. The lengths are compared before the
// loop, so an index valid for a.kids is valid for b.kids too.
bool same_tree(const Anys::Node& a, const Anys::Node& b) {
  if (std::strcmp(a.name, b.name) != 0 || a.kids.length() != b.kids.length()) return false;
  for (CORBA::ULong i = 0; i < a.kids.length(); ++i)
    if (!same_tree(a.kids[i], b.kids[i])) return false;
  return true;
}

TEST(IdlTypeCodes, ConstantsDescribeTheirTypes) {
  struct Case {
    CORBA::TypeCode_ptr tc;
    CORBA::TCKind kind;
    const char* id;
    const char* name;
  } cases[] = {
      {Anys::_tc_Color, CORBA::tk_enum, "IDL:Anys/Color:1.0", "Color"},
      {Anys::_tc_Point, CORBA::tk_struct, "IDL:Anys/Point:1.0", "Point"},
      {Anys::_tc_Location, CORBA::tk_alias, "IDL:Anys/Location:1.0", "Location"},
      {Anys::_tc_Points, CORBA::tk_alias, "IDL:Anys/Points:1.0", "Points"},
      {Anys::_tc_Grid, CORBA::tk_alias, "IDL:Anys/Grid:1.0", "Grid"},
      {Anys::_tc_Node, CORBA::tk_struct, "IDL:Anys/Node:1.0", "Node"},
      {Anys::_tc_Tree, CORBA::tk_union, "IDL:Anys/Tree:1.0", "Tree"},
      {Anys::_tc_Shape, CORBA::tk_union, "IDL:Anys/Shape:1.0", "Shape"},
      {Anys::_tc_Failure, CORBA::tk_except, "IDL:Anys/Failure:1.0", "Failure"},
      {Anys::_tc_Holder, CORBA::tk_struct, "IDL:Anys/Holder:1.0", "Holder"},
      {Anys::_tc_Probe, CORBA::tk_objref, "IDL:Anys/Probe:1.0", "Probe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tc->kind(), c.kind) << c.id;
    EXPECT_STREQ(c.tc->id(), c.id);
    EXPECT_STREQ(c.tc->name(), c.name);
  }
  EXPECT_STREQ(Anys::_tc_Color->member_name(2), "blue");
  // content_type() returns a reference the caller must release, hence a _var for each step down
  // the types here and below.
  CORBA::TypeCode_var located = Anys::_tc_Location->content_type();
  EXPECT_TRUE(located->equal(Anys::_tc_Point));
  // long Grid[2][3]: an array of 2 arrays of 3 longs.
  CORBA::TypeCode_var outer = Anys::_tc_Grid->content_type();
  CORBA::TypeCode_var inner = outer->content_type();
  EXPECT_EQ(outer->length(), 2u);
  EXPECT_EQ(inner->length(), 3u);
  CORBA::TypeCode_var cell = inner->content_type();
  EXPECT_EQ(cell->kind(), CORBA::tk_long);
  // Shape: two labels for one branch, in the order of the labels.
  EXPECT_EQ(Anys::_tc_Shape->member_count(), 3u);
  EXPECT_STREQ(Anys::_tc_Shape->member_name(2), "label");
  // -1 is how a union TypeCode says that it has no default branch.
  EXPECT_EQ(Anys::_tc_Shape->default_index(), -1);
  CORBA::Any_var label = Anys::_tc_Shape->member_label(2);
  // Starts at a value other than the expected one, so that an extraction that stores nothing
  // cannot pass the comparison.
  Anys::Color color = Anys::red;
  EXPECT_TRUE(label.in() >>= color);
  EXPECT_EQ(color, Anys::blue);
  EXPECT_EQ(Anys::_tc_Tagged->default_index(), 1);
  // The recursions lead back to their own types.
  CORBA::TypeCode_var kids = Anys::_tc_Node->member_type(1);
  // Two steps lead from the member to its element type: the first gives the sequence behind the
  // member's typedef, the second what the sequence holds. Tree is followed the same way below.
  CORBA::TypeCode_var kid_seq = kids->content_type();
  CORBA::TypeCode_var kid = kid_seq->content_type();
  EXPECT_TRUE(kid->equal(Anys::_tc_Node));
  CORBA::TypeCode_var branches = Anys::_tc_Tree->member_type(1);
  CORBA::TypeCode_var forest = branches->content_type();
  CORBA::TypeCode_var tree = forest->content_type();
  EXPECT_TRUE(tree->equal(Anys::_tc_Tree));
}

// Each case pairs an inserter with an extractor that also checks the value. The loop at the end
// runs the same extractor on the original Any, on its copies through CDR, and once more after a
// refused extraction.
TEST(IdlAnys, EveryGeneratedTypeGoesThroughAnAny) {
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "");
  // Nothing has to listen at this address: _unchecked_narrow does not ask the object for its type,
  // and the reference case only compares references.
  CORBA::Object_var obj = orb->string_to_object("corbaloc::127.0.0.1:9/probe");
  Anys::Probe_var probe = Anys::Probe::_unchecked_narrow(obj);

  struct Case {
    const char* what;
    std::function<void(CORBA::Any&)> insert;
    std::function<bool(const CORBA::Any&)> extract;  // and check the value
  };
  // The reference case captures probe by reference, so probe has to outlive this vector.
  std::vector<Case> cases = {
      {"enum", [](CORBA::Any& a) { a <<= Anys::green; },
       [](const CORBA::Any& a) { Anys::Color c = Anys::red; return (a >>= c) && c == Anys::green; }},
      {"struct", [](CORBA::Any& a) { a <<= Anys::Point{3, -4}; },
       [](const CORBA::Any& a) {
         // What extraction by pointer gives still belongs to the Any: the extractors never delete
         // it and use it only while the Any lives.
         const Anys::Point* p = nullptr;
         return (a >>= p) && p->x == 3 && p->y == -4;
       }},
      {"recursive struct", [](CORBA::Any& a) { a <<= tree_of(3, 2); },
       [](const CORBA::Any& a) {
         const Anys::Node* n = nullptr;
         return (a >>= n) && same_tree(*n, tree_of(3, 2));
       }},
      {"union",
       [](CORBA::Any& a) {
         // label() must come first, since it selects the branch. _d() may then only move between
         // labels of that same branch, here to blue, and the extractor checks that this very label
         // survives.
         Anys::Shape s;
         s.label("tag");
         s._d(Anys::blue);
         a <<= s;
       },
       [](const CORBA::Any& a) {
         const Anys::Shape* s = nullptr;
         return (a >>= s) && s->_d() == Anys::blue && std::strcmp(s->label(), "tag") == 0;
       }},
      {"recursive union",
       [](CORBA::Any& a) {
         Anys::Forest f;
         f.length(2);
         f[0].leaf(7);
         // An empty forest beside a leaf: the recursion also has to end properly at a sequence of
         // length 0.
         f[1].branches(Anys::Forest());
         Anys::Tree t;
         t.branches(f);
         a <<= t;
       },
       [](const CORBA::Any& a) {
         const Anys::Tree* t = nullptr;
         return (a >>= t) && !t->_d() && t->branches().length() == 2 && t->branches()[0].leaf() == 7;
       }},
      {"union holding an any",
       [](CORBA::Any& a) {
         CORBA::Any inner;
         inner <<= CORBA::Double(0.5);
         Anys::Tagged t;
         // Setting the default branch leaves the choice of discriminator to the union. _d(9) then
         // fixes one that belongs to no case label, so the extractor has a definite value to
         // expect.
         t.other(inner);
         t._d(9);
         a <<= t;
       },
       [](const CORBA::Any& a) {
         const Anys::Tagged* t = nullptr;
         CORBA::Double d = 0;
         return (a >>= t) && t->_d() == 9 && (t->other() >>= d) && d == 0.5;
       }},
      {"exception", [](CORBA::Any& a) { a <<= Anys::Failure("no", 5); },
       [](const CORBA::Any& a) {
         const Anys::Failure* f = nullptr;
         return (a >>= f) && std::strcmp(f->why, "no") == 0 && f->code == 5;
       }},
      {"array",
       [](CORBA::Any& a) {
         // A plain C++ array would decay to a pointer to its first row and lose its type, so
         // arrays go in and out through Grid_forany. Built without the no-copy flag, it has the
         // Any copy this local array.
         Anys::Grid g = {{1, 2, 3}, {4, 5, 6}};
         a <<= Anys::Grid_forany(g);
       },
       [](const CORBA::Any& a) {
         Anys::Grid_forany g;
         return (a >>= g) && g[0][0] == 1 && g[1][2] == 6;
       }},
      {"sequence",
       [](CORBA::Any& a) {
         Anys::Points ps;
         ps.length(2);
         ps[1].x = 8;
         a <<= ps;
       },
       [](const CORBA::Any& a) {
         const Anys::Points* ps = nullptr;
         return (a >>= ps) && ps->length() == 2 && (*ps)[1].x == 8;
       }},
      {"reference", [&](CORBA::Any& a) { a <<= probe.in(); },
       [&](const CORBA::Any& a) {
         // The extracted reference is still the Any's, so it is not released here.
         Anys::Probe_ptr p = nullptr;
         return (a >>= p) && p->_is_equivalent(probe.in());
       }},
      {"struct holding an any and a TypeCode",
       [](CORBA::Any& a) {
         Anys::Holder h;
         h.value <<= "inside";
         // The member takes over the reference assigned to it, so the shared constant has to be
         // duplicated first.
         h.type = CORBA::TypeCode::_duplicate(Anys::_tc_Node);
         a <<= h;
       },
       [](const CORBA::Any& a) {
         const Anys::Holder* h = nullptr;
         const char* s = nullptr;
         return (a >>= h) && (h->value >>= s) && std::strcmp(s, "inside") == 0 &&
                h->type->equal(Anys::_tc_Node);
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    CORBA::Any a;
    cases[i].insert(a);
    EXPECT_TRUE(cases[i].extract(a)) << cases[i].what;
    for (bool big : {false, true}) {
      CORBA::Any_var back = round_trip(a, big, 3);
      EXPECT_TRUE(cases[i].extract(back.in())) << cases[i].what << (big ? " big-endian" : "");
    }
    // As any other generated type it is refused, and stays what it was.
    const Case& other = cases[(i + 1) % cases.size()];
    // The extractor tried is the next case's, wrapping at the end: the last of the 11 cases, index
    // 10, is read as the enum at index 0.
    EXPECT_FALSE(other.extract(a)) << other.what << " from " << cases[i].what;
    EXPECT_TRUE(cases[i].extract(a)) << cases[i].what;
  }
}

TEST(IdlAnys, ExtractionTakesAnEquivalentTypeCode) {
  CORBA::Any a;
  a <<= Anys::Point{1, 2};
  // type() changes only the TypeCode, not the value, and accepts only one equivalent to the
  // present one.
  a.type(Anys::_tc_Location);  // the alias
  const Anys::Point* p = nullptr;
  ASSERT_TRUE(a >>= p);
  EXPECT_EQ(p->y, 2);
  // The compact form drops the optional names, which equivalence ignores.
  CORBA::TypeCode_var compact = Anys::_tc_Point->get_compact_typecode();
  a.type(compact);
  const Anys::Point* again = nullptr;
  ASSERT_TRUE(a >>= again);
  EXPECT_EQ(again, p);  // the value the Any keeps, decoded once
  // A sequence goes in as an anonymous sequence, equivalent to its typedef.
  CORBA::Any s;
  s <<= Anys::Points();
  CORBA::TypeCode_var tc = s.type();
  // equivalent() looks through aliases; equal() would tell the anonymous sequence from its
  // typedef.
  EXPECT_TRUE(tc->equivalent(Anys::_tc_Points));
}

TEST(IdlAnys, AdoptedValuesAreWhatExtractionGives) {
  // Inserting a pointer hands the object to the Any, so the test never deletes n or f. Equal
  // addresses afterwards show that the value was adopted and not copied.
  auto* n = new Anys::Node(tree_of(1, 3));
  CORBA::Any a;
  a <<= n;
  const Anys::Node* back = nullptr;
  ASSERT_TRUE(a >>= back);
  EXPECT_EQ(back, n);
  auto* f = new Anys::Failure("adopted", 1);
  // The second insertion replaces the Node and frees it, so n and back must not be used from here
  // on.
  a <<= f;
  const Anys::Failure* fb = nullptr;
  ASSERT_TRUE(a >>= fb);
  EXPECT_EQ(fb, f);
}

TEST(IdlAnys, ValuesNestedPastTheLimitAreRefused) {
  // A Node chain 300 levels deep, one kid each, by hand.
  raw_cdr::Raw r;
  // Each level is a name followed by the number of its kids. 300 nodes announce one kid and the
  // last announces none, which makes 301 nested nodes in a well-formed message: only the depth can
  // cause the refusal.
  for (int i = 0; i < 300; ++i) r.str("n").ulong(1);
  r.str("n").ulong(0);
  CDR* in = r.decoder();
  Anys::Node n;
  EXPECT_FALSE(orbpoa::io(in, n));
  WZ_cdr_destroy(in);
  // Within the limit the same shape is read.
  raw_cdr::Raw shallow;
  for (int i = 0; i < 100; ++i) shallow.str("n").ulong(1);
  shallow.str("n").ulong(0);
  in = shallow.decoder();
  // n is the target of the refused read above, used again: a failed read must leave it fit for
  // another.
  EXPECT_TRUE(orbpoa::io(in, n));
  WZ_cdr_destroy(in);
}

}  // namespace
