// Raising by the layer's convention, for the POA record's operations: the
// exception is made on the binding's heap, the bracketed trace line written,
// the minor code set (system exceptions), the exception stored in the
// caller's environment (which takes it over) and a copy thrown by value.
#ifndef ORBPOA_POAINFO_RAISE_H
#define ORBPOA_POAINFO_RAISE_H

#include "poa.h"
#include "poa_trace.h"

// Minor codes of the layer.
const CORBA::ULong POA_MINOR_BAD_CHAR = 0x5A580000;
const CORBA::ULong POA_MINOR_NO_MEMORY = 0x5A580001;
const CORBA::ULong POA_MINOR_BAD_PARAM = 0x5A580007;
const CORBA::ULong POA_MINOR_DISCARDING = 0x5A580301;
const CORBA::ULong POA_MINOR_OBJ_ADAPTER = 0x5A580302;
const CORBA::ULong POA_MINOR_BAD_INV_ORDER = 0x5A580303;
const CORBA::ULong POA_MINOR_NO_RESOURCES = 0x5A580304;

template <class E>
[[noreturn]] inline void poainfo_throw(CORBA::Environment& _ev, E* ex) {
    E copy(*ex);
    _ev.exception(ex);
    throw copy;
}

// A user exception; `why` (may be null) is the bracketed trace line.
template <class E>
[[noreturn]] inline void poainfo_raise(CORBA::Environment& _ev, const char* why) {
    E* ex = new E;
    if (why) POA_TRACE("%s", why);
    poainfo_throw(_ev, ex);
}

// A system exception with the layer's minor code.
template <class E>
[[noreturn]] inline void poainfo_raise_minor(CORBA::Environment& _ev, CORBA::ULong minor,
                                             const char* why) {
    E* ex = new E;
    if (why) POA_TRACE("%s", why);
    ex->minor(minor);
    poainfo_throw(_ev, ex);
}

[[noreturn]] inline void poainfo_bad_param(CORBA::Environment& _ev, const char* why) {
    poainfo_raise_minor<CORBA::StExcep::BAD_PARAM>(_ev, POA_MINOR_BAD_PARAM, why);
}

// Holds the core's POA semaphore 0 (the map lock) for one scope.
class PoaMapLock {
public:
    explicit PoaMapLock(int line) : line_(line) { QJ_poa_sem_reserve(0, line_); }
    ~PoaMapLock() { QJ_poa_sem_release(0, line_); }
    PoaMapLock(const PoaMapLock&) = delete;
    PoaMapLock& operator=(const PoaMapLock&) = delete;

private:
    int line_;
};

// Holds poa_mutex (the tree lock) for one scope; release() gives it back early.
class PoaTreeLock {
public:
    PoaTreeLock();
    ~PoaTreeLock() { release(); }
    void release();
    PoaTreeLock(const PoaTreeLock&) = delete;
    PoaTreeLock& operator=(const PoaTreeLock&) = delete;

private:
    bool held_;
};

#endif
