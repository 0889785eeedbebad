// The copy every policy object makes of itself: a new object of the same
// class with the same policy type and value, bound to a duplicate of the
// source's core reference (none when the source has none). The nil policy
// when the object cannot be made or the core cannot duplicate the reference.
#ifndef ORBPOA_PORTABLESERVER_POLICY_COPY_H
#define ORBPOA_PORTABLESERVER_POLICY_COPY_H

#include "orbcore.h"
#include "poa.h"

template <class PolicyImpl>
CORBA::Policy* copy_policy_object(const PolicyImpl& source) {
    PolicyImpl* made = new PolicyImpl;
    if (!made) return CORBA::Policy::_nil();
    made->__policy_type = source.__policy_type;
    made->__value = source.__value;
    if (void* ref = source.get_ref()) {
        CORBA_Environment env{};
        void* dup = server_CORBA_object_duplicate(ref, &env);
        if (!dup || env._major != 0) {
            CORBA::release(static_cast<CORBA::Policy*>(made));
            return CORBA::Policy::_nil();
        }
        made->set_ref(dup);
    }
    return made;
}

#endif
