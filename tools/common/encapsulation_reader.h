// A decode stream over one encapsulation of an IOR (its byte-order octet
// first), shared by the IOR reader and the component decoders. No locks.
#ifndef ORBPOA_TOOLS_ENCAPSULATION_READER_H
#define ORBPOA_TOOLS_ENCAPSULATION_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ior_decode.h"
#include "orbcore.h"

namespace orbpoa_tools {

// A decode stream over an encapsulation (its byte-order octet first); each
// read names `where` in its failure.
class EncapsulationReader {
 public:
  EncapsulationReader(const std::vector<uint8_t>& bytes, std::string where) : where_(std::move(where)) {
    if (bytes.empty()) fail("is empty");
    if (bytes[0] > 1) fail("has a byte-order octet other than 0 or 1");
    little_ = bytes[0] == 1;
    cdr_.reset(WZ_cdr_create_decoder(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                     little_ ? 0 : 1));
    unsigned char order;
    WZ_cdr_octet(cdr_.get(), &order);
  }

  bool little_endian() const { return little_; }
  uint32_t left() const { return cdr_->avail; }

  [[noreturn]] void fail(const std::string& what) const { throw BadInput(where_ + " " + what); }

  uint32_t ulong(const char* part) {
    uint32_t v;
    if (!WZ_cdr_unsigned_long(cdr_.get(), &v)) fail(std::string(part) + " runs past the end");
    return v;
  }
  uint16_t ushort(const char* part) {
    uint16_t v;
    if (!WZ_cdr_unsigned_short(cdr_.get(), &v)) fail(std::string(part) + " runs past the end");
    return v;
  }
  uint8_t octet(const char* part) {
    unsigned char v;
    if (!WZ_cdr_octet(cdr_.get(), &v)) fail(std::string(part) + " runs past the end");
    return v;
  }
  std::string string(const char* part) {
    char* s = nullptr;
    if (!WZ_cdr_string(cdr_.get(), &s))
      fail(std::string(part) + " is no string (its length runs past the end or it lacks its NUL)");
    std::string v(s);
    CORBA_free(s);
    return v;
  }
  std::vector<uint8_t> octets(const char* part) {
    uint32_t n = ulong(part);
    if (n > left()) fail(std::string(part) + "'s length (" + std::to_string(n) + ") runs past the end");
    std::vector<uint8_t> v(n);
    if (n && !cdr_bytes(cdr_.get(), v.data(), n)) fail(std::string(part) + " runs past the end");
    return v;
  }
  // A count of items, each taking at least `min_size` bytes.
  uint32_t count(const char* part, uint32_t min_size) {
    uint32_t n = ulong(part);
    if (static_cast<uint64_t>(n) * min_size > left())
      fail(std::string(part) + " (" + std::to_string(n) + ") is more than the rest can hold");
    return n;
  }

 private:
  struct Destroy {
    void operator()(CDR* c) const { WZ_cdr_destroy(c); }
  };
  std::string where_;
  bool little_ = false;
  std::unique_ptr<CDR, Destroy> cdr_;
};

}  // namespace orbpoa_tools

#endif
