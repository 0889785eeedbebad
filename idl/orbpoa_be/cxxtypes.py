"""How IDL types map to C++: names, storage, parameter passing, and the
marshalling expressions the stubs and skeletons write."""

from omniidl import idlast, idltype

from .cxxmacros import MACROS, MACRO_PREFIXES

KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch
char char8_t char16_t char32_t class compl concept const consteval constexpr constinit
const_cast continue co_await co_return co_yield decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int
long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor
xor_eq""".split())

BASIC = {
    idltype.tk_short: "::CORBA::Short",
    idltype.tk_long: "::CORBA::Long",
    idltype.tk_ushort: "::CORBA::UShort",
    idltype.tk_ulong: "::CORBA::ULong",
    idltype.tk_longlong: "::CORBA::LongLong",
    idltype.tk_ulonglong: "::CORBA::ULongLong",
    idltype.tk_float: "::CORBA::Float",
    idltype.tk_double: "::CORBA::Double",
    idltype.tk_boolean: "::CORBA::Boolean",
    idltype.tk_char: "::CORBA::Char",
    idltype.tk_wchar: "::CORBA::WChar",
    idltype.tk_octet: "::CORBA::Octet",
}


# Namespaces the generated code relies on: an IDL module of that name would
# add to them (and a type would hide them).
RUNTIME_NAMESPACES = {"std", "orbpoa"}

ESCAPED = KEYWORDS | MACROS | RUNTIME_NAMESPACES


def ident(name):
    """A C++ identifier for an IDL identifier: C++ keywords, macro names and
    the runtime's namespaces get the prefix _cxx_."""
    return "_cxx_" + name if name in ESCAPED or name.startswith(MACRO_PREFIXES) else name


def scoped(names):
    return "::" + "::".join(ident(n) for n in names)


def poa_scoped(names):
    return "::POA_" + "::".join(ident(n) for n in names)


def is_object(decl):
    return decl.scopedName() == ["CORBA", "Object"]


class Type:
    """One IDL type as the generated code uses it.

    kind: void, basic, enum, string, wstring, objref, struct, union,
    sequence or array; name: the C++ type; storage: the C++ type that owns
    a value (struct member, sequence element, local variable); variable:
    whether the type is of variable size; bound: of a string; slice and
    dim0: of an array."""

    def __init__(self, kind, name, storage=None, variable=False, bound=0):
        self.kind = kind
        self.name = name
        self.storage = storage or name
        self.variable = variable
        self.bound = bound
        self.slice = None
        self.dim0 = 0


_variable_cache = {}


def decl_variable(decl):
    """Whether a struct, union or exception is of variable size."""
    decl = full_decl(decl)
    key = id(decl)
    if key in _variable_cache:
        return _variable_cache[key]
    _variable_cache[key] = False  # a recursive type goes through a sequence
    if isinstance(decl, idlast.Union):
        types = [c.caseType() for c in decl.cases()]
    else:
        types = [m.memberType() for m in decl.members()]
    result = any(describe(t).variable for t in types)
    _variable_cache[key] = result
    return result


ANY = "::CORBA::Any"
TYPECODE = "::CORBA::TypeCode"


def full_decl(decl):
    """The declaration of a struct or union for its forward declaration."""
    if isinstance(decl, (idlast.StructForward, idlast.UnionForward)):
        return decl.fullDecl() or decl
    return decl


def is_recursive(decl):
    """Whether a struct or union contains itself (through sequences)."""
    target = full_decl(decl).repoId()
    seen = set()

    def walk(t):
        k = t.kind()
        if k == idltype.tk_sequence:
            return walk(t.seqType())
        if k == idltype.tk_alias:
            return walk(t.decl().alias().aliasType())
        if k in (idltype.tk_struct, idltype.tk_union, idltype.tk_except,
                 idltype.ot_structforward, idltype.ot_unionforward):
            d = full_decl(t.decl())
            if d.repoId() == target:
                return True
            if d.repoId() in seen:
                return False
            seen.add(d.repoId())
            return members(d)
        return False

    def members(d):
        if isinstance(d, idlast.Union):
            return any(walk(c.caseType()) for c in d.cases())
        if hasattr(d, "members"):
            return any(walk(m.memberType()) for m in d.members())
        return False

    return members(full_decl(decl))


def describe(t):
    k = t.kind()
    if k in (idltype.ot_structforward, idltype.ot_unionforward):
        decl = full_decl(t.decl())
        kind = "struct" if k == idltype.ot_structforward else "union"
        return Type(kind, scoped(decl.scopedName()), variable=decl_variable(decl))
    if k == idltype.tk_any:
        return Type("struct", ANY, variable=True)
    if k == idltype.tk_TypeCode:
        return Type("objref", TYPECODE, "::CORBA::TypeCode_var", True)
    if k in BASIC:
        return Type("basic", BASIC[k])
    if k == idltype.tk_void:
        return Type("void", "void")
    if k == idltype.tk_string:
        storage = "::orbpoa::BoundedString< %dU >" % t.bound() if t.bound() else \
            "::CORBA::String_var"
        return Type("string", "char*", storage, True, t.bound())
    if k == idltype.tk_wstring:
        storage = "::orbpoa::BoundedWString< %dU >" % t.bound() if t.bound() else \
            "::CORBA::WString_var"
        return Type("wstring", "::CORBA::WChar*", storage, True, t.bound())
    if k == idltype.tk_sequence:
        elem = describe(t.seqType())
        if t.bound():
            name = "::orbpoa::Sequence< %s, %dU >" % (elem.storage, t.bound())
        else:
            name = "::orbpoa::Sequence< %s >" % elem.storage
        return Type("sequence", name, variable=True)
    if k == idltype.tk_objref:
        decl = t.decl()
        name = "::CORBA::Object" if is_object(decl) else scoped(decl.scopedName())
        return Type("objref", name, "::CORBA::_interface_var< %s >" % name, True)
    if k in (idltype.tk_struct, idltype.tk_union, idltype.tk_except):
        decl = t.decl()
        kind = {idltype.tk_struct: "struct", idltype.tk_union: "union",
                idltype.tk_except: "struct"}[k]
        return Type(kind, scoped(decl.scopedName()), variable=decl_variable(decl))
    if k == idltype.tk_enum:
        return Type("enum", scoped(t.decl().scopedName()))
    if k == idltype.tk_alias:
        decl = t.decl()
        if decl.sizes():
            elem = describe(decl.alias().aliasType())
            d = Type("array", scoped(decl.scopedName()), variable=elem.variable)
            d.slice = d.name + "_slice"
            d.dim0 = decl.sizes()[0]
            return d
        inner = describe(decl.alias().aliasType())
        if inner.kind in ("sequence", "struct", "union", "array"):
            alias = Type(inner.kind, scoped(decl.scopedName()), None, inner.variable,
                         inner.bound)
            alias.slice = inner.slice
            alias.dim0 = inner.dim0
            return alias
        return inner
    raise ValueError("no C++ mapping for type kind %d" % k)


def param(d, direction):
    """The C++ type of a parameter (in, inout, out) or of the return value."""
    n, k = d.name, d.kind
    if k == "void":
        return "void"
    if k in ("basic", "enum"):
        return {"in": n, "inout": n + "&", "out": n + "&", "return": n}[direction]
    if k == "string":
        return {"in": "const char*", "inout": "char*&", "out": "::CORBA::String_out",
                "return": "char*"}[direction]
    if k == "wstring":
        return {"in": "const ::CORBA::WChar*", "inout": "::CORBA::WChar*&",
                "out": "::CORBA::WString_out", "return": "::CORBA::WChar*"}[direction]
    if k == "objref":
        out = "::CORBA::TypeCode_out" if n == TYPECODE else "::orbpoa::ObjOut< %s >" % n
        return {"in": n + "*", "inout": n + "*&", "out": out,
                "return": n + "*"}[direction]
    if k in ("struct", "union", "sequence"):
        if direction == "in":
            return "const %s&" % n
        if direction == "inout":
            return n + "&"
        if direction == "out":
            if n == ANY:
                return "::CORBA::Any_out"
            return n + "&" if not d.variable else "::orbpoa::Out< %s >" % n
        return n if not d.variable else n + "*"
    if k == "array":
        if direction == "in":
            return "const " + n
        if direction == "inout":
            return n
        if direction == "out":
            return n if not d.variable else "::orbpoa::ArrayOut< %s, %d >" % (d.slice, d.dim0)
        return d.slice + "*"
    raise ValueError(k)


def holder(d):
    """A local variable type that owns a returned or out value (skeleton
    out/return locals, stub temporaries)."""
    if d.kind in ("basic", "enum"):
        return d.name
    if d.kind in ("string", "wstring", "objref"):
        return d.storage
    if d.kind == "array":
        return "::orbpoa::ArrayVar< %s, %d >" % (d.slice, d.dim0)
    if d.name == ANY:
        return "::CORBA::Any_var"
    if d.variable:
        return "::orbpoa::Var< %s >" % d.name
    return d.name


def owned_by_pointer(d):
    """Whether the holder of a returned or out value is a pointer holder."""
    return d.kind == "array" or (d.kind in ("struct", "union", "sequence") and d.variable)


def put(d, cdr, value):
    """An expression writing a value given as a parameter of type param(d, in)
    or as storage."""
    if d.kind == "string":
        return "::orbpoa::put_string(%s, %s, %dU)" % (cdr, value, d.bound)
    if d.kind == "wstring":
        return "::orbpoa::put_wstring(%s, %s, %dU)" % (cdr, value, d.bound)
    if d.kind == "objref" and d.name == TYPECODE:
        return "::orbpoa::put_typecode(%s, %s)" % (cdr, value)
    if d.kind == "objref":
        return "::orbpoa::put_object(%s, %s)" % (cdr, value)
    if d.kind == "array":
        return "::orbpoa::slice_io(%s, %s, %d)" % (cdr, value, d.dim0)
    if d.kind in ("basic", "enum"):
        return "::orbpoa::io(%s, %s)" % (cdr, value)
    return "::orbpoa::io(%s, const_cast< %s& >(%s))" % (cdr, d.name, value)


def io_storage(d, cdr, lvalue):
    """An expression reading or writing a value held in its storage type."""
    if d.kind == "string" and d.bound:
        return "::orbpoa::string_io(%s, %s, %dU)" % (cdr, lvalue, d.bound)
    if d.kind == "wstring" and d.bound:
        return "::orbpoa::wstring_io(%s, %s, %dU)" % (cdr, lvalue, d.bound)
    return "::orbpoa::io(%s, %s)" % (cdr, lvalue)


def io_holder(d, cdr, h):
    """An expression reading or writing a value held by holder(d) `h`."""
    if d.kind == "array":
        return "(%s.ptr() && ::orbpoa::slice_io(%s, %s.ptr(), %d))" % (h, cdr, h, d.dim0)
    if owned_by_pointer(d):
        return "(%s.ptr() && ::orbpoa::io(%s, *%s.ptr()))" % (h, cdr, h)
    return io_storage(d, cdr, h)


def new_holder(d, h):
    """A declaration of holder `h` ready to be read into."""
    if d.kind == "array":
        return "%s %s(%s_alloc());" % (holder(d), h, d.name)
    if owned_by_pointer(d):
        return "%s %s(new %s);" % (holder(d), h, d.name)
    if d.kind in ("basic", "enum"):
        return "%s %s{};" % (holder(d), h)
    return "%s %s;" % (holder(d), h)
