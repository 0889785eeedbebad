"""C++ for IDL interfaces: the interface class that clients call (its
operations are the stubs), and the skeleton POA_...::I that servants derive
from, with its operation table."""

from omniidl import idlast, idltype

from .cxxtypes import (describe, ident, scoped, poa_scoped, param, holder, put,
                       io_storage, io_holder, new_holder, owned_by_pointer)


class Op:
    """One operation as the wire and C++ see it (attributes give _get_ and
    _set_ operations)."""

    def __init__(self, wire, cxx, ret, params, raises, oneway):
        self.wire = wire
        self.cxx = cxx
        self.ret = ret
        self.params = params  # (direction, Type, C++ name)
        self.raises = raises  # exception declarations
        self.oneway = oneway

    def signature(self, qualified=None):
        args = ", ".join("%s %s" % (param(t, d), n) for d, t, n in self.params)
        if qualified:
            # The trailing return type keeps "R ::M::I::op" from reading as
            # one name.
            return "auto %s::%s(%s) -> %s" % (qualified, self.cxx, args,
                                              param(self.ret, "return"))
        return "%s %s(%s)" % (param(self.ret, "return"), self.cxx, args)


def operations(iface):
    ops = []
    for c in iface.callables():
        if isinstance(c, idlast.Operation):
            params = []
            for p in c.parameters():
                direction = {0: "in", 1: "out", 2: "inout"}[p.direction()]
                params.append((direction, describe(p.paramType()), ident(p.identifier())))
            ops.append(Op(c.identifier(), ident(c.identifier()), describe(c.returnType()),
                          params, c.raises(), c.oneway()))
        elif isinstance(c, idlast.Attribute):
            t = describe(c.attrType())
            for name in c.identifiers():
                ops.append(Op("_get_" + name, ident(name), t, [], [], False))
                if not c.readonly():
                    ops.append(Op("_set_" + name, ident(name), describe(idltype.Base(idltype.tk_void)),
                                  [("in", t, "_v")], [], False))
    return ops


def bases(iface):
    out = []
    for b in iface.inherits():
        if isinstance(b, idlast.Declarator):
            b = b.alias().aliasType().unalias().decl()
        out.append(b)
    return out


def ancestors(iface):
    """Every interface iface derives from, each once, nearest first."""
    seen, order = set(), []

    def walk(i):
        for b in bases(i):
            if b.repoId() not in seen:
                seen.add(b.repoId())
                order.append(b)
                walk(b)
    walk(iface)
    return order


def all_operations(iface):
    seen, out = set(), []
    for i in [iface] + ancestors(iface):
        for op in operations(i):
            if op.wire not in seen:
                seen.add(op.wire)
                out.append(op)
    return out


class InterfaceGen:
    def __init__(self, gen):
        self.gen = gen

    def forward(self, d, h):
        name = ident(d.identifier())
        h.append("class %s;" % name)
        h.append("typedef %s* %s_ptr;" % (name, name))
        h.append("typedef ::CORBA::_interface_var< %s > %s_var;" % (name, name))
        h.append("typedef ::orbpoa::ObjOut< %s > %s_out;" % (name, name))

    def interface(self, d, h, body):
        """body(h) writes the nested declarations into the class."""
        name = ident(d.identifier())
        full = scoped(d.scopedName())
        self.forward(d, h)
        base_list = bases(d)
        if base_list:
            inherit = ", ".join("public virtual %s" % scoped(b.scopedName()) for b in base_list)
        else:
            inherit = "public virtual ::CORBA::Object"
        h.append("class %s : %s {" % (name, inherit))
        h.append(" public:")
        h.append('  static constexpr const char* _repository_id = "%s";' % d.repoId())
        h.append("  static %s_ptr _duplicate(%s_ptr obj);" % (name, name))
        h.append("  // Nil for nil and for a reference of another type.")
        h.append("  static %s_ptr _narrow(::CORBA::Object_ptr obj);" % name)
        h.append("  static %s_ptr _unchecked_narrow(::CORBA::Object_ptr obj);" % name)
        h.append("  static %s_ptr _nil() { return nullptr; }" % name)
        h.append("  // Takes obj's reference over and deletes obj (decoding).")
        h.append("  static %s_ptr _orbpoa_adopt(::CORBA::Object_ptr obj);" % name)
        h.append("  void* _cast(const char* intf) override;")
        h.append("")
        body(h)
        for op in operations(d):
            h.append("  virtual %s;" % op.signature())
        h.append("")
        h.append(" protected:")
        h.append("  %s() = default;" % name)
        h.append("  ~%s() override = default;" % name)
        h.append("};")
        self.stubs(d, full, name, base_list)
        self.skeleton(d, full)

    def stubs(self, d, full, name, base_list):
        src = self.gen.cpp
        src.append("auto %s::_unchecked_narrow(::CORBA::Object_ptr obj) -> %s_ptr {" % (full, full))
        src.append("  if (::CORBA::is_nil(obj)) return nullptr;")
        src.append("  return ::orbpoa::make_stub_from(new %s, obj);" % full)
        src.append("}")
        src.append("")
        src.append("auto %s::_duplicate(%s_ptr obj) -> %s_ptr { return _unchecked_narrow(obj); }"
                   % (full, full, full))
        src.append("")
        src.append("auto %s::_narrow(::CORBA::Object_ptr obj) -> %s_ptr {" % (full, full))
        src.append("  if (::CORBA::is_nil(obj)) return nullptr;")
        src.append("  if (dynamic_cast< %s* >(obj) || ::orbpoa::has_type_id(obj, _repository_id))"
                   % full)
        src.append("    return _unchecked_narrow(obj);")
        src.append("  ::CORBA::Environment env;")
        src.append("  if (!obj->_is_a(_repository_id, env)) return nullptr;")
        src.append("  return _unchecked_narrow(obj);")
        src.append("}")
        src.append("")
        src.append("auto %s::_orbpoa_adopt(::CORBA::Object_ptr obj) -> %s_ptr {" % (full, full))
        src.append("  if (::CORBA::is_nil(obj)) return nullptr;")
        src.append("  return ::orbpoa::adopt_reference(new %s, obj);" % full)
        src.append("}")
        src.append("")
        src.append("void* %s::_cast(const char* intf) {" % full)
        src.append("  if (intf && ::std::strcmp(intf, _repository_id) == 0)")
        src.append("    return static_cast< %s* >(this);" % full)
        for b in base_list:
            src.append("  if (void* p = %s::_cast(intf)) return p;" % scoped(b.scopedName()))
        if not base_list:
            src.append("  return ::CORBA::Object::_cast(intf);")
        else:
            src.append("  return nullptr;")
        src.append("}")
        src.append("")
        for op in operations(d):
            self.stub(op, full, poa_scoped(d.scopedName()))

    def stub(self, op, full, skeleton):
        src = self.gen.cpp
        src.append(op.signature(full) + " {")
        if not op.oneway:
            self.direct(op, skeleton)
        src.append('  ::orbpoa::ClientCall _call(this, "%s"%s);' %
                   (op.wire, ", false" if op.oneway else ""))
        sent = [(d, t, n) for d, t, n in op.params if d in ("in", "inout")]
        src.append("  while (CDR* _c = _call.next()) {")
        if sent:
            src.append("    if (!(%s)) _call.encode_failed();" %
                       " &&\n          ".join(put(t, "_c", n) for d, t, n in sent))
        else:
            src.append("    (void)_c;")
        src.append("  }")
        if op.oneway:
            src.append("}")
            src.append("")
            return
        src.append("  if (_call.user_exception()) {")
        if op.raises:
            src.append("    const char* _id = _call.exception_id();")
        for e in op.raises:
            ename = scoped(e.scopedName())
            src.append("    if (::std::strcmp(_id, %s::_repository_id) == 0) {" % ename)
            src.append("      %s _e;" % ename)
            src.append("      if (!::orbpoa::io(_call.reply(), _e)) _call.decode_failed();")
            src.append("      throw _e;")
            src.append("    }")
        src.append("    _call.undeclared_exception();")
        src.append("  }")
        reads = []
        after = []
        if op.ret.kind != "void":
            src.append("  " + new_holder(op.ret, "_ret"))
            reads.append(io_holder(op.ret, "_r", "_ret"))
        for d, t, n in op.params:
            if d == "in":
                continue
            direct = t.kind in ("basic", "enum", "struct", "union", "sequence", "array") and \
                not (d == "out" and owned_by_pointer(t) and t.variable)
            if direct:
                if t.kind == "array":
                    reads.append("::orbpoa::slice_io(_r, %s, %d)" % (n, t.dim0))
                else:
                    reads.append(io_storage(t, "_r", n))
                continue
            tmp = "_t_" + n
            src.append("  " + new_holder(t, tmp))
            reads.append(io_holder(t, "_r", tmp))
            if d == "inout":
                if t.kind == "string":
                    after.append("::CORBA::string_free(%s);" % n)
                elif t.kind == "wstring":
                    after.append("::CORBA::wstring_free(%s);" % n)
                else:
                    after.append("::CORBA::release(%s);" % n)
                after.append("%s = %s._retn();" % (n, tmp))
            else:
                after.append("%s.ptr() = %s._retn();" % (n, tmp))
        if reads:
            src.append("  CDR* _r = _call.reply();")
            src.append("  if (!(%s)) _call.decode_failed();" % " &&\n        ".join(reads))
        for a in after:
            src.append("  " + a)
        if op.ret.kind != "void":
            if op.ret.kind in ("string", "wstring", "objref") or owned_by_pointer(op.ret):
                src.append("  return _ret._retn();")
            else:
                src.append("  return _ret;")
        src.append("}")
        src.append("")

    def direct(self, op, skeleton):
        """The call made straight on a servant of this process (see
        orbpoa::run_direct); the message path follows it in the stub."""
        src = self.gen.cpp
        args = ", ".join(n for d, t, n in op.params)
        call = "_s->%s(%s)" % (op.cxx, args)
        src.append("  {")
        if op.ret.kind != "void":
            src.append("    %s _d_ret%s;" % (holder(op.ret), "{}" if op.ret.kind in ("basic", "enum") else ""))
            call = "_d_ret = " + call
        src.append("    auto _d_body = [&](%s* _s) { %s; };" % (skeleton, call))
        src.append("    bool _d_taken;")
        src.append("    try {")
        src.append('      _d_taken = ::orbpoa::direct_call< %s >(this, "%s", _d_body);' % (skeleton, op.wire))
        for e in op.raises:
            src.append("    } catch (const %s&) {" % scoped(e.scopedName()))
            src.append("      throw;")
        src.append("    } catch (const ::CORBA::SystemException&) {")
        src.append("      throw;")
        src.append("    } catch (...) {")
        src.append("      ::orbpoa::undeclared_direct_exception();")
        src.append("    }")
        if op.ret.kind == "void":
            src.append("    if (_d_taken) return;")
        elif op.ret.kind in ("string", "wstring", "objref") or owned_by_pointer(op.ret):
            src.append("    if (_d_taken) return _d_ret._retn();")
        else:
            src.append("    if (_d_taken) return _d_ret;")
        src.append("  }")

    # ---------------------------------------------------------------- skeleton

    def skeleton(self, d, full):
        names = d.scopedName()
        poa = poa_scoped(names)
        lines = []
        if len(names) == 1:
            cls = "POA_" + ident(names[0])
            opens, closes = [], []
        else:
            cls = ident(names[-1])
            opens = ["namespace POA_%s {" % ident(names[0])] + \
                ["namespace %s {" % ident(n) for n in names[1:-1]]
            closes = ["}" for _ in opens]
        base_list = bases(d)
        if base_list:
            inherit = ", ".join("public virtual %s" % poa_scoped(b.scopedName()) for b in base_list)
        else:
            inherit = "public virtual ::PortableServer::ServantBase"
        lines.extend(opens)
        lines.append("class %s : %s {" % (cls, inherit))
        lines.append(" public:")
        lines.append("  ~%s() override = default;" % cls)
        lines.append("  // The object this servant incarnates (see orbpoa::servant_reference).")
        lines.append("  %s_ptr _this();" % full)
        lines.append("  ::CORBA::Boolean _is_a(const char* id, ::CORBA::Environment& env) override;")
        lines.append("  ::CORBA::Boolean invoke(::CORBA::ServerRequest* request,"
                     " ::CORBA::Environment& env) override;")
        lines.append("")
        for op in operations(d):
            lines.append("  virtual %s = 0;" % op.signature())
        lines.append("")
        lines.append(" protected:")
        lines.append("  %s();" % cls)
        lines.append("};")
        lines.extend(closes)
        self.gen.poa.extend(lines)
        self.skeleton_source(d, full, poa, cls)

    def skeleton_source(self, d, full, poa, cls):
        src = self.gen.cpp
        src.append("%s::%s() {" % (poa, cls))
        src.append("  _intf = const_cast< char* >(%s::_repository_id);" % full)
        src.append("  _generated_skeleton = 1;")
        src.append("}")
        src.append("")
        src.append("auto %s::_this() -> %s_ptr {" % (poa, full))
        src.append("  return %s::_orbpoa_adopt(::orbpoa::servant_reference(this));" % full)
        src.append("}")
        src.append("")
        ids = [d.repoId()] + [b.repoId() for b in ancestors(d)] + ["IDL:omg.org/CORBA/Object:1.0"]
        src.append("auto %s::_is_a(const char* id, ::CORBA::Environment& env) -> ::CORBA::Boolean {"
                   % poa)
        src.append("  static const char* const ids[] = {%s};" % ", ".join('"%s"' % i for i in ids))
        src.append("  if (id)")
        src.append("    for (const char* known : ids)")
        src.append("      if (::std::strcmp(id, known) == 0) return 1;")
        src.append("  return ::PortableServer::ServantBase::_is_a(id, env);")
        src.append("}")
        src.append("")
        ops = sorted(all_operations(d), key=lambda o: o.wire.encode())
        tag = "_".join(d.scopedName())
        for op in ops:
            self.skeleton_op(op, poa, tag)
        src.append("auto %s::invoke(::CORBA::ServerRequest* request,"
                   " ::CORBA::Environment& env) -> ::CORBA::Boolean {" % poa)
        if ops:
            src.append("  static const ::orbpoa::Operation< %s > table[] = {" % poa)
            for op in ops:
                src.append('      {"%s", &_sk_%s_%s},' % (op.wire, tag, op.wire))
            src.append("  };")
            src.append("  ::orbpoa::ServerCall call(request);")
            src.append("  if (const auto* entry = ::orbpoa::find_operation(table, call.operation()))")
            src.append("    return entry->call(this, call);")
        src.append("  return ::PortableServer::ServantBase::invoke(request, env);")
        src.append("}")
        src.append("")

    def skeleton_op(self, op, poa, tag):
        src = self.gen.cpp
        src.append("static ::CORBA::Boolean _sk_%s_%s(%s* _s, ::orbpoa::ServerCall& _call) {"
                   % (tag, op.wire, poa))
        reads, args, writes = [], [], []
        for d, t, n in op.params:
            v = "_a_" + n
            if d in ("in", "inout"):
                src.append("  " + new_holder_in(t, v))
                # An in sequence may be lent from the message (io_in).
                reads.append("::orbpoa::io_in(_a, %s)" % v if d == "in" and t.kind == "sequence"
                             else io_storage(t, "_a", v))
                if t.kind in ("string", "wstring", "objref"):
                    args.append("%s.%s()" % (v, "in" if d == "in" else "inout"))
                else:
                    args.append(v)
                if d == "inout":
                    writes.append(io_storage(t, "_o", v) if t.kind not in ("string", "wstring", "objref")
                                  else put(t, "_o", v + ".in()"))
            elif t.kind == "array" and not t.variable:
                src.append("  %s %s;" % (t.name, v))
                args.append(v)
                writes.append(io_holder_out(t, "_o", v))
                continue
            else:
                src.append("  %s %s%s;" % (holder(t), v, "{}" if t.kind in ("basic", "enum") else ""))
                args.append(v)
                writes.append(io_holder_out(t, "_o", v))
        if reads:
            src.append("  CDR* _a = _call.arguments();")
            src.append("  if (!(%s)) return _call.marshal_failed();" % " &&\n        ".join(reads))
        call = "_s->%s(%s)" % (op.cxx, ", ".join(args))
        if op.ret.kind != "void":
            src.append("  %s _ret%s;" % (holder(op.ret), "{}" if op.ret.kind in ("basic", "enum") else ""))
            call = "_ret = " + call
            writes.insert(0, io_holder_out(op.ret, "_o", "_ret"))
        src.append("  try {")
        src.append("    %s;" % call)
        for e in op.raises:
            ename = scoped(e.scopedName())
            src.append("  } catch (const %s& _e) {" % ename)
            src.append("    CDR* _o = _call.user_exception(%s::_repository_id);" % ename)
            src.append("    if (_o && !::orbpoa::io(_o, const_cast< %s& >(_e))) return _call.encode_failed();"
                       % ename)
            src.append("    return 1;")
        src.append("  } catch (...) {")
        src.append("    return _call.system_exception();")
        src.append("  }")
        src.append("  CDR* _o = _call.result();")
        if writes:
            src.append("  if (_o && !(%s)) return _call.encode_failed();" % " &&\n        ".join(writes))
        else:
            src.append("  (void)_o;")
        src.append("  return 1;")
        src.append("}")
        src.append("")


def new_holder_in(t, v):
    if t.kind in ("basic", "enum"):
        return "%s %s{};" % (t.name, v)
    if t.kind == "array":
        return "%s %s;" % (t.name, v)
    return "%s %s;" % (t.storage, v)


def io_holder_out(t, cdr, h):
    if t.kind in ("string", "wstring", "objref"):
        return put(t, cdr, h + ".in()")
    if t.kind == "array" and not t.variable and not h == "_ret":
        return "::orbpoa::io(%s, %s)" % (cdr, h)
    return io_holder(t, cdr, h)
