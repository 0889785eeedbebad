// PortableServer::POAList, the sequence of POAs. Its buffer is an array of
// POA_var made with array new (each element nil) and freed with array
// delete, which releases every element. Copies hold new facades of the same
// POAs (POA::_duplicate).
#include <new>

#include "poa.h"

namespace PortableServer {

namespace {

// Fills the first `n` elements of `to` with duplicates of those of `from`.
void duplicate_elements(POA_var* to, const POA_var* from, CORBA::ULong n) {
    for (CORBA::ULong i = 0; i < n; ++i) to[i] = POA::_duplicate(static_cast<POA*>(from[i]));
}

}  // namespace

POA_var* POAList::allocbuf(CORBA::ULong n) {
    if (n == 0) return nullptr;
    return new POA_var[n];  // class allocation: null when no memory is left
}

void POAList::freebuf(POA_var* buffer) { delete[] buffer; }

POAList::POAList() : _maximum(0), _length(0), _buffer(nullptr), wkrtn(), _release(0) {}

POAList::POAList(CORBA::ULong max)
    : _maximum(0), _length(0), _buffer(allocbuf(max)), wkrtn(), _release(1) {
    if (_buffer) _maximum = max;
}

POAList::POAList(CORBA::ULong max, CORBA::ULong len, POA_var* data, CORBA::Boolean release)
    : _maximum(0), _length(0), _buffer(nullptr), wkrtn(), _release(0) {
    if (len <= max) {
        _maximum = max;
        _length = len;
        _buffer = data;
        _release = release;
    }
}

POAList::POAList(const POAList& other)
    : _maximum(0), _length(0), _buffer(nullptr), wkrtn(), _release(1) {
    _buffer = allocbuf(other._maximum);
    if (_buffer || other._maximum == 0) {
        _maximum = other._maximum;
        _length = other._length;
        duplicate_elements(_buffer, other._buffer, _length);
    }
}

POAList::~POAList() {
    if (_release == 1) freebuf(_buffer);
}

POAList& POAList::operator=(const POAList& other) {
    if (this == &other) return *this;
    POA_var* copy = allocbuf(other._maximum);
    if (!copy && other._maximum != 0) return *this;  // no memory: keep the old value
    duplicate_elements(copy, other._buffer, other._length);
    if (_release == 1) freebuf(_buffer);
    _buffer = copy;
    _maximum = other._maximum;
    _length = other._length;
    _release = 1;
    return *this;
}

void POAList::length(CORBA::ULong n) {
    if (n > _maximum || (n > 0 && !_buffer)) {
        POA_var* grown = allocbuf(n);
        if (!grown) return;  // no memory: the sequence keeps its length
        if (_buffer) duplicate_elements(grown, _buffer, _length);
        if (_release == 1) freebuf(_buffer);
        _buffer = grown;
        _maximum = n;
        _release = 1;
    }
    _length = n;
}

POA_var& POAList::operator[](CORBA::ULong index) {
    return index < _length ? _buffer[index] : wkrtn;
}

const POA_var& POAList::operator[](CORBA::ULong index) const {
    return index < _length ? _buffer[index] : wkrtn;
}

}  // namespace PortableServer
