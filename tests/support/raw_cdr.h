// CDR bytes written by hand for the TypeCode and any tests: numbers in the
// order chosen, aligned from the start of the innermost open
// encapsulation, as a sender of either byte order would write them.
#ifndef TEST_RAW_CDR_H
#define TEST_RAW_CDR_H

#include <cstdint>
#include <string>
#include <vector>

#include "orbcpp.h"

namespace raw_cdr {

class Raw {
 public:
  explicit Raw(bool big = false) : big_(big) {}

  Raw& align(size_t n) {
    while ((b_.size() - origins_.back()) % n) b_.push_back(0);
    return *this;
  }
  Raw& octet(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Raw& ushort(uint16_t v) { return number(v, 2); }
  Raw& ulong(uint32_t v) { return number(v, 4); }
  Raw& ulonglong(uint64_t v) { return number(v, 8); }
  Raw& str(const std::string& s) {
    ulong(static_cast<uint32_t>(s.size() + 1));
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
    return *this;
  }
  // An encapsulation: its length (filled in by end) and byte order octet.
  Raw& begin() {
    align(4);
    lengths_.push_back(b_.size());
    ulong(0);
    origins_.push_back(b_.size());
    return octet(big_ ? 0 : 1);
  }
  Raw& end() {
    const size_t at = lengths_.back();
    lengths_.pop_back();
    origins_.pop_back();
    const uint32_t len = static_cast<uint32_t>(b_.size() - at - 4);
    for (int i = 0; i < 4; ++i)
      b_[at + i] = static_cast<uint8_t>(big_ ? len >> (8 * (3 - i)) : len >> (8 * i));
    return *this;
  }
  // An indirection to the TypeCode that starts at `target`.
  Raw& indirection(size_t target) {
    ulong(0xffffffffu);
    return ulong(static_cast<uint32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(b_.size())));
  }
  // Where the next 4-aligned number goes.
  size_t next4() {
    align(4);
    return b_.size();
  }
  size_t size() const { return b_.size(); }
  const std::vector<uint8_t>& bytes() const { return b_; }
  bool big() const { return big_; }

  // A decode stream over the bytes (the caller destroys it).
  CDR* decoder() const { return WZ_cdr_create_decoder(b_.data(), static_cast<uint32_t>(b_.size()), big_ ? 1 : 0); }

 private:
  Raw& number(uint64_t v, size_t n) {
    align(n);
    for (size_t i = 0; i < n; ++i)
      b_.push_back(static_cast<uint8_t>(big_ ? v >> (8 * (n - 1 - i)) : v >> (8 * i)));
    return *this;
  }

  bool big_;
  std::vector<uint8_t> b_;
  std::vector<size_t> origins_{0};
  std::vector<size_t> lengths_;
};

}  // namespace raw_cdr

#endif
