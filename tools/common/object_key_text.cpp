// Object keys in words (see object_key_text.h). The core reads its own
// keys (WZ_object_key_read, with the POA layer's reference data codec,
// registered when liborbpoa loads); the POA reference data inside are read
// here after their layout:
//   0      N       length of the POA names (terminator included)
//   4      N bytes names from the POA up to the root (the root left out),
//                  separated by 0xFF, ended by 0
//   4+N    pad     zero bytes up to A, the multiple of 4 not below 4+N
//   A      4       id assignment (6 USER_ID, 7 SYSTEM_ID)
//   A+4    L       length of the object id, then its L bytes
// all numbers 32-bit little-endian. No locks.
#include "object_key_text.h"

#include <cstdio>
#include <ctime>

#include "ior_components.h"
#include "orbcore.h"

namespace orbpoa_tools {

namespace {

constexpr uint32_t kUserIdTag = 6, kSystemIdTag = 7;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct PoaData {
  std::vector<std::string> path;   // root side first, the root left out
  uint32_t id_policy = 0;
  std::vector<uint8_t> object_id;
};

bool read_poa_data(const uint8_t* d, uint32_t len, PoaData* out) {
  if (len < 4) return false;
  const uint64_t n = le32(d);
  const uint64_t a = (4 + n + 3) & ~uint64_t(3);
  if (n == 0 || a + 8 > len || d[4 + n - 1] != 0) return false;
  const uint64_t id_len = le32(d + a + 4);
  if (a + 8 + id_len != len) return false;
  std::vector<std::string> names(1);
  for (uint64_t i = 4; i + 1 < 4 + n; ++i) {
    if (d[i] == 0xFF)
      names.emplace_back();
    else
      names.back().push_back(static_cast<char>(d[i]));
  }
  if (n == 1) names.clear();
  out->path.assign(names.rbegin(), names.rend());
  out->id_policy = le32(d + a);
  out->object_id.assign(d + a + 8, d + a + 8 + id_len);
  return true;
}

// The four numbers of a long system id "P%08xT%08x.%08xC%08x".
bool read_long_system_id(const std::vector<uint8_t>& id, uint32_t fields[4]) {
  static const char letters[4] = {'P', 'T', '.', 'C'};
  if (id.size() != 36) return false;
  for (int f = 0; f < 4; ++f) {
    if (id[9 * f] != letters[f]) return false;
    uint32_t v = 0;
    for (int i = 1; i <= 8; ++i) {
      const char c = static_cast<char>(id[9 * f + i]);
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    fields[f] = v;
  }
  return true;
}

void add_bytes(Report& g, const std::vector<uint8_t>& bytes) {
  const std::string text = printable(bytes);
  if (!text.empty() || bytes.empty()) g.add_text("text", text);
  g.add_text("hex", hex_of(bytes));
}

void add_poa_data(Report& key, const PoaData& p) {
  std::string path = "rootPOA";
  for (const std::string& n : p.path) path += "/" + n;
  key.add_text("poa path", path);
  key.add_text("id assignment", p.id_policy == kSystemIdTag ? "SYSTEM_ID"
                                : p.id_policy == kUserIdTag ? "USER_ID"
                                                           : "tag " + std::to_string(p.id_policy));
  Report& id = key.add_group("object id");
  add_bytes(id, p.object_id);
  uint32_t f[4];
  if (p.id_policy == kSystemIdTag && read_long_system_id(p.object_id, f)) {
    id.add_number("made by process", f[0]);
    char when[64];
    const time_t secs = static_cast<time_t>(f[1]);
    struct tm tm;
    gmtime_r(&secs, &tm);
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, f[2] % 1000);
    id.add_text("made at", when);
    id.add_number("counter", f[3]);
  } else if (p.id_policy == kSystemIdTag && p.object_id.size() == 4) {
    id.add_number("counter", le32(p.object_id.data()));
  }
}

}  // namespace

std::string printable(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    if (b < 0x20 || b >= 0x7f) return "";
    s.push_back(static_cast<char>(b));
  }
  return s;
}

Report describe_object_key(const std::vector<uint8_t>& key) {
  Report g = Report::group("object key");
  g.add_number("length", key.size());
  add_bytes(g, key);
  char intf[WZ_REF_NAME_MAX + 1], impl[WZ_REF_NAME_MAX + 1];
  unsigned char data[WZ_REF_DATA_MAX];
  uint32_t data_len = 0, run_stamp = 0;
  if (!WZ_object_key_read(key.data(), static_cast<uint32_t>(key.size()), intf, impl, data,
                          &data_len, &run_stamp)) {
    g.add_text("made by", "not this ORB's POA (another ORB, or a plain key)");
    return g;
  }
  g.add_text("made by", "this ORB's POA");
  if (run_stamp && data_len == 0 && intf[0] == '\0') {
    // A transient key in the short form that only the run that made it
    // reads: no other process learns more from it than its stamp.
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "0x%08x", run_stamp);
    g.add_text("lifespan", "TRANSIENT");
    g.add_text("run stamp", stamp);
    g.add_text("names", "in the short form of its run, read there only");
    return g;
  }
  g.add_text("interface", intf);
  g.add_text("implementation", impl);
  PoaData poa;
  if (read_poa_data(data, data_len, &poa)) {
    add_poa_data(g, poa);
    // A TRANSIENT POA's keys carry the run stamp of the process that made
    // them; no other process serves them.
    g.add_text("lifespan", run_stamp ? "TRANSIENT" : "PERSISTENT");
  } else {
    Report& d = g.add_group("reference data");
    add_bytes(d, std::vector<uint8_t>(data, data + data_len));
  }
  if (run_stamp) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "0x%08x", run_stamp);
    g.add_text("run stamp", stamp);
  }
  return g;
}

}  // namespace orbpoa_tools
