// Helpers of the mapping tests (types, policies, ObjectId strings, CDR,
// stubs): core references with chosen reference data, and trace capture.
#ifndef ORBPOA_TESTS_MAPPING_SUPPORT_H
#define ORBPOA_TESTS_MAPPING_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "poa.h"

namespace mapping_support {

// A new core reference carrying `data` as reference data and `name` as both
// interface and implementation name; the caller releases it.
void* make_core_ref(const std::vector<unsigned char>& data, const char* name = "IDL:Test:1.0");
// A new plain CORBA::Object adopting such a reference.
CORBA::Object* make_object(const std::vector<unsigned char>& data,
                           const char* name = "IDL:Test:1.0");
// Reference data of 4 bytes holding `tag` in machine byte order.
std::vector<unsigned char> tag_data(std::uint32_t tag);
// 1 when the two core references name the same object.
bool same_core_object(void* a, void* b);
// The reference data of a core reference.
std::vector<unsigned char> ref_data(void* ref);

// Starts the ORB and the POA layer once for the process (the root POA).
void ensure_orb();

// Captures the core's trace lines while it lives.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
};

}  // namespace mapping_support

#endif
