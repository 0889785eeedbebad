// What the servant base asks of a servant of the standard dynamic skeleton
// (dynamic_skeleton.cpp) when the servant sets no _intf. No locks beyond
// the servant's kept ids (a leaf).
#ifndef ORBPOA_DYNAMIC_SKELETON_H
#define ORBPOA_DYNAMIC_SKELETON_H

#include "poa.h"

// The kept answer of a DynamicImplementation's standard _primary_interface;
// null for any other servant.
char* poa_dynamic_primary_interface(PortableServer::ServantBase* servant,
                                    const PortableServer::ObjectId& oid, PortableServer::POA* poa);
// Whether a DynamicImplementation's object of the running request is a
// logical_type_id (its primary interface, or Object); 0 for any other
// servant.
CORBA::Boolean poa_dynamic_is_a(PortableServer::ServantBase* servant, const char* logical_type_id,
                                CORBA::Environment& _ev);

#endif
