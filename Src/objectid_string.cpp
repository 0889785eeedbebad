// Conversions between ObjectIds and text, for applications that choose their
// own ids. One octet per character (narrow) or per 16-bit unit (wide); only
// printable ASCII, space (0x20) through tilde (0x7E), is accepted, so that
// the text survives every channel an application may pass it through. The
// wide pair follows the narrow pair's rule: the two are inverse to each
// other.
//
// These take no environment: their exceptions are thrown only.
#include <cstddef>
#include <new>
#include <type_traits>

#include "poa.h"
#include "poa_trace.h"

namespace PortableServer {

namespace {

const CORBA::ULong minor_range_over = 0x5A580000;
const CORBA::ULong minor_bad_param = 0x5A580007;

bool printable(unsigned int code) { return code >= 0x20 && code <= 0x7E; }

[[noreturn]] void throw_bad_param(CORBA::ULong minor, const char* trace_line) {
    CORBA::StExcep::BAD_PARAM ex;
    ex.minor(minor);
    if (trace_line) POA_TRACE("%s", trace_line);
    throw ex;
}

// Counts the units of a NUL-terminated text and checks each; throws
// BAD_PARAM (range over) at the first unprintable one.
template <class Unit>
std::size_t checked_length(const Unit* str, const char* range_trace) {
    std::size_t n = 0;
    for (; str[n] != 0; ++n) {
        if (!printable(static_cast<std::make_unsigned_t<Unit>>(str[n])))
            throw_bad_param(minor_range_over, range_trace);
    }
    return n;
}

// A new NUL-terminated text of oid's octets, one unit each, or null when no
// memory is left; throws BAD_PARAM (range over) for an unprintable octet,
// leaving nothing allocated.
template <class Unit>
Unit* to_text(const ObjectId& oid, const char* range_trace) {
    const CORBA::ULong len = oid.length();
    Unit* text = new (std::nothrow) Unit[static_cast<std::size_t>(len) + 1]();
    if (!text) return nullptr;
    for (CORBA::ULong i = 0; i < len; ++i) {
        const CORBA::Octet octet = oid[i];
        if (!printable(octet)) {
            delete[] text;
            throw_bad_param(minor_range_over, range_trace);
        }
        text[i] = static_cast<Unit>(octet);
    }
    return text;
}

// A new ObjectId owning a copy of the `len` units of `str` as octets; null
// when no memory is left.
template <class Unit>
ObjectId* to_object_id(const Unit* str, std::size_t len) {
    CORBA::Octet* buffer = new (std::nothrow) CORBA::Octet[len + 1]();
    if (!buffer) return nullptr;
    for (std::size_t i = 0; i < len; ++i) buffer[i] = static_cast<CORBA::Octet>(str[i]);
    ObjectId* oid =
        new ObjectId(static_cast<CORBA::ULong>(len), static_cast<CORBA::ULong>(len), buffer, 1);
    if (!oid) ObjectId::freebuf(buffer);
    return oid;
}

}  // namespace

char* ObjectId_to_string(const ObjectId& oid) {
    POA_TRACE("PortableServer::ObjectId_to_string");
    return to_text<char>(oid, "PortableServer::ObjectId_to_string [Range over.]");
}

ObjectId* string_to_ObjectId(const char* str) {
    POA_TRACE("PortableServer::string_to_ObjectId");
    if (!str) throw_bad_param(minor_bad_param, "PortableServer::string_to_ObjectId [str is null.]");
    const std::size_t len = checked_length(str, "PortableServer::string_to_ObjectId [Range over.]");
    return to_object_id(str, len);
}

CORBA::UShort* ObjectId_to_wstring(const ObjectId& oid) {
    POA_TRACE("PortableServer::ObjectId_to_wstring");
    return to_text<CORBA::UShort>(oid, "PortableServer::ObjectId_to_wstring [Range over.]");
}

ObjectId* wstring_to_ObjectId(const CORBA::UShort* str) {
    POA_TRACE("PortableServer::wstring_to_ObjectId");
    if (!str) throw_bad_param(minor_bad_param, nullptr);
    const std::size_t len =
        checked_length(str, "PortableServer::wstring_to_ObjectId [Range over.]");
    return to_object_id(str, len);
}

}  // namespace PortableServer
