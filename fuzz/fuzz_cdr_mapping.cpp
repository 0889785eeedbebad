// The decoders of the C++ binding (strings, object references, policy
// lists, InterfaceDefs) and of the PortableServer module (ObjectId, POAList,
// the user exceptions, the enumerations, every interface) on outside bytes.
// Input: byte 0 sets the byte order, bytes 1..4 are a program of decodes,
// the rest is the stream. Holds: the stream stays inside its data; a decoded
// length is never more than the data could hold; a decoded enumeration names
// an enumerator; every decoded object is a usable object or nil and is
// released without fault.
#include <cstring>

#include "fuzz_support.h"
#include "poa_cdr.h"

namespace {

void check_inside(const CDR* c, uint32_t total)
{
    FUZZ_CHECK(c->current >= c->cdrbuf && c->current <= c->last);
    FUZZ_CHECK(c->avail == static_cast<uint32_t>(c->last - c->current));
    FUZZ_CHECK(c->offset <= total);
}

template <class T>
bool decode_interface(CDR* c, unsigned char (*fn)(CDR*, T*&))
{
    T* p = nullptr;
    bool ok = fn(c, p) != 0;
    if (!ok)
        FUZZ_CHECK(p == nullptr);
    CORBA::release(p);
    return ok;
}

template <class E>
bool decode_enum(CDR* c, unsigned char (*fn)(CDR*, E*), uint32_t count)
{
    E v = static_cast<E>(0);
    bool ok = fn(c, &v) != 0;
    FUZZ_CHECK(static_cast<uint32_t>(v) < count);
    return ok;
}

bool decode(CDR* c, uint8_t what)
{
    const uint32_t avail = c->avail;
    switch (what % 24) {
    case 0: {
        char* s = nullptr;
        bool ok = cdr_CORBA_string_cpp(c, &s) != 0;
        if (ok)
            FUZZ_CHECK(s != nullptr && std::strlen(s) < avail);
        CORBA::string_free(s);
        return ok;
    }
    case 1: {
        CORBA::Object* obj = nullptr;
        bool ok = WZ_cdr_object(c, obj) != 0;
        if (obj)
            FUZZ_CHECK(obj->get_ref() != nullptr);
        CORBA::release(obj);
        return ok;
    }
    case 2: {
        CORBA::PolicyList pl;
        bool ok = cdr_CORBA_PolicyList(c, &pl) != 0;
        FUZZ_CHECK(pl.length() <= avail);
        return ok;
    }
    case 3: return decode_interface<CORBA::InterfaceDef>(c, cdr_CORBA_InterfaceDef);
    case 4: {
        PortableServer::ObjectId oid;
        bool ok = cdr_PortableServer_ObjectId(c, &oid) != 0;
        FUZZ_CHECK(oid.length() <= avail);
        return ok;
    }
    case 5: {
        PortableServer::POAList list;
        bool ok = cdr_PortableServer_POAList(c, &list) != 0;
        FUZZ_CHECK(list.length() <= avail);
        return ok;
    }
    case 6: {
        PortableServer::ForwardRequest fr;
        return cdr_PortableServer_ForwardRequest(c, &fr) != 0;
    }
    case 7: {
        PortableServer::POA::InvalidPolicy ip;
        return cdr_PortableServer_POA_InvalidPolicy(c, &ip) != 0;
    }
    case 8: return decode_interface<PortableServer::POA>(c, cdr_PortableServer_POA);
    case 9: return decode_interface<PortableServer::POAManager>(c, cdr_PortableServer_POAManager);
    case 10: return decode_interface<PortableServer::ThreadPolicy>(c, cdr_PortableServer_ThreadPolicy);
    case 11: return decode_interface<PortableServer::LifespanPolicy>(c, cdr_PortableServer_LifespanPolicy);
    case 12: return decode_interface<PortableServer::IdUniquenessPolicy>(c, cdr_PortableServer_IdUniquenessPolicy);
    case 13: return decode_interface<PortableServer::IdAssignmentPolicy>(c, cdr_PortableServer_IdAssignmentPolicy);
    case 14: return decode_interface<PortableServer::ImplicitActivationPolicy>(c, cdr_PortableServer_ImplicitActivationPolicy);
    case 15: return decode_interface<PortableServer::ServantRetentionPolicy>(c, cdr_PortableServer_ServantRetentionPolicy);
    case 16: return decode_interface<PortableServer::RequestProcessingPolicy>(c, cdr_PortableServer_RequestProcessingPolicy);
    case 17: return decode_interface<PortableServer::AdapterActivator>(c, cdr_PortableServer_AdapterActivator);
    case 18: return decode_interface<PortableServer::ServantActivator>(c, cdr_PortableServer_ServantActivator);
    case 19: return decode_interface<PortableServer::ServantLocator>(c, cdr_PortableServer_ServantLocator);
    case 20: return decode_interface<PortableServer::Current>(c, cdr_PortableServer_Current);
    case 21: return decode_enum(c, cdr_PortableServer_POAManager_State, 4);
    case 22: return decode_enum(c, cdr_PortableServer_RequestProcessingPolicyValue, 3);
    default: {
        bool ok = decode_enum(c, cdr_PortableServer_ThreadPolicyValue, 2);
        return decode_enum(c, cdr_PortableServer_ImplicitActivationPolicyValue, 2) && ok;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsup::server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size - 5);
    CDR* c = WZ_cdr_create_decoder(data + 5, n, data[0] & 1);
    FUZZ_CHECK(c != nullptr);
    for (int step = 0; step < 4; ++step) {
        bool ok = decode(c, data[1 + step]);
        check_inside(c, n);
        if (!ok)
            break;   // a failed decode fails the whole message
    }
    WZ_cdr_destroy(c);
    return 0;
}
