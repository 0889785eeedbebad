// Binding a server's object under a path name in the naming service found
// through resolve_initial_references("NameService").
#ifndef BANK_NAMING_H
#define BANK_NAMING_H

#include <CosNaming.h>

#include <string>

namespace bank_naming {

// Binds obj under `path` ("bank/branch-1"), making the contexts on the way
// that do not exist yet; a binding already there is replaced (a restarted
// server takes its name again). Throws what the naming service raises.
void bind_path(CORBA::ORB* orb, const std::string& path, CORBA::Object* obj);

}  // namespace bank_naming

#endif
