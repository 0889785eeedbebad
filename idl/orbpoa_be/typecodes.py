"""The TypeCode of each IDL type, as the CDR bytes (little-endian, from an
alignment origin at the first byte) that orbpoa::typecode_constant reads:
every constant carries its whole type, so no constant needs another one to
be made first. A struct or union met again inside itself is an indirection
back to its own start."""

import struct

from omniidl import idlast, idltype

from .cxxtypes import full_decl

OBJECT_ID = "IDL:omg.org/CORBA/Object:1.0"


class Writer:
    def __init__(self):
        self.b = bytearray()
        self.origins = [0]
        self.lengths = []
        self.open = {}  # repository id of a struct or union being written -> its start

    def align(self, n):
        while (len(self.b) - self.origins[-1]) % n:
            self.b.append(0)

    def put(self, fmt, size, v):
        self.align(size)
        self.b += struct.pack("<" + fmt, v)

    def octet(self, v):
        self.b.append(v & 0xff)

    def ulong(self, v):
        self.put("I", 4, v)

    def long(self, v):
        self.put("i", 4, v)

    def string(self, s):
        data = s.encode("latin-1")
        self.ulong(len(data) + 1)
        self.b += data + b"\0"

    def begin(self):
        self.align(4)
        self.lengths.append(len(self.b))
        self.ulong(0)
        self.origins.append(len(self.b))
        self.octet(1)  # little-endian

    def end(self):
        at = self.lengths.pop()
        self.origins.pop()
        self.b[at:at + 4] = struct.pack("<I", len(self.b) - at - 4)

    # ------------------------------------------------------------ types

    def type(self, t):
        k = t.kind()
        if k in (idltype.ot_structforward, idltype.ot_unionforward):
            return self.decl(full_decl(t.decl()))
        if k in (idltype.tk_string, idltype.tk_wstring):
            self.ulong(k)
            self.ulong(t.bound())
        elif k == idltype.tk_sequence:
            self.ulong(k)
            self.begin()
            self.type(t.seqType())
            self.ulong(t.bound())
            self.end()
        elif k == idltype.tk_fixed:
            self.ulong(k)
            self.put("H", 2, t.digits())
            self.put("h", 2, t.scale())
        elif k in (idltype.tk_objref, idltype.tk_struct, idltype.tk_union, idltype.tk_enum,
                   idltype.tk_except, idltype.tk_alias):
            self.decl(t.decl())
        else:
            self.ulong(k)  # a basic type: the kind alone

    def header(self, kind, decl):
        self.ulong(kind)
        self.begin()
        self.string(decl.repoId())
        self.string(decl.identifier())

    def decl(self, d):
        d = full_decl(d)
        if isinstance(d, (idlast.Interface, idlast.Forward)):
            if d.scopedName() == ["CORBA", "Object"]:
                self.ulong(idltype.tk_objref)
                self.begin()
                self.string(OBJECT_ID)
                self.string("Object")
            else:
                self.header(idltype.tk_objref, d)
            self.end()
        elif isinstance(d, (idlast.Struct, idlast.Exception, idlast.Union)):
            rid = d.repoId()
            if rid in self.open:
                self.ulong(0xffffffff)
                self.long(self.open[rid] - len(self.b))
                return
            self.align(4)
            self.open[rid] = len(self.b)
            if isinstance(d, idlast.Union):
                self.union(d)
            else:
                kind = idltype.tk_except if isinstance(d, idlast.Exception) else idltype.tk_struct
                self.header(kind, d)
                fields = [(m, dcl) for m in d.members() for dcl in m.declarators()]
                self.ulong(len(fields))
                for m, dcl in fields:
                    self.string(dcl.identifier())
                    self.member(m.memberType(), dcl.sizes())
                self.end()
            del self.open[rid]
        elif isinstance(d, idlast.Enum):
            self.header(idltype.tk_enum, d)
            self.ulong(len(d.enumerators()))
            for e in d.enumerators():
                self.string(e.identifier())
            self.end()
        elif isinstance(d, idlast.Declarator):
            self.header(idltype.tk_alias, d)
            self.member(d.alias().aliasType(), d.sizes())
            self.end()
        else:
            raise ValueError("no TypeCode for %s" % d.__class__.__name__)

    def member(self, t, sizes):
        """t, or arrays of t of the given sizes."""
        if not sizes:
            return self.type(t)
        self.ulong(idltype.tk_array)
        self.begin()
        self.member(t, sizes[1:])
        self.ulong(sizes[0])
        self.end()

    def union(self, d):
        self.header(idltype.tk_union, d)
        switch = d.switchType()
        self.type(switch)
        kind = switch.unalias().kind()
        entries = []
        default = -1
        for c in d.cases():
            for lab in c.labels():
                if lab.default():
                    default = len(entries)
                entries.append((lab, c))
        self.long(default)
        self.ulong(len(entries))
        for lab, c in entries:
            if lab.default():
                self.octet(0)
            else:
                self.label(kind, lab.value())
            self.string(c.declarator().identifier())
            self.member(c.caseType(), c.declarator().sizes())
        self.end()

    def label(self, kind, v):
        if kind == idltype.tk_enum:
            self.ulong(v.value())
        elif kind == idltype.tk_char:
            self.octet(ord(v))
        elif kind == idltype.tk_boolean:
            self.octet(1 if v else 0)
        elif kind == idltype.tk_wchar:
            self.octet(2)
            self.octet(v >> 8)
            self.octet(v & 0xff)
        else:
            fmt = {idltype.tk_short: ("h", 2), idltype.tk_ushort: ("H", 2),
                   idltype.tk_long: ("i", 4), idltype.tk_ulong: ("I", 4),
                   idltype.tk_longlong: ("q", 8), idltype.tk_ulonglong: ("Q", 8)}[kind]
            self.put(fmt[0], fmt[1], v)


def typecode_bytes(d):
    """The CDR of the TypeCode of declaration d (a type or a declarator)."""
    w = Writer()
    w.decl(d)
    return bytes(w.b)


def cxx_bytes(data):
    """data as the lines of a C++ initializer list."""
    out = []
    for i in range(0, len(data), 16):
        out.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return out
