"""C++ for the IDL data types: constants, enums, structs, unions,
exceptions and typedefs (header declarations and their marshalling)."""

from omniidl import idlast, idltype

from .cxxtypes import describe, ident, scoped, param, decl_variable, io_storage, is_recursive


def literal(const_type, kind, value):
    t = describe(const_type)
    if kind == idltype.tk_enum or t.kind == "enum":
        return scoped(value.scopedName())
    if kind == idltype.tk_boolean:
        return "true" if value else "false"
    if kind == idltype.tk_char:
        return "'\\x%02x'" % ord(value)
    if kind == idltype.tk_wchar:
        return "static_cast< ::CORBA::WChar >(%d)" % value
    if kind == idltype.tk_string:
        return '"' + "".join("\\%03o" % b for b in value.encode("latin-1")) + '"'
    if kind == idltype.tk_wstring:
        # Hex escapes: IDL allows any 16-bit value, surrogates included,
        # which a universal character name may not be.
        return 'L"' + "".join("\\x%04x" % c for c in value) + '"'
    if kind in (idltype.tk_float, idltype.tk_double):
        return "static_cast< %s >(%r)" % (t.name, float(value))
    if kind in (idltype.tk_ulong, idltype.tk_ulonglong, idltype.tk_ushort, idltype.tk_octet):
        return "static_cast< %s >(%dULL)" % (t.name, value)
    if value == -2 ** 63:
        return "static_cast< %s >(-9223372036854775807LL - 1)" % t.name
    return "static_cast< %s >(%dLL)" % (t.name, value)


def const_decl(d, in_class):
    kind = d.constKind()
    if kind == idltype.tk_alias:
        kind = d.constType().unalias().kind()
    t = describe(d.constType())
    if t.kind == "string":
        ctype = "const char*"
    elif t.kind == "wstring":
        ctype = "const ::CORBA::WChar*"
    else:
        ctype = t.name
    prefix = "static constexpr" if in_class else "inline constexpr"
    return ["%s %s %s = %s;" % (prefix, ctype, ident(d.identifier()),
                                literal(d.constType(), kind, d.value()))]


def member_fields(members):
    """(Type, C++ name, array sizes) of each declarator of each member."""
    out = []
    for m in members:
        t = describe(m.memberType())
        for dcl in m.declarators():
            out.append((t, ident(dcl.identifier()), dcl.sizes()))
    return out


def field_decl(t, name, sizes):
    dims = "".join("[%d]" % s for s in sizes)
    init = "{}" if t.kind in ("basic", "enum") and not sizes else ""
    return "%s %s%s%s;" % (t.storage, name, dims, init)


def field_io(t, cdr, lvalue, sizes):
    if sizes:
        return "::orbpoa::io(%s, %s)" % (cdr, lvalue)
    return io_storage(t, cdr, lvalue)


def holder_typedefs(name, variable):
    if variable:
        return ["typedef ::orbpoa::Var< %s > %s_var;" % (name, name),
                "typedef ::orbpoa::Out< %s > %s_out;" % (name, name)]
    return ["typedef ::orbpoa::FixedVar< %s > %s_var;" % (name, name),
            "typedef %s& %s_out;" % (name, name)]


class TypeGen:
    """Collects the header text, the marshalling specializations and the
    source text of the data types."""

    def __init__(self, gen):
        self.gen = gen

    def cdr_decl(self, full):
        self.gen.cdr.append("template <> struct Cdr< %s > { static bool io(CDR* c, %s& v); };"
                            % (full, full))

    def cdr_def(self, full, body):
        src = self.gen.cpp
        src.append("bool orbpoa::Cdr< %s >::io(CDR* c, %s& v) {" % (full, full))
        src.extend("  " + l for l in body)
        src.append("}")
        src.append("")

    def cdr_decl_at(self, full):
        """Cdr of a struct: io finds the stream's alignment origin once and
        hands it to io_at, which marshals the members inline."""
        self.gen.cdr.append("template <> struct Cdr< %s > {" % full)
        self.gen.cdr.append("  static bool io(CDR* c, %s& v) { return io_at(c, WZ_cdr_origin(c), v); }"
                            % full)
        self.gen.cdr.append("  static bool io_at(CDR* c, long o, %s& v);" % full)
        self.gen.cdr.append("};")

    def cdr_def_at(self, full, body):
        src = self.gen.cpp
        src.append("bool orbpoa::Cdr< %s >::io_at(CDR* c, long o, %s& v) {" % (full, full))
        src.extend("  " + l for l in body)
        src.append("}")
        src.append("")

    def enum(self, d, h):
        name = ident(d.identifier())
        full = scoped(d.scopedName())
        enumerators = ", ".join(ident(e.identifier()) for e in d.enumerators())
        h.append("enum %s { %s };" % (name, enumerators))
        h.append("typedef %s& %s_out;" % (name, name))
        count = len(d.enumerators())
        self.gen.cdr.append(
            "template <> struct Cdr< %s > { static bool io(CDR* c, %s& v) "
            "{ return enum_io(c, v, %dU); }" % (full, full, count))
        self.gen.cdr.append(
            "  static bool io_at(CDR* c, long o, %s& v) { return enum_io_at(c, o, v, %dU); } };"
            % (full, count))

    def struct(self, d, h):
        name = ident(d.identifier())
        full = scoped(d.scopedName())
        fields = member_fields(d.members())
        h.append("struct %s {" % name)
        self.constructed(d.members(), h)
        for t, n, sizes in fields:
            h.append("  " + field_decl(t, n, sizes))
        h.append("};")
        h.extend(holder_typedefs(name, decl_variable(d)))
        self.cdr_decl_at(full)
        self.cdr_def_at(full, depth_guard(d) + ["return " + members_io_at(fields) + ";"])

    def exception(self, d, h):
        name = ident(d.identifier())
        full = scoped(d.scopedName())
        fields = member_fields(d.members())
        h.append("class %s : public ::CORBA::UserException {" % name)
        h.append(" public:")
        self.constructed(d.members(), h)
        h.append('  static constexpr const char* _repository_id = "%s";' % d.repoId())
        h.append("  %s() : ::CORBA::UserException(_repository_id) {}" % name)
        if fields:
            args = ", ".join(ctor_param(t, sizes, "_" + n) for t, n, sizes in fields)
            h.append("  %s(%s);" % (name, args))
        h.append("  %s(const %s&) = default;" % (name, name))
        h.append("  %s& operator=(const %s&) = default;" % (name, name))
        h.append("  ~%s() override = default;" % name)
        h.append("  WZ_EXCEPTION_CLONE(%s)" % name)
        h.append("  static %s* _narrow(::CORBA::Exception* e) { return dynamic_cast< %s* >(e); }"
                 % (name, name))
        h.append("  static const %s* _narrow(const ::CORBA::Exception* e) "
                 "{ return dynamic_cast< const %s* >(e); }" % (name, name))
        h.append("  const char* _rep_id() const override { return _repository_id; }")
        h.append('  const char* _name() const override { return "%s"; }' % d.identifier())
        for t, n, sizes in fields:
            h.append("  " + field_decl(t, n, sizes))
        h.append("};")
        self.cdr_decl(full)
        self.cdr_def(full, ["return " + members_io(fields) + ";"])
        if fields:
            src = self.gen.cpp
            args = ", ".join(ctor_param(t, sizes, "_" + n) for t, n, sizes in fields)
            src.append("%s::%s(%s) : ::CORBA::UserException(_repository_id) {" %
                       (full, name, args))
            for t, n, sizes in fields:
                src.append("  " + assign_member(t, n, "_" + n, sizes))
            src.append("}")
            src.append("")

    def union(self, d, h):
        self.gen.unions.union(d, h)

    def constructed(self, members, h):
        for m in members:
            if m.constrType():
                self.gen.nested(m.memberType().decl(), h)

    def typedef(self, d, h):
        t = describe(d.aliasType())
        for dcl in d.declarators():
            name = ident(dcl.identifier())
            if dcl.sizes():
                self.array(dcl, t, h)
                self.gen.any.array(dcl, h, name + "_slice", dcl.sizes()[0])
                continue
            if t.kind in ("basic", "enum"):
                h.append("typedef %s %s;" % (t.name, name))
                h.append("typedef %s& %s_out;" % (t.name, name))
            elif t.kind == "string":
                h.append("typedef char* %s;" % name)
                h.append("typedef ::CORBA::String_var %s_var;" % name)
                h.append("typedef ::CORBA::String_out %s_out;" % name)
            elif t.kind == "wstring":
                h.append("typedef ::CORBA::WChar* %s;" % name)
                h.append("typedef ::CORBA::WString_var %s_var;" % name)
                h.append("typedef ::CORBA::WString_out %s_out;" % name)
            elif t.kind == "objref":
                h.append("typedef %s %s;" % (t.name, name))
                h.append("typedef %s* %s_ptr;" % (t.name, name))
                h.append("typedef ::CORBA::_interface_var< %s > %s_var;" % (t.name, name))
                if t.name == "::CORBA::TypeCode":
                    h.append("typedef ::CORBA::TypeCode_out %s_out;" % name)
                else:
                    h.append("typedef ::orbpoa::ObjOut< %s > %s_out;" % (t.name, name))
            elif t.kind == "sequence":
                h.append("typedef %s %s;" % (t.name, name))
                h.extend(holder_typedefs(name, True))
            elif t.kind in ("struct", "union"):
                h.append("typedef %s %s;" % (t.name, name))
                h.append("typedef %s_var %s_var;" % (t.name, name))
                h.append("typedef %s_out %s_out;" % (t.name, name))
            elif t.kind == "array":
                for suffix in ("", "_slice"):
                    h.append("typedef %s%s %s%s;" % (t.name, suffix, name, suffix))
                h.append("typedef %s_var %s_var;" % (t.name, name))
                h.append("typedef %s_out %s_out;" % (t.name, name))
                h.append("inline %s_slice* %s_alloc() { return %s_alloc(); }" % (name, name, t.name))
                h.append("inline %s_slice* %s_dup(const %s_slice* a) { return %s_dup(a); }"
                         % (name, name, name, t.name))
                h.append("inline void %s_free(%s_slice* a) { %s_free(a); }" % (name, name, t.name))
                h.append("inline void %s_copy(%s_slice* to, const %s_slice* from) "
                         "{ %s_copy(to, from); }" % (name, name, name, t.name))
                self.gen.any.array(dcl, h, name + "_slice", t.dim0)

    def array(self, dcl, elem, h):
        name = ident(dcl.identifier())
        sizes = dcl.sizes()
        dims = "".join("[%d]" % s for s in sizes)
        rest = "".join("[%d]" % s for s in sizes[1:])
        h.append("typedef %s %s%s;" % (elem.storage, name, dims))
        h.append("typedef %s %s_slice%s;" % (elem.storage, name, rest))
        var = "::orbpoa::ArrayVar< %s_slice, %d >" % (name, sizes[0])
        h.append("typedef %s %s_var;" % (var, name))
        if elem.variable:
            h.append("typedef ::orbpoa::ArrayOut< %s_slice, %d > %s_out;" % (name, sizes[0], name))
        else:
            h.append("typedef %s_slice* %s_out;" % (name, name))
        h.append("inline %s_slice* %s_alloc() { return new %s_slice[%d]; }"
                 % (name, name, name, sizes[0]))
        h.append("inline %s_slice* %s_dup(const %s_slice* a) { return %s::dup(a); }"
                 % (name, name, name, var))
        h.append("inline void %s_free(%s_slice* a) { delete[] a; }" % (name, name))
        h.append("inline void %s_copy(%s_slice* to, const %s_slice* from) {" % (name, name, name))
        h.append("  for (int i = 0; i < %d; ++i) ::orbpoa::copy_element(to[i], from[i]);" % sizes[0])
        h.append("}")


def ctor_param(t, sizes, name):
    if sizes:
        return "const %s %s%s" % (t.storage, name, "".join("[%d]" % s for s in sizes))
    return "%s %s" % (param(t, "in"), name)


def assign_member(t, member, value, sizes):
    if sizes:
        return ("::orbpoa::copy_element(%s, *reinterpret_cast< const decltype(%s)* >(%s));"
                % (member, member, value))
    if t.kind == "objref":
        return "%s = %s::_duplicate(%s);" % (member, t.name, value)
    return "%s = %s;" % (member, value)


def depth_guard(d):
    """The reading of a recursive type counts its levels (orbpoa::DepthGuard)."""
    if not is_recursive(d):
        return []
    return ["::orbpoa::DepthGuard _depth;", "if (!_depth.ok()) return ::orbpoa::failed(c);"]


def members_io(fields):
    if not fields:
        return "c != nullptr"
    return " &&\n         ".join(field_io(t, "c", "v." + n, sizes) for t, n, sizes in fields)


def members_io_at(fields):
    """The members read or written at the origin `o` (orbpoa::io_at); a
    bounded string's storage type carries its bound."""
    if not fields:
        return "c != nullptr"
    return " &&\n         ".join("::orbpoa::io_at(c, o, v.%s)" % n for _, n, _ in fields)
