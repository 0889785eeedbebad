// The tagged components of IIOP profiles, said in words: code sets with
// their names, the TLS port and association flags, the ORB type,
// alternate addresses; a component this ORB does not know is given by its
// tag and bytes. No locks.
#ifndef ORBPOA_TOOLS_IOR_COMPONENTS_H
#define ORBPOA_TOOLS_IOR_COMPONENTS_H

#include <string>

#include "ior_decode.h"
#include "report.h"

namespace orbpoa_tools {

// A group describing `c`; `where` names it in a BadInput for a component
// of a known tag whose bytes do not read.
Report describe_component(const TaggedComponent& c, const std::string& where);

// The registered name of a code set ("ISO-8859-1", "UTF-16"), empty when
// this ORB does not know it.
std::string code_set_name(uint32_t id);
// The names of the association option bits set in `flags`
// ("Integrity,Confidentiality,..."), unknown bits as a hex number.
std::string association_options(uint16_t flags);
// Bytes as lower-case hex digits.
std::string hex_of(const std::vector<uint8_t>& bytes);

}  // namespace orbpoa_tools

#endif
