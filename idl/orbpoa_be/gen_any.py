"""C++ for the TypeCode constant (_tc_<name>) of every generated type and
for its any insertion and extraction operators (arrays through their
_forany class)."""

import re

from omniidl import idlast

from .cxxtypes import ident, scoped
from .typecodes import typecode_bytes, cxx_bytes


def tc_name(d):
    names = d.scopedName()
    return scoped(names[:-1] + ["_tc_" + names[-1]]) if len(names) > 1 else "::_tc_" + ident(names[0])


class AnyGen:
    def __init__(self, gen):
        self.gen = gen

    def constant(self, d, h, in_class):
        """The declaration of _tc_<name> in the header, its definition in the
        source."""
        name = "_tc_" + d.identifier()
        h.append("%s ::CORBA::TypeCode_ptr const %s;" % ("static" if in_class else "extern", name))
        data = "_orbpoa_tc_" + re.sub(r"[^A-Za-z0-9]", "_", "_".join(d.scopedName()))
        src = self.gen.cpp
        src.append("static const unsigned char %s[] = {" % data)
        src.extend(cxx_bytes(typecode_bytes(d)))
        src.append("};")
        # A global is defined by its plain name.
        defined = tc_name(d) if len(d.scopedName()) > 1 else name
        src.append("::CORBA::TypeCode_ptr const %s = ::orbpoa::typecode_constant(%s, sizeof %s);"
                   % (defined, data, data))
        src.append("")

    def type_of(self, full, d):
        self.gen.cdr.append(
            "template <> struct TypeCodeOf< %s > { static ::CORBA::TypeCode_ptr get() "
            "{ return %s; } };" % (full, tc_name(d)))

    def ops(self, lines):
        self.gen.anyops.append((list(self.gen.module_path), lines))

    def struct(self, d):
        """struct and union: copying and adopting insertion, const T* extraction."""
        full = scoped(d.scopedName())
        tc = tc_name(d)
        self.type_of(full, d)
        self.ops([
            "inline void operator<<=(::CORBA::Any& _a, const %s& _v) { ::orbpoa::any_insert(_a, %s, _v); }"
            % (full, tc),
            "inline void operator<<=(::CORBA::Any& _a, %s* _v) { ::orbpoa::any_adopt(_a, %s, _v); }"
            % (full, tc),
            "inline ::CORBA::Boolean operator>>=(const ::CORBA::Any& _a, const %s*& _v) "
            "{ return ::orbpoa::any_extract(_a, %s, _v); }" % (full, tc),
        ])

    def exception(self, d):
        full = scoped(d.scopedName())
        tc = tc_name(d)
        self.type_of(full, d)
        self.ops([
            "inline void operator<<=(::CORBA::Any& _a, const %s& _v) "
            "{ ::orbpoa::any_insert_exception(_a, %s, _v); }" % (full, tc),
            "inline void operator<<=(::CORBA::Any& _a, %s* _v) "
            "{ ::orbpoa::any_insert_exception(_a, %s, *_v, _v); }" % (full, tc),
            "inline ::CORBA::Boolean operator>>=(const ::CORBA::Any& _a, const %s*& _v) "
            "{ return ::orbpoa::any_extract_exception(_a, %s, _v); }" % (full, tc),
        ])

    def enum(self, d):
        full = scoped(d.scopedName())
        tc = tc_name(d)
        self.type_of(full, d)
        self.ops([
            "inline void operator<<=(::CORBA::Any& _a, %s _v) { ::orbpoa::any_insert(_a, %s, _v); }"
            % (full, tc),
            "inline ::CORBA::Boolean operator>>=(const ::CORBA::Any& _a, %s& _v) {" % full,
            "  const %s* _p = nullptr;" % full,
            "  if (!::orbpoa::any_extract(_a, %s, _p)) return false;" % tc,
            "  _v = *_p;",
            "  return true;",
            "}",
        ])

    def interface(self, d):
        """References: copying (duplicate) and adopting insertion,
        extraction of a reference the Any keeps."""
        full = scoped(d.scopedName())
        tc = tc_name(d)
        self.type_of(full, d)
        var = "::CORBA::_interface_var< %s >" % full
        self.ops([
            "inline void operator<<=(::CORBA::Any& _a, %s* _v) "
            "{ ::orbpoa::any_insert_object(_a, %s, _v); }" % (full, tc),
            "inline void operator<<=(::CORBA::Any& _a, %s** _v) {" % full,
            "  %s* _held = new %s(*_v);" % (var, var),
            "  *_v = nullptr;",
            "  ::orbpoa::any_adopt(_a, %s, _held);" % tc,
            "}",
            "inline ::CORBA::Boolean operator>>=(const ::CORBA::Any& _a, %s*& _v) {" % full,
            "  const %s* _p = nullptr;" % var,
            "  if (!::orbpoa::any_extract(_a, %s, _p)) return false;" % tc,
            "  _v = _p->in();",
            "  return true;",
            "}",
        ])

    def array(self, dcl, h, slice_type, dim0):
        """A_forany for the array typedef dcl, and its operators."""
        name = ident(dcl.identifier())
        tc = tc_name(dcl)
        # A class of its own (not a typedef), so that its operators are
        # found in the array's namespace.
        base = "::orbpoa::ArrayForAny< %s, %d >" % (slice_type, dim0)
        h.append("struct %s_forany : %s {" % (name, base))
        h.append("  using %s::ArrayForAny;" % base)
        h.append("  using %s::operator=;" % base)
        h.append("};")
        full = scoped(dcl.scopedName())
        forany = full + "_forany"
        self.ops([
            "inline void operator<<=(::CORBA::Any& _a, const %s& _v) "
            "{ ::orbpoa::any_insert_array< %s, %d >(_a, %s, _v.ptr(), _v.nocopy()); }"
            % (forany, scoped(dcl.scopedName()) + "_slice", dim0, tc),
            "inline ::CORBA::Boolean operator>>=(const ::CORBA::Any& _a, %s& _v) {" % forany,
            "  auto* _p = ::orbpoa::any_extract_array< %s_slice, %d >(_a, %s);" % (full, dim0, tc),
            "  if (!_p) return false;",
            "  _v = _p;",
            "  return true;",
            "}",
        ])


def write_ops(anyops):
    """The operators, each in the namespace of its type's module (found by
    argument-dependent lookup there)."""
    out = []
    for path, lines in anyops:
        out.extend("namespace %s {" % ident(n) for n in path)
        out.extend(lines)
        out.extend("}" for _ in path)
    return out
