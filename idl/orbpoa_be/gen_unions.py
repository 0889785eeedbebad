"""C++ for IDL unions: the discriminator with _d(), an accessor and
modifiers per branch, _default(), and the marshalling (the discriminator,
then the branch it selects)."""

from omniidl import idlast, idltype

from .cxxtypes import describe, ident, scoped, decl_variable, io_storage
from .gen_types import literal, holder_typedefs, field_decl, depth_guard


def label_key(value):
    if isinstance(value, idlast.Enumerator):
        return value.value()
    if isinstance(value, str):
        return ord(value)
    return int(value)


def unused_value(switch, used):
    """A discriminator value no label names (None when every value is
    named), as a literal."""
    t = switch.unalias()
    kind = t.kind()
    if kind == idltype.tk_enum:
        for e in t.decl().enumerators():
            if e.value() not in used:
                return scoped(e.scopedName())
        return None
    if kind == idltype.tk_boolean:
        for v in (0, 1):
            if v not in used:
                return "true" if v else "false"
        return None
    limit = 256 if kind == idltype.tk_char else 1 << 16
    for v in range(limit):
        if v not in used:
            return literal(switch, kind, chr(v) if kind == idltype.tk_char else v)
    return None


class UnionGen:
    def __init__(self, gen):
        self.gen = gen

    def union(self, d, h):
        name = ident(d.identifier())
        full = scoped(d.scopedName())
        disc = describe(d.switchType())
        kind = d.switchType().unalias().kind()
        used = set()
        branches = []
        has_default = False
        for c in d.cases():
            labels = []
            is_default = False
            for lab in c.labels():
                if lab.default():
                    is_default = has_default = True
                else:
                    used.add(label_key(lab.value()))
                    labels.append(literal(d.switchType(), kind, lab.value()))
            branches.append((describe(c.caseType()), ident(c.declarator().identifier()),
                             labels, is_default))
        spare = unused_value(d.switchType(), used)
        first = branches[0][2][0] if branches[0][2] else spare
        if first is None:
            first = "%s()" % disc.name
        h.append("class %s {" % name)
        h.append(" public:")
        if d.constrType():
            self.gen.nested(d.switchType().decl(), h)
        for c in d.cases():
            if c.constrType():
                self.gen.nested(c.caseType().decl(), h)
        # Branches are stored as _orbpoa_<identifier> and the discriminator
        # as _orbpoa_0d: no IDL identifier starts with a digit, so no branch
        # (not even one called d) can take its name.
        h.append("  %s() : _orbpoa_0d(%s) {}" % (name, first))
        h.append("  void _d(%s d) { _orbpoa_0d = d; }" % disc.name)
        h.append("  %s _d() const { return _orbpoa_0d; }" % disc.name)
        if spare is not None and not has_default:
            h.append("  void _default() { _orbpoa_0d = %s; }" % spare)
        for t, n, labels, is_default in branches:
            select = labels[0] if labels else spare
            self.accessors(h, t, n, select)
        h.append("  %s _orbpoa_0d;" % disc.name)
        for t, n, labels, is_default in branches:
            h.append("  " + field_decl(t, "_orbpoa_" + n, []))
        h.append("};")
        h.extend(holder_typedefs(name, decl_variable(d)))
        self.gen.types.cdr_decl(full)
        body = depth_guard(d) + ["if (!::orbpoa::io(c, v._orbpoa_0d)) return false;"]
        default_branch = None
        for t, n, labels, is_default in branches:
            if is_default:
                default_branch = (t, n)
            if labels:
                cond = " || ".join("v._orbpoa_0d == %s" % l for l in labels)
                body.append("if (%s) return %s;" % (cond, io_storage(t, "c", "v._orbpoa_" + n)))
        if default_branch:
            t, n = default_branch
            body.append("return %s;" % io_storage(t, "c", "v._orbpoa_" + n))
        else:
            body.append("return true;")
        self.gen.types.cdr_def(full, body)

    def accessors(self, h, t, n, select):
        m = "_orbpoa_" + n
        set_d = "_orbpoa_0d = %s; " % select
        if t.kind in ("basic", "enum"):
            h.append("  void %s(%s v) { %s%s = v; }" % (n, t.name, set_d, m))
            h.append("  %s %s() const { return %s; }" % (t.name, n, m))
        elif t.kind in ("string", "wstring"):
            ch = "char" if t.kind == "string" else "::CORBA::WChar"
            h.append("  void %s(%s* v) { %s%s = v; }" % (n, ch, set_d, m))
            h.append("  void %s(const %s* v) { %s%s = v; }" % (n, ch, set_d, m))
            h.append("  void %s(const %s& v) { %s%s = v; }" % (n, t.storage, set_d, m))
            h.append("  const %s* %s() const { return %s.in(); }" % (ch, n, m))
        elif t.kind == "array":
            h.append("  void %s(const %s v) { %s%s_copy(%s, v); }" % (n, t.name, set_d, t.name, m))
            h.append("  %s* %s() { return %s; }" % (t.slice, n, m))
            h.append("  const %s* %s() const { return %s; }" % (t.slice, n, m))
        elif t.kind == "objref":
            h.append("  void %s(%s* v) { %s%s = %s::_duplicate(v); }" % (n, t.name, set_d, m, t.name))
            h.append("  %s* %s() const { return %s.in(); }" % (t.name, n, m))
        else:
            h.append("  void %s(const %s& v) { %s%s = v; }" % (n, t.name, set_d, m))
            h.append("  const %s& %s() const { return %s; }" % (t.name, n, m))
            h.append("  %s& %s() { return %s; }" % (t.name, n, m))
