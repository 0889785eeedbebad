// Tagged components in words (see ior_components.h). Each known component
// is an encapsulation read with the core's CDR streams. No locks.
#include "ior_components.h"

#include "encapsulation_reader.h"

#include <cstdio>
#include <memory>

#include "orbcore.h"

namespace orbpoa_tools {

namespace {

// Turns one tagged component into a Report group of labelled values. describe_component looks up
// the tag's name, then either opens the component's bytes as an encapsulation and reads the fields
// in wire order, or falls back to a hex dump. The field readers share one EncapsulationReader
// whose position moves with each read, so the order of the reads is the layout itself. A field
// that does not read leaves as a BadInput from the reader, and the half-built group is dropped.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// A known id keeps its number beside the name: 0x00010001 gives "ISO-8859-1 (0x00010001)", an
// unknown one its hex form alone.
std::string code_set_text(uint32_t id) {
  const std::string name = code_set_name(id);
  return name.empty() ? hex32(id) : name + " (" + hex32(id) + ")";
}

// One side (char or wchar) of a CodeSetComponentInfo.
void add_code_sets(EncapsulationReader& r, Report& out, const char* side) {
  Report& g = out.add_group(side);
  g.add_text("native", code_set_text(r.ulong("the native code set")));
  // conv refers to an element inside g's member vector, so adding another member to g while conv
  // is in use could move it and leave the reference dangling.
  Report& conv = g.add_list("conversion");
  // A code set id takes 4 bytes, so a count of 3 needs at least 12 bytes left; a larger claim
  // fails here, before the loop.
  const uint32_t n = r.count("the number of conversion code sets", 4);
  for (uint32_t i = 0; i < n; ++i) conv.add_text("", code_set_text(r.ulong("a conversion code set")));
}

// ORB types of a few ORBs, by their registered vendor prefix.
std::string orb_type_text(uint32_t v) {
  std::string text = hex32(v);
  const char chars[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  std::string prefix;
  // The range test drops spaces, control bytes and bytes from 0x7f up, whether char is signed or
  // not. 0x41545400 leaves "ATT", which is long enough to be shown.
  for (char c : chars)
    if (c >= 0x21 && c < 0x7f) prefix.push_back(c);
  if (prefix.size() >= 3) text += " (\"" + prefix + "\")";
  // The mask clears the low byte, so a vendor's types match whatever their last byte is:
  // 0x54414f01 is still TAO.
  if ((v & 0xFFFFFF00u) == 0x41545400u) text += ", omniORB";
  if ((v & 0xFFFFFF00u) == 0x54414f00u) text += ", TAO";
  return text;
}

}  // namespace

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string code_set_name(uint32_t id) {
  if (id >= 0x00010001u && id <= 0x00010009u) return "ISO-8859-" + std::to_string(id - 0x00010000u);
  switch (id) {
    case 0x00010020u: return "ISO-646";
    case 0x00010100u: return "UCS-2 level 1";
    case 0x00010101u: return "UCS-2 level 2";
    case 0x00010102u: return "UCS-2 level 3";
    case 0x00010104u: return "UCS-4";
    case 0x00010109u: return "UTF-16";
    case 0x05010001u: return "UTF-8";
    // The empty result makes code_set_text fall back to the bare number.
    default: return "";
  }
}

std::string association_options(uint16_t flags) {
  static const char* const names[] = {"NoProtection",         "Integrity",
                                      "Confidentiality",      "DetectReplay",
                                      "DetectMisordering",    "EstablishTrustInTarget",
                                      "EstablishTrustInClient", "NoDelegation",
                                      "SimpleDelegation",     "CompositeDelegation"};
  std::string out;
  // rest begins as all the flags and loses each bit that gets a name, so what remains is unknown.
  // 0x0406 gives "Integrity,Confidentiality,0x0400", and 0 gives "none".
  uint16_t rest = flags;
  for (int bit = 0; bit < 10; ++bit) {
    if (flags & (1u << bit)) {
      if (!out.empty()) out += ",";
      out += names[bit];
      rest = static_cast<uint16_t>(rest & ~(1u << bit));
    }
  }
  if (rest) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04x", rest);
    out += (out.empty() ? "" : ",") + std::string(buf);
  }
  return out.empty() ? "none" : out;
}

Report describe_component(const TaggedComponent& c, const std::string& where) {
  const std::string name = component_tag_name(c.tag);
  Report g = Report::group(name.empty() ? "tag " + hex32(c.tag) : name);
  g.add_number("tag", c.tag);
  g.add_text("name", name.empty() ? "unknown" : name);
  const std::string at = where + " (" + (name.empty() ? "tag " + std::to_string(c.tag) : name) + "):";
  switch (c.tag) {
    case 0: {  // TAG_ORB_TYPE
      EncapsulationReader r(c.data, at);
      g.add_text("orb type", orb_type_text(r.ulong("the ORB type")));
      return g;
    }
    case 1: {  // TAG_CODE_SETS
      EncapsulationReader r(c.data, at);
      add_code_sets(r, g, "char");
      // The wchar side follows the char side in the same encapsulation, so swapping these two
      // calls would swap the labels.
      add_code_sets(r, g, "wchar");
      return g;
    }
    case 3: {  // TAG_ALTERNATE_IIOP_ADDRESS
      EncapsulationReader r(c.data, at);
      g.add_text("host", r.string("the host"));
      g.add_number("port", r.ushort("the port"));
      return g;
    }
    case 20: {  // TAG_SSL_SEC_TRANS
      EncapsulationReader r(c.data, at);
      // Both option masks are read into locals first because they precede the port on the wire,
      // while the report lists the port before them.
      const uint16_t supports = r.ushort("target_supports");
      const uint16_t requires_ = r.ushort("target_requires");
      g.add_number("tls port", r.ushort("the port"));
      g.add_text("target supports", association_options(supports));
      g.add_text("target requires", association_options(requires_));
      return g;
    }
    default:
      // Tags that have a name but no case above, such as 2 (TAG_POLICIES), also end here, with
      // their bytes left undecoded.
      g.add_text("data", hex_of(c.data));
      return g;
  }
}

}  // namespace orbpoa_tools
