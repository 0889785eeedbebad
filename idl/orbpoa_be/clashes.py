"""Names the C++ mapping makes that two IDL declarations would share.

Beside the name of each declaration the mapping makes names of its own in
the same C++ scope (I_ptr, I_var and I_out of an interface I, S_var and
S_out of a struct, T_slice, T_alloc ... of an array typedef, E_out of an
enum) and the skeleton tree POA_... at the global scope. An IDL file may
declare one of those names itself (typedef long I_ptr; beside interface I,
module POA_M beside module M, struct CORBA); the C++ would not compile, so
each such pair is reported with the file and line of the later of the two.
Names of included files count as well: their headers are included."""

from omniidl import idlast

from .cxxtypes import describe, ident

# Namespaces every generated file sees: an IDL module of that name adds to
# them, any other declaration would clash.
MAPPING_NAMESPACES = ("CORBA", "PortableServer")

NAMESPACE = "namespace"  # namespaces of the same name are one namespace


def what(d, kind=None):
    kind = kind or {idlast.Module: "module", idlast.Interface: "interface", idlast.Forward: "interface",
            idlast.Struct: "struct", idlast.StructForward: "struct",
            idlast.Exception: "exception", idlast.Union: "union",
            idlast.UnionForward: "union", idlast.Enum: "enum",
            idlast.Enumerator: "enumerator", idlast.Const: "constant",
            idlast.Declarator: "typedef", idlast.Operation: "operation",
            idlast.Attribute: "attribute"}.get(type(d), "declaration")
    return "%s '%s'" % (kind, "::".join(d.scopedName()) if hasattr(d, "scopedName")
                         else d.identifier())


class Names:
    def __init__(self):
        self.taken = {}  # (scope, name) -> (owner, declaration or None, kind)
        self.errors = []
        for n in MAPPING_NAMESPACES:
            self.taken[((), n)] = (NAMESPACE, None, None)

    def add(self, scope, name, owner, decl, where=None, kind=None):
        """Takes the C++ name `name` in `scope` for `decl` (a `kind`, by
        default named by its class; reported at `where`, by default the
        declaration itself); the same owner may take it again (a module
        reopened, a forward declaration defined)."""
        key = (scope, name)
        earlier = self.taken.get(key)
        if earlier is None:
            self.taken[key] = (owner, decl, kind)
            return
        if earlier[0] == owner:
            return
        at = where or decl
        full = "::".join(scope + (name,))
        if earlier[1] is None:
            other = "the C++ namespace %s" % name
        else:
            other = "%s (%s:%d)" % (what(earlier[1], earlier[2]), earlier[1].file(),
                                    earlier[1].line())
        self.errors.append("%s:%d: error: the C++ name '%s' of %s is taken by %s; "
                           "rename one of them" % (at.file(), at.line(), full, what(decl, kind),
                                                   other))

    def own(self, d):
        if isinstance(d, (idlast.Operation, idlast.Attribute, idlast.Declarator,
                          idlast.Enumerator)):
            return ("member", id(d))
        return (type(d).__name__.replace("Forward", ""), d.repoId())

    def names(self, scope, d, base, suffixes):
        for s in ("",) + suffixes:
            self.add(scope, base + s, self.own(d), d)

    def decl(self, d, scope):
        if isinstance(d, idlast.Module):
            name = ident(d.identifier())
            self.add(scope, name, NAMESPACE, d)
            for x in d.definitions():
                self.decl(x, scope + (name,))
        elif isinstance(d, (idlast.Interface, idlast.Forward)):
            name = ident(d.identifier())
            self.add(scope, name, ("Interface", d.repoId()), d)
            for s in ("_ptr", "_var", "_out"):
                self.add(scope, name + s, ("Interface", d.repoId()), d)
            self.skeleton(d, scope + (name,))
            if isinstance(d, idlast.Interface):
                inner = scope + (name,)
                for x in d.contents():
                    if isinstance(x, idlast.Operation):
                        self.add(inner, ident(x.identifier()), self.own(x), x)
                    elif isinstance(x, idlast.Attribute):
                        for n in x.identifiers():
                            self.add(inner, ident(n), self.own(x), x)
                    else:
                        self.decl(x, inner)
        elif isinstance(d, (idlast.StructForward, idlast.UnionForward)):
            self.add(scope, ident(d.identifier()), self.own(d), d)
        elif isinstance(d, (idlast.Struct, idlast.Exception)):
            name = ident(d.identifier())
            suffixes = () if isinstance(d, idlast.Exception) else ("_var", "_out")
            self.names(scope, d, name, suffixes)
            self.members(d, scope + (name,))
        elif isinstance(d, idlast.Union):
            name = ident(d.identifier())
            self.names(scope, d, name, ("_var", "_out"))
            inner = scope + (name,)
            if d.constrType():
                self.decl(d.switchType().decl(), inner)
            for c in d.cases():
                if c.constrType():
                    self.decl(c.caseType().decl(), inner)
                self.add(inner, ident(c.declarator().identifier()), self.own(c.declarator()),
                         c.declarator(), c, "branch")
        elif isinstance(d, idlast.Enum):
            self.names(scope, d, ident(d.identifier()), ("_out",))
            for e in d.enumerators():
                self.add(scope, ident(e.identifier()), self.own(e), e)
        elif isinstance(d, idlast.Const):
            self.add(scope, ident(d.identifier()), self.own(d), d)
        elif isinstance(d, idlast.Typedef):
            if d.constrType():
                self.decl(d.aliasType().decl(), scope)
            for dcl in d.declarators():
                self.names(scope, dcl, ident(dcl.identifier()), typedef_suffixes(d, dcl))

    def members(self, d, scope):
        for m in d.members():
            if m.constrType():
                self.decl(m.memberType().decl(), scope)
            for dcl in m.declarators():
                self.add(scope, ident(dcl.identifier()), self.own(dcl), dcl, m, "member")

    def skeleton(self, d, names):
        """The skeleton class POA_I (top level) or POA_M::...::I."""
        owner = ("Skeleton", d.repoId())
        if len(names) == 1:
            self.add((), "POA_" + names[0], owner, d)
            return
        scope = ()
        for i, n in enumerate(names[:-1]):
            n = "POA_" + n if i == 0 else n
            self.add(scope, n, NAMESPACE, d)
            scope += (n,)
        self.add(scope, names[-1], owner, d)


def typedef_suffixes(d, dcl):
    if dcl.sizes():
        return ("_slice", "_var", "_out", "_alloc", "_dup", "_free", "_copy", "_forany")
    kind = describe(d.aliasType()).kind
    return {"basic": ("_out",), "enum": ("_out",), "objref": ("_ptr", "_var", "_out"),
            "array": ("_slice", "_var", "_out", "_alloc", "_dup", "_free", "_copy", "_forany")
            }.get(kind, ("_var", "_out"))


def check(tree):
    """The clash messages for the whole tree (included files too)."""
    n = Names()
    for d in tree.declarations():
        n.decl(d, ())
    return n.errors
