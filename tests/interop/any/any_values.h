// The cases of the any interop test, shared by its client and its server
// and compiled against either ORB (standard-mapping code only): for each,
// how its value goes into an any, how an any is checked to hold it, and
// the TypeCode of the value. And a description of a TypeCode made by
// introspection alone, the same text on both sides for the same type.
#ifndef ANY_VALUES_H
#define ANY_VALUES_H

#ifdef INTEROP_OMNIORB
#include "any_interop.hh"
#else
#include "any_interop.h"
#endif

#include <cstring>
#include <string>

namespace any_values {

using AnyInterop::Tester_ptr;

// The last character needs more than eight bits, so a conversion that keeps just the low byte
// changes the text: 0x263A would come back as 0x3A. The array is static, so the pointer stays
// valid after the call, and the final 0 ends the text for same_wide.
inline const CORBA::WChar* wide() {
  static const CORBA::WChar text[] = {CORBA::WChar('w'), CORBA::WChar(0xe9), CORBA::WChar(0x263A), 0};
  return text;
}

// The loop stops at a's terminator or at the first difference, so the last comparison holds just
// when both texts end together: "ab" against "abc" stops at 0 and 'c' and gives false. Neither
// pointer may be null.
inline bool same_wide(const CORBA::WChar* a, const CORBA::WChar* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Builds a full binary tree: node(3) makes 1 + 2 + 4 + 8 = 15 nodes, from "depth 3" at the root to
// "depth 0" at the leaves, whose empty kids end the recursion.
inline AnyInterop::Node node(int depth) {
  AnyInterop::Node n;
  n.name = CORBA::string_dup(("depth " + std::to_string(depth)).c_str());
  if (depth > 0) {
    n.kids.length(2);
    for (CORBA::ULong i = 0; i < 2; ++i) n.kids[i] = node(depth - 1);
  }
  return n;
}

inline bool same_node(const AnyInterop::Node& a, const AnyInterop::Node& b) {
  // Comparing the lengths first keeps b.kids[i] in range in the loop below.
  if (std::strcmp(a.name, b.name) != 0 || a.kids.length() != b.kids.length()) return false;
  for (CORBA::ULong i = 0; i < a.kids.length(); ++i)
    if (!same_node(a.kids[i], b.kids[i])) return false;
  return true;
}

// An empty text means success. A failed extraction is reported before same is looked at, so
// callers may pass a comparison made on the variable's starting value.
inline std::string verdict(bool extracted, bool same) {
  return !extracted ? "not extracted" : same ? "" : "another value";
}

// These are plain function pointers, so the entries' lambdas can't capture; the object reference
// case gets its reference through self. The type functions return TypeCode constants without
// duplicating them, so a caller must not release the result.
struct Case {
  const char* name;
  void (*insert)(CORBA::Any& a, Tester_ptr self);
  std::string (*check)(const CORBA::Any& a, Tester_ptr self);
  CORBA::TypeCode_ptr (*type)();
};

// T(V) gives the literal its exact CORBA type and so picks the insertion operator: a bare -12345
// is an int, not a Short. v starts at zero, which no entry uses as its value, so an untouched v
// can't match.
#define ANY_NUMBER_CASE(NAME, T, V, TC)                                          \
  {NAME, [](CORBA::Any& a, Tester_ptr) { a <<= T(V); },                         \
   [](const CORBA::Any& a, Tester_ptr) {                                        \
     T v = T();                                                                  \
     const bool got = (a >>= v);                                                 \
     return verdict(got, v == T(V));                                             \
   },                                                                            \
   []() { return TC; }}

// The table is built at the first call and lives until the program ends, so pointers into it stay
// valid. The TypeCode constants are read when a type function runs, not when the table is built.
inline const Case* cases(CORBA::ULong& count) {
  static const Case table[] = {
      ANY_NUMBER_CASE("short", CORBA::Short, -12345, CORBA::_tc_short),
      ANY_NUMBER_CASE("ushort", CORBA::UShort, 54321, CORBA::_tc_ushort),
      ANY_NUMBER_CASE("long", CORBA::Long, -123456789, CORBA::_tc_long),
      ANY_NUMBER_CASE("ulong", CORBA::ULong, 4000000000u, CORBA::_tc_ulong),
      ANY_NUMBER_CASE("longlong", CORBA::LongLong, -9000000000000LL, CORBA::_tc_longlong),
      ANY_NUMBER_CASE("ulonglong", CORBA::ULongLong, 18000000000000000000ULL, CORBA::_tc_ulonglong),
      ANY_NUMBER_CASE("float", CORBA::Float, 1.25f, CORBA::_tc_float),
      ANY_NUMBER_CASE("double", CORBA::Double, -1e300, CORBA::_tc_double),
      {"boolean", [](CORBA::Any& a, Tester_ptr) { a <<= CORBA::Any::from_boolean(1); },
       [](const CORBA::Any& a, Tester_ptr) {
         // The from_ and to_ wrappers are needed because the mapping lets boolean, octet and char
         // share a C++ type, which overloads of <<= and >>= can't tell apart.
         CORBA::Boolean v = 0;
         const bool got = (a >>= CORBA::Any::to_boolean(v));
         return verdict(got, v == 1);
       },
       []() { return CORBA::_tc_boolean; }},
      {"octet", [](CORBA::Any& a, Tester_ptr) { a <<= CORBA::Any::from_octet(0xfe); },
       [](const CORBA::Any& a, Tester_ptr) {
         CORBA::Octet v = 0;
         const bool got = (a >>= CORBA::Any::to_octet(v));
         return verdict(got, v == 0xfe);
       },
       []() { return CORBA::_tc_octet; }},
      {"char", [](CORBA::Any& a, Tester_ptr) { a <<= CORBA::Any::from_char('Z'); },
       [](const CORBA::Any& a, Tester_ptr) {
         CORBA::Char v = 0;
         const bool got = (a >>= CORBA::Any::to_char(v));
         return verdict(got, v == 'Z');
       },
       []() { return CORBA::_tc_char; }},
      {"wchar", [](CORBA::Any& a, Tester_ptr) { a <<= CORBA::Any::from_wchar(CORBA::WChar(0x263A)); },
       [](const CORBA::Any& a, Tester_ptr) {
         CORBA::WChar v = 0;
         const bool got = (a >>= CORBA::Any::to_wchar(v));
         return verdict(got, v == CORBA::WChar(0x263A));
       },
       []() { return CORBA::_tc_wchar; }},
      {"string", [](CORBA::Any& a, Tester_ptr) { a <<= "a string"; },
       [](const CORBA::Any& a, Tester_ptr) {
         const char* v = nullptr;
         const bool got = (a >>= v);
         // v points into the Any's own storage and must not be freed. It stays null when the
         // extraction fails, hence got before strcmp.
         return verdict(got, got && std::strcmp(v, "a string") == 0);
       },
       []() { return CORBA::_tc_string; }},
      {"bounded string", [](CORBA::Any& a, Tester_ptr) { a <<= CORBA::Any::from_string("abc", 8); },
       [](const CORBA::Any& a, Tester_ptr) {
         const char* v = nullptr;
         // The bound is part of the type, so this 8 has to match the 8 given at insertion. The
         // entry's type function returns _tc_null, which is not the TypeCode this Any carries.
         const bool got = (a >>= CORBA::Any::to_string(v, 8));
         return verdict(got, got && std::strcmp(v, "abc") == 0);
       },
       []() { return CORBA::_tc_null; }},
      {"wstring", [](CORBA::Any& a, Tester_ptr) { a <<= wide(); },
       [](const CORBA::Any& a, Tester_ptr) {
         const CORBA::WChar* v = nullptr;
         const bool got = (a >>= v);
         return verdict(got, got && same_wide(v, wide()));
       },
       []() { return CORBA::_tc_wstring; }},
      {"enum", [](CORBA::Any& a, Tester_ptr) { a <<= AnyInterop::blue; },
       [](const CORBA::Any& a, Tester_ptr) {
         AnyInterop::Color v = AnyInterop::red;
         const bool got = (a >>= v);
         return verdict(got, v == AnyInterop::blue);
       },
       []() { return AnyInterop::_tc_Color; }},
      {"struct",
       [](CORBA::Any& a, Tester_ptr) {
         AnyInterop::Point p;
         p.x = 7;
         p.y = -8;
         a <<= p;
       },
       [](const CORBA::Any& a, Tester_ptr) {
         const AnyInterop::Point* v = nullptr;
         const bool got = (a >>= v);
         // The Any keeps the struct that v points to, so it is read while a exists and is not
         // deleted.
         return verdict(got, got && v->x == 7 && v->y == -8);
       },
       []() { return AnyInterop::_tc_Point; }},
      {"sequence",
       [](CORBA::Any& a, Tester_ptr) {
         AnyInterop::Points ps;
         ps.length(3);
         for (CORBA::ULong i = 0; i < 3; ++i) {
           ps[i].x = static_cast<CORBA::Long>(i);
           ps[i].y = static_cast<CORBA::Long>(10 * i);
         }
         a <<= ps;
       },
       [](const CORBA::Any& a, Tester_ptr) {
         const AnyInterop::Points* v = nullptr;
         const bool got = (a >>= v);
         // The points are (0,0), (1,10) and (2,20). The length is tested first so that index 2
         // exists.
         return verdict(got, got && v->length() == 3 && (*v)[2].y == 20);
       },
       []() { return AnyInterop::_tc_Points; }},
      {"array",
       [](CORBA::Any& a, Tester_ptr) {
         AnyInterop::Grid g;
         for (int i = 0; i < 2; ++i)
           for (int j = 0; j < 3; ++j) g[i][j] = 10 * i + j;
         // A C++ array decays to a pointer and loses its first bound, so the generated Grid_forany
         // wrapper carries it into the Any.
         a <<= AnyInterop::Grid_forany(g);
       },
       [](const CORBA::Any& a, Tester_ptr) {
         AnyInterop::Grid_forany v;
         const bool got = (a >>= v);
         // With 10 * i + j the rows are 0 1 2 and 10 11 12, so these two elements also show
         // swapped indexes.
         return verdict(got, got && v[1][2] == 12 && v[0][1] == 1);
       },
       []() { return AnyInterop::_tc_Grid; }},
      {"union",
       [](CORBA::Any& a, Tester_ptr) {
         AnyInterop::Shape s;
         s.label("round");
         a <<= s;
       },
       [](const CORBA::Any& a, Tester_ptr) {
         const AnyInterop::Shape* v = nullptr;
         const bool got = (a >>= v);
         // The discriminator, which label("round") set along with the member, is tested before
         // label() is called: reading a member that is not active is undefined.
         return verdict(got, got && v->_d() == AnyInterop::green && std::strcmp(v->label(), "round") == 0);
       },
       []() { return AnyInterop::_tc_Shape; }},
      {"exception", [](CORBA::Any& a, Tester_ptr) { a <<= AnyInterop::Failure("why not", 42); },
       [](const CORBA::Any& a, Tester_ptr) {
         const AnyInterop::Failure* v = nullptr;
         const bool got = (a >>= v);
         return verdict(got, got && std::strcmp(v->why, "why not") == 0 && v->code == 42);
       },
       []() { return AnyInterop::_tc_Failure; }},
      {"recursive struct", [](CORBA::Any& a, Tester_ptr) { a <<= node(3); },
       [](const CORBA::Any& a, Tester_ptr) {
         const AnyInterop::Node* v = nullptr;
         const bool got = (a >>= v);
         return verdict(got, got && same_node(*v, node(3)));
       },
       []() { return AnyInterop::_tc_Node; }},
      {"any in an any",
       [](CORBA::Any& a, Tester_ptr) {
         CORBA::Any inner;
         inner <<= CORBA::Double(2.5);
         a <<= inner;
       },
       [](const CORBA::Any& a, Tester_ptr) {
         const CORBA::Any* v = nullptr;
         CORBA::Double d = 0;
         // The outer extraction gives a pointer to the inner Any, and && keeps a null v from being
         // followed. If either step fails, got is false.
         const bool got = (a >>= v) && (*v >>= d);
         return verdict(got, d == 2.5);
       },
       []() { return CORBA::_tc_any; }},
      {"TypeCode", [](CORBA::Any& a, Tester_ptr) { a <<= AnyInterop::_tc_Node; },
       [](const CORBA::Any& a, Tester_ptr) {
         CORBA::TypeCode_ptr v = nullptr;
         const bool got = (a >>= v);
         // Compares with equal because the TypeCode taken out may be another object than the
         // constant that went in.
         return verdict(got, got && v->equal(AnyInterop::_tc_Node));
       },
       []() { return CORBA::_tc_TypeCode; }},
      {"object reference", [](CORBA::Any& a, Tester_ptr self) { a <<= self; },
       [](const CORBA::Any& a, Tester_ptr self) {
         AnyInterop::Tester_ptr v = AnyInterop::Tester::_nil();
         const bool got = (a >>= v);
         // A reference that has crossed the wire is another object than self, so comparing
         // pointers would not do.
         return verdict(got, got && v->_is_equivalent(self));
       },
       []() { return AnyInterop::_tc_Tester; }},
  };
  count = sizeof table / sizeof table[0];
  return table;
}

#undef ANY_NUMBER_CASE

// Returns null for an unknown name. The first match wins, so names in the table must stay unique.
inline const Case* find(const char* name) {
  CORBA::ULong n = 0;
  const Case* table = cases(n);
  for (CORBA::ULong i = 0; i < n; ++i)
    if (std::strcmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}

// What introspection says of tc, down to `depth` levels.
inline std::string describe(CORBA::TypeCode_ptr tc, int depth = 4) {
  const CORBA::TCKind k = tc->kind();
  std::string d = "kind " + std::to_string(static_cast<int>(k));
  // Ends the descent for recursive types: Node holds a sequence of Node, so without this limit the
  // recursion would not end. At the limit just the kind number is given.
  if (depth == 0) return d;
  // id() and name() raise BadKind for kinds that have neither, such as strings and sequences.
  switch (k) {
    case CORBA::tk_objref:
    case CORBA::tk_struct:
    case CORBA::tk_union:
    case CORBA::tk_enum:
    case CORBA::tk_alias:
    case CORBA::tk_except:
      d += std::string(" id ") + tc->id() + " name " + tc->name();
      break;
    default:
      break;
  }
  switch (k) {
    case CORBA::tk_struct:
    case CORBA::tk_union:
    case CORBA::tk_except:
    case CORBA::tk_enum:
      d += " members " + std::to_string(tc->member_count());
      for (CORBA::ULong i = 0; i < tc->member_count(); ++i) {
        d += std::string(" [") + tc->member_name(i);
        // Enumerators have names but no types; member_type would raise BadKind.
        if (k != CORBA::tk_enum) {
          CORBA::TypeCode_var m = tc->member_type(i);
          d += " " + describe(m, depth - 1);
        }
        d += "]";
      }
      if (k == CORBA::tk_union) {
        // Depth 1 is enough for an enum's id and enumerator names; a plain integer gives its kind
        // alone. default_index is -1 for a union without a default member.
        CORBA::TypeCode_var disc = tc->discriminator_type();
        d += " default " + std::to_string(tc->default_index()) + " by " + describe(disc, 1);
      }
      break;
    case CORBA::tk_string:
    case CORBA::tk_wstring:
      d += " bound " + std::to_string(tc->length());
      break;
    case CORBA::tk_sequence:
    case CORBA::tk_array: {
      CORBA::TypeCode_var c = tc->content_type();
      // length is the bound of a sequence, 0 if it has none, or the element count of an array. A
      // multi-dimensional array comes as nested arrays, so each dimension uses up one level of
      // depth.
      d += " length " + std::to_string(tc->length()) + " of " + describe(c, depth - 1);
      break;
    }
    case CORBA::tk_alias: {
      CORBA::TypeCode_var c = tc->content_type();
      // Aliases are kept, not stripped: id and name come from the first switch, and the aliased
      // type follows one level deeper.
      d += " for " + describe(c, depth - 1);
      break;
    }
    default:
      break;
  }
  return d;
}

}  // namespace any_values

#endif
