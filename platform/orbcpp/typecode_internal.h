// What the TypeCode and Any files of the binding share: making and
// linking TypeCode nodes, the CDR of TypeCodes and of the values they
// describe. No locks (a TypeCode's count is atomic; everything else is
// immutable once a TypeCode is handed out).
#ifndef ORBCPP_TYPECODE_INTERNAL_H
#define ORBCPP_TYPECODE_INTERNAL_H

#include "orbcpp.h"

namespace orbcpp_tc {

using CORBA::TypeCode;
using CORBA::ULong;

// MARSHAL minor codes of TypeCodes and values that do not decode.
enum : ULong {
  kMinorTypeCode = 0x5A430101u,   // a TypeCode that does not decode
  kMinorValue = 0x5A430102u,      // a value that does not fit its TypeCode
  kMinorDepth = 0x5A430103u,      // nested past the limits
};

// A new node of `kind` with one count.
TypeCode* make(ULong kind);
// The node with aliases looked through (recursion place holders too).
const TypeCode* unalias(const TypeCode* tc);
// Whether kind has an id and a name.
bool has_id(ULong kind);
// Whether a value of this kind can be a member, element or branch.
bool is_data_kind(ULong kind);
// Whether kind can discriminate a union.
bool is_discriminator_kind(ULong kind);

// Writes tc (indirections for recursion and for TypeCodes met before in
// the same TypeCode). False when the stream fails or tc holds a recursion
// whose enclosing type is not known.
bool encode(CDR* out, const TypeCode* tc);
// Reads one TypeCode: a new one (or a constant) the caller owns; null
// when it does not decode (the stream's error mark set). With
// strip_names the names and member names are left empty.
TypeCode* decode(CDR* in, bool strip_names = false);

// Copies one value of type tc from `in` to `out`, checking it: false when
// it does not fit (the error mark of `in` set) or `out` fails.
bool copy_value(const TypeCode* tc, CDR* in, CDR* out, int depth = 0);
// Passes one value of type tc in a stream of this machine's order, with
// the checks of copy_value; false (the error mark set) when it does not fit.
bool skip_value(const TypeCode* tc, CDR* in, int depth = 0);

// A union label's value read from a discriminator value of the given
// (unaliased) kind, and written as one.
bool read_label(CDR* in, ULong kind, CORBA::LongLong& value);
bool write_label(CDR* out, ULong kind, CORBA::LongLong value);

}  // namespace orbcpp_tc

#endif
