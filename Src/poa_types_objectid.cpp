// PortableServer::ObjectId, the octet sequence of object ids, and the deep
// copy offered to applications.
//
// The sequence object comes from the binding's heap (class-level operator
// new); its buffer is a plain byte array of the process heap. The sequence
// frees the buffer only when it owns it (_release == 1).
#include <cstring>
#include <new>

#include "poa.h"

namespace PortableServer {

CORBA::Octet* ObjectId::allocbuf(CORBA::ULong n) {
    if (n == 0) return nullptr;
    return new (std::nothrow) CORBA::Octet[n];
}

void ObjectId::freebuf(CORBA::Octet* buffer) { delete[] buffer; }

ObjectId::ObjectId() : _maximum(0), _length(0), _buffer(nullptr), wkrtn(0), _release(0) {}

ObjectId::ObjectId(CORBA::ULong max)
    : _maximum(0), _length(0), _buffer(allocbuf(max)), wkrtn(0), _release(1) {
    // A failed allocation leaves an empty sequence rather than a maximum
    // that no buffer backs.
    if (_buffer) _maximum = max;
}

ObjectId::ObjectId(CORBA::ULong max, CORBA::ULong len, CORBA::Octet* data, CORBA::Boolean release)
    : _maximum(0), _length(0), _buffer(nullptr), wkrtn(0), _release(0) {
    if (len <= max) {
        _maximum = max;
        _length = len;
        _buffer = data;
        _release = release;
    }
}

ObjectId::ObjectId(const ObjectId& other)
    : _maximum(0), _length(0), _buffer(nullptr), wkrtn(0), _release(1) {
    _buffer = allocbuf(other._maximum);
    if (_buffer || other._maximum == 0) {
        _maximum = other._maximum;
        _length = other._length;
        if (_length) std::memcpy(_buffer, other._buffer, _length);
    }
}

ObjectId::~ObjectId() {
    if (_release == 1) freebuf(_buffer);
}

ObjectId& ObjectId::operator=(const ObjectId& other) {
    if (this == &other) return *this;
    CORBA::Octet* copy = allocbuf(other._maximum);
    if (!copy && other._maximum != 0) return *this;  // no memory: keep the old value
    if (_release == 1) freebuf(_buffer);
    _buffer = copy;
    _maximum = other._maximum;
    _length = other._length;
    if (_length) std::memcpy(_buffer, other._buffer, _length);
    _release = 1;
    return *this;
}

void ObjectId::length(CORBA::ULong n) {
    // A sequence without a buffer (allocation failed, or built on a null
    // buffer) grows as well, so that no element in use lacks storage.
    if (n > _maximum || (n > 0 && !_buffer)) {
        CORBA::Octet* grown = allocbuf(n);
        if (!grown) return;  // no memory: the sequence keeps its length
        if (_length && _buffer) std::memcpy(grown, _buffer, _length);
        if (_release == 1) freebuf(_buffer);
        _buffer = grown;
        _maximum = n;
        _release = 1;
    }
    _length = n;
}

CORBA::Octet* ObjectId::get_buffer(CORBA::Boolean orphan) {
    if (!orphan) return _buffer;
    if (_release != 1) return nullptr;
    CORBA::Octet* buffer = _buffer;
    _maximum = 0;
    _length = 0;
    _buffer = nullptr;
    _release = 0;
    return buffer;
}

void ObjectId::replace(CORBA::ULong max, CORBA::ULong len, CORBA::Octet* data,
                       CORBA::Boolean release) {
    if (_release == 1 && _buffer != data) freebuf(_buffer);
    _maximum = 0;
    _length = 0;
    _buffer = nullptr;
    _release = 0;
    if (len <= max) {
        _maximum = max;
        _length = len;
        _buffer = data;
        _release = release;
    }
}

CORBA::Octet& ObjectId::operator[](CORBA::ULong index) {
    return index < _length ? _buffer[index] : wkrtn;
}

const CORBA::Octet& ObjectId::operator[](CORBA::ULong index) const {
    return index < _length ? _buffer[index] : wkrtn;
}

ObjectId* ObjectId_duplicate(ObjectId* oid, CORBA::Environment& /*_ev*/) {
    if (!oid) return nullptr;
    ObjectId* copy = new ObjectId(oid->length());
    if (!copy) return nullptr;
    copy->length(oid->length());
    for (CORBA::ULong i = 0; i < oid->length(); ++i) (*copy)[i] = (*oid)[i];
    return copy;
}

}  // namespace PortableServer
