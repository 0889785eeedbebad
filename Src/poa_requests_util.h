// Small helpers shared by the request-side files of the layer: raising by the
// layer's convention and reading the address of a layer record out of local
// reference data.
#ifndef ORBPOA_POA_REQUESTS_UTIL_H
#define ORBPOA_POA_REQUESTS_UTIL_H

#include <cstring>

#include "orbcore.h"
#include "poa.h"

// Stores the heap exception in the caller's environment (which takes it over)
// and throws a copy of it by value.
template <class E>
[[noreturn]] inline void poa_raise(CORBA::Environment& _ev, E* ex) {
    E copy(*ex);
    _ev.exception(ex);
    throw copy;
}

// A system exception of the layer: made with wz_new, minor code set, stored and thrown.
template <class E>
[[noreturn]] inline void poa_raise_system(CORBA::Environment& _ev, CORBA::ULong minor) {
    E* ex = new E;
    ex->minor(minor);
    poa_raise(_ev, ex);
}

// Reference data of the layer's own objects hold a record's address in their
// first pointer-width bytes. Returns null for shorter data.
inline void* poa_address_from_refdata(const CORBA_sequence_octet* data) {
    if (data == nullptr || data->_buffer == nullptr || data->_length < sizeof(void*)) return nullptr;
    void* p = nullptr;
    std::memcpy(&p, data->_buffer, sizeof p);
    return p;
}

// The core's error report on the standard error stream for a failed core call.
void poa_report_core_error(const char* file, int line, CORBA_Environment* env);

#endif
