"""The constructs the generated mapping does not cover: each is reported
with the file and line of the declaration that uses it."""

from omniidl import idlast, idltype

TYPE_NAMES = {
    idltype.tk_Principal: "'Principal'",
    idltype.tk_fixed: "'fixed'",
    idltype.tk_longdouble: "'long double'",
    idltype.tk_value: "'valuetype'",
    idltype.tk_value_box: "'valuetype'",
    idltype.tk_native: "'native'",
    idltype.tk_abstract_interface: "abstract interface",
    idltype.tk_local_interface: "local interface",
}

# C++ compilers stop at some depth of nested namespaces (g++: 255) and of
# brackets (clang: 256); the scopes of an IDL file (modules, interfaces and
# types declared in types) may nest this deep.
MAX_NESTING = 128

SCOPES = (idlast.Module, idlast.Interface, idlast.Struct, idlast.Exception, idlast.Union)

VALUE_DECLS = tuple(getattr(idlast, n) for n in
                    ("Value", "ValueAbs", "ValueBox", "ValueForward") if hasattr(idlast, n))


class Refusals:
    def __init__(self):
        self.errors = []

    def add(self, decl, what):
        self.errors.append("%s:%d: error: %s is not supported by orbpoa-idl" %
                           (decl.file(), decl.line(), what))

    def type(self, decl, t, seen=None):
        if seen is None:
            seen = set()
        if id(t) in seen:
            return
        seen.add(id(t))
        k = t.kind()
        if k in TYPE_NAMES:
            self.add(decl, TYPE_NAMES[k])
            return
        if k == idltype.tk_sequence:
            self.type(decl, t.seqType(), seen)
        elif k == idltype.tk_objref:
            d = t.decl()
            if isinstance(d, (idlast.Interface, idlast.Forward)):
                if d.abstract():
                    self.add(decl, "abstract interface")
                elif d.local():
                    self.add(decl, "local interface")
                elif isinstance(d, idlast.Forward) and d.fullDecl() is None:
                    # Its stubs would need the class of the interface.
                    self.errors.append("%s:%d: error: interface '%s' is used but not defined "
                                       "(here or in an included file)" %
                                       (decl.file(), decl.line(), "::".join(d.scopedName())))
        elif k == idltype.tk_alias:
            self.type(decl, t.decl().alias().aliasType(), seen)

    def decl(self, d, depth=0):
        if isinstance(d, SCOPES):
            depth += 1
            if depth > MAX_NESTING:
                self.errors.append("%s:%d: error: '%s' is nested %d scopes deep; orbpoa-idl takes "
                                   "at most %d" % (d.file(), d.line(), d.identifier(), depth,
                                                   MAX_NESTING))
                return
        if isinstance(d, idlast.Module):
            for x in d.definitions():
                self.decl(x, depth)
        elif isinstance(d, idlast.Interface) or isinstance(d, idlast.Forward):
            if d.abstract():
                self.add(d, "abstract interface")
            elif d.local():
                self.add(d, "local interface")
            elif isinstance(d, idlast.Interface):
                for x in d.contents():
                    self.decl(x, depth)
        elif isinstance(d, idlast.Native):
            self.add(d, "'native'")
        elif VALUE_DECLS and isinstance(d, VALUE_DECLS):
            self.add(d, "'valuetype'")
        elif isinstance(d, idlast.Const):
            self.type(d, d.constType())
        elif isinstance(d, idlast.Typedef):
            if d.constrType():
                self.decl(d.aliasType().decl(), depth)
            self.type(d, d.aliasType())
        elif isinstance(d, (idlast.Struct, idlast.Exception)):
            for m in d.members():
                if m.constrType():
                    self.decl(m.memberType().decl(), depth)
                self.type(m, m.memberType())
        elif isinstance(d, idlast.Union):
            if d.constrType():
                self.decl(d.switchType().decl(), depth)
            self.type(d, d.switchType())
            for c in d.cases():
                if c.constrType():
                    self.decl(c.caseType().decl(), depth)
                self.type(c, c.caseType())
                if c.declarator().sizes():
                    self.add(c, "an anonymous array as a union branch (name it with a typedef)")
        elif isinstance(d, idlast.Operation):
            if d.contexts():
                self.add(d, "'context'")
            self.type(d, d.returnType())
            for p in d.parameters():
                self.type(p, p.paramType())
        elif isinstance(d, idlast.Attribute):
            self.type(d, d.attrType())


def check(tree):
    """The refusal messages for the whole tree (included files too)."""
    r = Refusals()
    for d in tree.declarations():
        r.decl(d)
    return r.errors
