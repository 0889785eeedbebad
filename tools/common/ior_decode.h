// The parts of an IOR, read from its bytes with the core's CDR streams:
// the type id, every profile (IIOP profiles read into version, host, port,
// object key and tagged components; others kept as bytes), and the parts of
// the components this ORB knows. A part that does not read is reported by
// its place ("profile 2: the host ..."). No locks.
#ifndef ORBPOA_TOOLS_IOR_DECODE_H
#define ORBPOA_TOOLS_IOR_DECODE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbpoa_tools {

// Malformed input; what() names the part that is wrong.
class BadInput : public std::runtime_error {
 public:
  explicit BadInput(const std::string& what) : std::runtime_error(what) {}
};

constexpr uint32_t kTagInternetIop = 0;
constexpr uint32_t kTagMultipleComponents = 1;

struct TaggedComponent {
  uint32_t tag = 0;
  std::vector<uint8_t> data;
};

struct IiopProfile {
  uint8_t major = 0, minor = 0;
  std::string host;
  uint16_t port = 0;
  std::vector<uint8_t> object_key;
  std::vector<TaggedComponent> components;   // IIOP 1.1 and later
};

struct Profile {
  uint32_t tag = 0;
  std::vector<uint8_t> body;
  IiopProfile iiop;                             // tag kTagInternetIop
  std::vector<TaggedComponent> components;      // tag kTagMultipleComponents
};

struct Ior {
  bool little_endian = false;
  std::string type_id;
  std::vector<Profile> profiles;
};

// The bytes after "IOR:" (hex digits, either case); throws BadInput.
std::vector<uint8_t> ior_bytes_from_hex(const std::string& hex);
// An IOR from its CDR encapsulation; throws BadInput.
Ior decode_ior(const std::vector<uint8_t>& bytes);

// The name of a profile tag or a component tag ("TAG_CODE_SETS"), empty
// for a tag this ORB does not know.
std::string profile_tag_name(uint32_t tag);
std::string component_tag_name(uint32_t tag);

}  // namespace orbpoa_tools

#endif
