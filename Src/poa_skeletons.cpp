// Skeleton classes of the PortableServer interfaces: each joins its
// interface with CORBA::Object and has nothing else. The CORBA::Object part
// holds no core reference until the implementation object is bound with
// CORBA::Object::set_ref.
#include "poa.h"

#define ORBPOA_SKELETON(Name)                                 \
    _sk_PortableServer_##Name::_sk_PortableServer_##Name() {} \
    _sk_PortableServer_##Name::~_sk_PortableServer_##Name() {}

ORBPOA_SKELETON(POA)
ORBPOA_SKELETON(POAManager)
ORBPOA_SKELETON(ThreadPolicy)
ORBPOA_SKELETON(LifespanPolicy)
ORBPOA_SKELETON(IdUniquenessPolicy)
ORBPOA_SKELETON(IdAssignmentPolicy)
ORBPOA_SKELETON(ImplicitActivationPolicy)
ORBPOA_SKELETON(ServantRetentionPolicy)
ORBPOA_SKELETON(RequestProcessingPolicy)
ORBPOA_SKELETON(AdapterActivator)
ORBPOA_SKELETON(ServantManager)
ORBPOA_SKELETON(ServantActivator)
ORBPOA_SKELETON(ServantLocator)
ORBPOA_SKELETON(Current)
