// An object key in words: its bytes as text where printable and in hex;
// for a key this ORB's POA made, what it says (interface, POA path, object
// id and how it was assigned, the lifespan: TRANSIENT keys carry the run
// stamp of the process that made them). No locks.
#ifndef ORBPOA_TOOLS_OBJECT_KEY_TEXT_H
#define ORBPOA_TOOLS_OBJECT_KEY_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "report.h"

namespace orbpoa_tools {

Report describe_object_key(const std::vector<uint8_t>& key);

// The bytes as text when every one is printable ASCII, else empty.
std::string printable(const std::vector<uint8_t>& bytes);

}  // namespace orbpoa_tools

#endif
