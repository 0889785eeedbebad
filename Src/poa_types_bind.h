// The one way in which _duplicate and _narrow of the PortableServer
// interfaces make objects: a new local object of the implementation class,
// bound to a duplicate of the source object's core reference.
#ifndef ORBPOA_POA_TYPES_BIND_H
#define ORBPOA_POA_TYPES_BIND_H

#include "orbcore.h"
#include "poa.h"

namespace PortableServer {

// A new Impl bound to a duplicate of `obj`'s core reference. Nil for nil `obj`, when no memory is
// left or when the core cannot duplicate the reference; a source without a core reference gives an
// object without one.
template <class Impl>
Impl* bind_new_object(CORBA::Object* obj) {
    if (CORBA::is_nil(obj)) return nullptr;
    Impl* made = new Impl;
    if (!made) return nullptr;
    void* ref = obj->get_ref();
    if (ref) {
        CORBA_Environment env{};
        void* dup = server_CORBA_object_duplicate(ref, &env);
        if (!dup || env._major != 0) {
            CORBA::release(static_cast<CORBA::Object*>(made));
            return nullptr;
        }
        made->set_ref(dup);
    }
    return made;
}

}  // namespace PortableServer

#endif
