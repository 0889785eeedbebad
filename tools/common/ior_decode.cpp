// Reading the parts of an IOR (see ior_decode.h). The core's CDR streams
// do the byte work; this file knows the layout of IORs, IIOP profile
// bodies and component lists. No locks.
#include "ior_decode.h"

#include "encapsulation_reader.h"

#include <memory>

#include "orbcore.h"

namespace orbpoa_tools {

namespace {

// Decodes an IOR in two steps: ior_bytes_from_hex turns the digits into bytes, and decode_ior
// reads those bytes into an Ior. An IIOP body and a multiple-components body each get an
// EncapsulationReader of their own, since each carries its own byte-order octet, while
// read_components continues on the reader it is given. Malformed input throws BadInput, so a
// caller gets a whole Ior or none. The tag name lookups return an empty string for unknown tags,
// which callers have to handle.
std::vector<TaggedComponent> read_components(EncapsulationReader& r) {
  std::vector<TaggedComponent> out;
  // The smallest component is 8 bytes, a 4-byte tag and a 4-byte length with no data, so 40 bytes
  // left allow at most 5.
  const uint32_t n = r.count("the number of components", 8);
  for (uint32_t i = 0; i < n; ++i) {
    TaggedComponent c;
    c.tag = r.ulong("a component tag");
    c.data = r.octets(("component " + std::to_string(i + 1)).c_str());
    out.push_back(std::move(c));
  }
  return out;
}

IiopProfile read_iiop(const std::vector<uint8_t>& body, const std::string& where) {
  EncapsulationReader r(body, where);
  IiopProfile p;
  p.major = r.octet("the IIOP version");
  p.minor = r.octet("the IIOP version");
  // The version is checked before anything else is read because the fields below follow the 1.x
  // layout.
  if (p.major != 1) r.fail("has IIOP version " + std::to_string(p.major) + "." + std::to_string(p.minor) + ", not 1.x");
  p.host = r.string("the host");
  p.port = r.ushort("the port");
  p.object_key = r.octets("the object key");
  // A 1.0 body stops at the object key; reading a component count there would run past the end.
  if (p.minor >= 1) p.components = read_components(r);
  return p;
}

}  // namespace

std::vector<uint8_t> ior_bytes_from_hex(const std::string& hex) {
  if (hex.empty()) throw BadInput("IOR: no hex digits after \"IOR:\"");
  // The loop below writes to bytes[i / 2], which stays in range because the size is even; 3 digits
  // would make 1 byte and then touch index 1.
  if (hex.size() % 2) throw BadInput("IOR: an odd number of hex digits (" + std::to_string(hex.size()) + ")");
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); ++i) {
    int d = digit(hex[i]);
    // The reported offset adds 4 for the "IOR:" prefix the caller has removed, so a bad first
    // digit is said to be at offset 4.
    if (d < 0)
      throw BadInput("IOR: '" + std::string(1, hex[i]) + "' at offset " + std::to_string(i + 4) +
                     " is not a hex digit");
    // The vector starts zeroed, so the first digit of a pair becomes the high half: "4f" gives 4,
    // then 4 * 16 + 15 = 0x4f.
    bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] * 16 + d);
  }
  return bytes;
}

Ior decode_ior(const std::vector<uint8_t>& bytes) {
  EncapsulationReader r(bytes, "IOR:");
  Ior ior;
  ior.little_endian = r.little_endian();
  ior.type_id = r.string("the type id");
  const uint32_t n = r.count("the number of profiles", 8);
  for (uint32_t i = 0; i < n; ++i) {
    Profile p;
    const std::string where = "profile " + std::to_string(i + 1);
    p.tag = r.ulong((where + "'s tag").c_str());
    p.body = r.octets((where + "'s body").c_str());
    // The raw body stays in the profile even when it is decoded; a profile with another tag has
    // its body alone.
    if (p.tag == kTagInternetIop) {
      p.iiop = read_iiop(p.body, where + " (TAG_INTERNET_IOP):");
    } else if (p.tag == kTagMultipleComponents) {
      EncapsulationReader body(p.body, where + " (TAG_MULTIPLE_COMPONENTS):");
      p.components = read_components(body);
    }
    ior.profiles.push_back(std::move(p));
  }
  // The profiles must use up the input exactly, so leftover bytes reject the whole IOR.
  if (r.left()) r.fail("has " + std::to_string(r.left()) + " bytes after its last profile");
  return ior;
}

std::string profile_tag_name(uint32_t tag) {
  switch (tag) {
    case 0: return "TAG_INTERNET_IOP";
    case 1: return "TAG_MULTIPLE_COMPONENTS";
    case 2: return "TAG_SCCP_IOP";
    case 3: return "TAG_UIPMC";
    default: return "";
  }
}

// Component tags are numbered apart from profile tags: 0 is TAG_ORB_TYPE here but TAG_INTERNET_IOP
// in profile_tag_name.
std::string component_tag_name(uint32_t tag) {
  switch (tag) {
    case 0: return "TAG_ORB_TYPE";
    case 1: return "TAG_CODE_SETS";
    case 2: return "TAG_POLICIES";
    case 3: return "TAG_ALTERNATE_IIOP_ADDRESS";
    case 5: return "TAG_ASSOCIATION_OPTIONS";
    case 20: return "TAG_SSL_SEC_TRANS";
    case 25: return "TAG_JAVA_CODEBASE";
    case 33: return "TAG_CSI_SEC_MECH_LIST";
    case 34: return "TAG_NULL_TAG";
    case 35: return "TAG_SECIOP_SEC_TRANS";
    case 36: return "TAG_TLS_SEC_TRANS";
    case 38: return "TAG_RMI_CUSTOM_MAX_STREAM_FORMAT";
    default: return "";
  }
}

}  // namespace orbpoa_tools
