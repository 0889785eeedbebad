// Marshalling of the PortableServer types: compositions of the core's CDR
// primitives and the binding's object marshaller. No function raises an
// exception or traces; every failure is the result 0.
#include "poa_cdr.h"

namespace PS = PortableServer;

namespace {

bool encoding(const CDR* cdrs) { return cdrs->action == CDR_ENCODE; }
bool decoding(const CDR* cdrs) { return cdrs->action == CDR_DECODE; }

// One interface reference, either way. Decode binds a new object of the
// interface's implementation class (Iface::_narrow) to the decoded
// reference; a policy narrowed this way takes its value from the tag in the
// reference, as every policy object must.
template <class Iface>
unsigned char cdr_interface(CDR* cdrs, Iface*& p) {
    if (encoding(cdrs)) {
        void* reference = nullptr;
        if (!CORBA::is_nil(p)) reference = p->get_ref();
        return WZ_cdr_object(cdrs, &reference);
    }
    if (!decoding(cdrs)) return 0;

    void* reference = nullptr;
    if (!WZ_cdr_object(cdrs, &reference)) return 0;
    if (!reference) {
        p = Iface::_nil();
        return 1;
    }
    // A temporary wrapper holds the decoded reference while _narrow binds the
    // new object to a duplicate of it; releasing the wrapper gives the
    // decoded count back, so the new object ends up holding exactly it.
    CORBA::Object* temporary = new CORBA::Object(reference);
    if (!temporary) {
        CORBA_Environment env{};
        CORBA_object_release(reference, &env);
        return 0;
    }
    Iface* made = Iface::_narrow(temporary);
    CORBA::release(temporary);
    if (!made) return 0;
    p = made;
    return 1;
}

// One enumeration as an unsigned long. Decode accepts only the numbers of
// the enumerators (`count` of them, from 0).
template <class Enum>
unsigned char cdr_enum(CDR* cdrs, Enum* p, CORBA::ULong count) {
    uint32_t value = decoding(cdrs) ? 0 : static_cast<uint32_t>(*p);
    if (!WZ_cdr_unsigned_long(cdrs, &value)) return 0;
    if (decoding(cdrs)) {
        if (value >= count) return 0;
        *p = static_cast<Enum>(value);
    }
    return 1;
}

}  // namespace

unsigned char cdr_PortableServer_Servant(CDR*, PS::ServantBase**) { return 0; }

#define ORBPOA_CDR_INTERFACE(Name)                                     \
    unsigned char cdr_PortableServer_##Name(CDR* cdrs, PS::Name*& p) { \
        return cdr_interface<PS::Name>(cdrs, p);                       \
    }

ORBPOA_CDR_INTERFACE(POA)
ORBPOA_CDR_INTERFACE(POAManager)
ORBPOA_CDR_INTERFACE(ThreadPolicy)
ORBPOA_CDR_INTERFACE(LifespanPolicy)
ORBPOA_CDR_INTERFACE(IdUniquenessPolicy)
ORBPOA_CDR_INTERFACE(IdAssignmentPolicy)
ORBPOA_CDR_INTERFACE(ImplicitActivationPolicy)
ORBPOA_CDR_INTERFACE(ServantRetentionPolicy)
ORBPOA_CDR_INTERFACE(RequestProcessingPolicy)
ORBPOA_CDR_INTERFACE(AdapterActivator)
ORBPOA_CDR_INTERFACE(ServantManager)
ORBPOA_CDR_INTERFACE(ServantActivator)
ORBPOA_CDR_INTERFACE(ServantLocator)
ORBPOA_CDR_INTERFACE(Current)

#undef ORBPOA_CDR_INTERFACE

unsigned char cdr_PortableServer_POAManager_State(CDR* cdrs, PS::POAManager::State* p) {
    return cdr_enum(cdrs, p, 4);
}
unsigned char cdr_PortableServer_ThreadPolicyValue(CDR* cdrs, PS::ThreadPolicyValue* p) {
    return cdr_enum(cdrs, p, 2);
}
unsigned char cdr_PortableServer_LifespanPolicyValue(CDR* cdrs, PS::LifespanPolicyValue* p) {
    return cdr_enum(cdrs, p, 2);
}
unsigned char cdr_PortableServer_IdUniquenessPolicyValue(CDR* cdrs,
                                                         PS::IdUniquenessPolicyValue* p) {
    return cdr_enum(cdrs, p, 2);
}
unsigned char cdr_PortableServer_IdAssignmentPolicyValue(CDR* cdrs,
                                                         PS::IdAssignmentPolicyValue* p) {
    return cdr_enum(cdrs, p, 2);
}
unsigned char cdr_PortableServer_ImplicitActivationPolicyValue(
    CDR* cdrs, PS::ImplicitActivationPolicyValue* p) {
    return cdr_enum(cdrs, p, 2);
}
unsigned char cdr_PortableServer_ServantRetentionPolicyValue(CDR* cdrs,
                                                             PS::ServantRetentionPolicyValue* p) {
    return cdr_enum(cdrs, p, 2);
}
unsigned char cdr_PortableServer_RequestProcessingPolicyValue(CDR* cdrs,
                                                              PS::RequestProcessingPolicyValue* p) {
    return cdr_enum(cdrs, p, 3);
}

unsigned char cdr_PortableServer_ObjectId(CDR* cdrs, PS::ObjectId* p) {
    if (encoding(cdrs)) {
        uint32_t len = p->length();
        if (!WZ_cdr_unsigned_long(cdrs, &len)) return 0;
        if (len != 0 && !cdr_bytes(cdrs, p->_buffer, len)) return 0;
        return 1;
    }
    if (!decoding(cdrs)) return 1;

    uint32_t len = 0;
    if (!WZ_cdr_unsigned_long(cdrs, &len)) return 0;
    if (len == 0) {
        p->length(0);
        return 1;
    }
    // The count comes from the peer: never allocate for more octets than the
    // message holds.
    if (len > cdrs->avail) return 0;
    CORBA::Octet* buffer = PS::ObjectId::allocbuf(len);
    if (!buffer) return 0;
    if (!cdr_bytes(cdrs, buffer, len)) {
        PS::ObjectId::freebuf(buffer);
        return 0;
    }
    PS::ObjectId decoded(len, len, buffer, 1);
    *p = decoded;
    return 1;
}

unsigned char cdr_PortableServer_POAList(CDR* cdrs, PS::POAList* p) {
    if (encoding(cdrs)) {
        uint32_t n = p->length();
        if (!WZ_cdr_unsigned_long(cdrs, &n)) return 0;
        for (uint32_t i = 0; i < n; ++i) {
            PS::POA* element = (*p)[i];
            if (!cdr_PortableServer_POA(cdrs, element)) return 0;
        }
        return 1;
    }
    if (!decoding(cdrs)) return 1;

    uint32_t n = 0;
    if (!WZ_cdr_unsigned_long(cdrs, &n)) return 0;
    // Every reference takes at least one octet: a count beyond the data left
    // cannot be right and must not size an allocation.
    if (n > cdrs->avail) return 0;
    p->length(n);
    if (p->length() != n) return 0;  // no memory for the elements
    for (uint32_t i = 0; i < n; ++i) {
        PS::POA* element = PS::POA::_nil();
        if (!cdr_PortableServer_POA(cdrs, element)) return 0;
        (*p)[i] = element;  // releases the previous element when it differs
    }
    return 1;
}

unsigned char cdr_PortableServer_POA_InvalidPolicy(CDR* cdrs, PS::POA::InvalidPolicy* p) {
    if (encoding(cdrs)) {
        uint16_t index = p->index();
        return WZ_cdr_unsigned_short(cdrs, &index);
    }
    if (!decoding(cdrs)) return 1;
    uint16_t index = 0;
    if (!WZ_cdr_unsigned_short(cdrs, &index)) return 0;
    p->index(index);
    return 1;
}

unsigned char cdr_PortableServer_ForwardRequest(CDR* cdrs, PS::ForwardRequest* p) {
    if (encoding(cdrs)) {
        CORBA::Object* reference = p->forward_reference();
        return WZ_cdr_object(cdrs, reference);
    }
    if (!decoding(cdrs)) return 1;
    CORBA::Object* reference = CORBA::Object::_nil();
    if (!WZ_cdr_object(cdrs, reference)) return 0;
    p->forward_reference(reference);  // keeps a duplicate
    CORBA::release(reference);
    return 1;
}
