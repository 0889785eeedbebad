"""orbpoa's back end of the omniidl front end: writes, for x.idl, the C++
header x.h and source x.cpp of the standard C++ mapping on the orbpoa
runtime (orbpoa_idl.h, orbpoa_calls.h).

Run as omniidl -p <dir of this package> -b orbpoa_be -Wbout=DIR x.idl, or
with the output directory in the environment variable ORBPOA_IDL_OUT (the
front end cuts -Wb arguments at commas); the orbpoa-idl command does that.
Declarations of included IDL files are not written again: x.h includes
their headers (y.idl gives "y.h")."""

import os
import re
import sys
import threading

from omniidl import idlast

from . import clashes, refuse
from .cxxtypes import ident
from .gen_types import TypeGen, const_decl
from .gen_unions import UnionGen
from .gen_interfaces import InterfaceGen
from .gen_any import AnyGen, write_ops


class Generator:
    def __init__(self, tree):
        self.tree = tree
        self.h = []      # declarations, in IDL order
        self.cdr = []    # marshalling specializations (namespace orbpoa)
        self.poa = []    # skeleton classes
        self.cpp = []    # definitions
        self.anyops = []  # any operators: (module path, lines)
        self.module_path = []
        self.types = TypeGen(self)
        self.unions = UnionGen(self)
        self.ifaces = InterfaceGen(self)
        self.any = AnyGen(self)
        self.where = None  # the declaration being written

    def decl(self, d, h, in_class):
        if not d.mainFile():
            return
        self.where = d
        if isinstance(d, idlast.Module):
            h.append("namespace %s {" % ident(d.identifier()))
            h.append("")
            self.module_path.append(d.identifier())
            for x in d.definitions():
                self.decl(x, h, False)
            self.module_path.pop()
            h.append("}  // namespace %s" % ident(d.identifier()))
            h.append("")
        elif isinstance(d, idlast.Interface):
            def body(lines):
                for x in d.declarations():
                    nested = []
                    self.decl(x, nested, True)
                    lines.extend("  " + l if l else l for l in nested)
            self.ifaces.interface(d, h, body)
            self.any.constant(d, h, False)
            self.any.interface(d)
            h.append("")
        elif isinstance(d, idlast.Forward):
            self.ifaces.forward(d, h)
            h.append("")
        elif isinstance(d, idlast.Const):
            h.extend(const_decl(d, in_class))
        elif isinstance(d, idlast.Enum):
            self.types.enum(d, h)
            self.any.constant(d, h, in_class)
            self.any.enum(d)
        elif isinstance(d, idlast.Struct):
            self.types.struct(d, h)
            self.any.constant(d, h, in_class)
            self.any.struct(d)
            h.append("")
        elif isinstance(d, idlast.Exception):
            self.types.exception(d, h)
            self.any.constant(d, h, in_class)
            self.any.exception(d)
            h.append("")
        elif isinstance(d, idlast.Union):
            self.types.union(d, h)
            self.any.constant(d, h, in_class)
            self.any.struct(d)
            h.append("")
        elif isinstance(d, idlast.Typedef):
            if d.constrType():
                self.decl(d.aliasType().decl(), h, in_class)
            self.types.typedef(d, h)
            for dcl in d.declarators():
                self.any.constant(dcl, h, in_class)
        elif isinstance(d, idlast.StructForward):
            h.append("struct %s;" % ident(d.identifier()))
        elif isinstance(d, idlast.UnionForward):
            h.append("class %s;" % ident(d.identifier()))

    def nested(self, d, h):
        """Writes the constructed type d declared inside another type."""
        lines = []
        self.decl(d, lines, True)
        h.extend("  " + l if l else l for l in lines)

    def run(self):
        for d in self.tree.declarations():
            self.decl(d, self.h, False)


def header_name(idl_file):
    return os.path.splitext(os.path.basename(idl_file))[0] + ".h"


BINDING_IDL = ("orb.idl", "ir.idl")


def included_files(tree):
    seen, order = set(), []
    for d in tree.declarations():
        # orb.idl and ir.idl declare what the binding has (orbpoa_idl.h): no header.
        if not d.mainFile() and d.file() not in seen and os.path.basename(d.file()) not in BINDING_IDL:
            seen.add(d.file())
            order.append(d.file())
    return order


def write(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# Deep IDL (modules in modules, long chains of bases or typedefs) is walked
# recursively: the back end runs on a thread of its own with room for that.
STACK_BYTES = 512 << 20
RECURSION_LIMIT = 200000


def run(tree, args):
    outcome = []

    def work():
        try:
            outcome.append(compile_tree(tree, args))
        except BaseException as e:  # reported below, with the place it was met
            outcome.append(e)

    try:
        threading.stack_size(STACK_BYTES)
        worker = threading.Thread(target=work)
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(RECURSION_LIMIT)
        try:
            worker.start()
        except RuntimeError:  # no room for such a stack: the usual depth
            sys.setrecursionlimit(limit)
            work()
        else:
            worker.join()
    except (ValueError, RuntimeError):  # no such stack size on this system
        work()
    result = outcome[0] if outcome else None
    if isinstance(result, SystemExit):
        raise result
    if isinstance(result, BaseException):
        where = getattr(result, "where", None)
        place = "%s:%d" % ((where.file(), where.line()) if where else (tree.file(), 1))
        sys.stderr.write("%s: internal error: orbpoa-idl cannot compile this (%s: %s)\n" %
                         (place, type(result).__name__, result))
        sys.exit(1)


def compile_tree(tree, args):
    options = dict(a.split("=", 1) for a in args if "=" in a)
    out = options.get("out") or os.environ.get("ORBPOA_IDL_OUT") or "."
    errors = refuse.check(tree) or clashes.check(tree)
    if errors:
        for e in errors:
            sys.stderr.write(e + "\n")
        sys.exit(1)
    gen = Generator(tree)
    try:
        gen.run()
    except Exception as e:
        e.where = gen.where
        raise
    main = tree.file()
    base = os.path.splitext(os.path.basename(main))[0]
    guard = "ORBPOA_IDL_" + re.sub(r"[^A-Za-z0-9]", "_", base).upper() + "_H"
    note = "// Generated by orbpoa-idl from %s; do not edit." % os.path.basename(main)
    h = [note, "#ifndef " + guard, "#define " + guard, "", "#include <orbpoa_idl.h>"]
    h += ['#include "%s"' % header_name(f) for f in included_files(tree)]
    h += [""] + gen.h
    h += ["namespace orbpoa {"] + gen.cdr + ["}  // namespace orbpoa", ""]
    h += write_ops(gen.anyops) + [""]
    h += gen.poa
    h += ["", "#endif  // " + guard]
    cpp = [note, '#include "%s.h"' % base, "", "#include <cstring>", "",
           "#include <orbpoa_calls.h>", ""] + gen.cpp
    write(os.path.join(out, base + ".h"), h)
    write(os.path.join(out, base + ".cpp"), cpp)
