// The readers of object identity that a client controls: the core's object
// key decoder (a request by key), and the POA reference data inside a
// reference (findPOAInfoByReference, GetOid, dispatch through the layer).
//
// Input: byte 0 picks the reader and byte 1 the operation; the rest is the
// key or the reference data. Holds: a request always gets a reply of a known
// status; findPOAInfoByReference gives a live POA, null or a CORBA
// exception; GetOid gives exactly the id bytes that locate_oid finds inside
// the data, or BAD_PARAM 0x5A580007. Every reference comes back whole from
// its object key, and a key that decodes is made again the same from what it
// decoded to, once it is in the form the encoder writes.
#include <cstring>

#include "core_internal.h"
#include "fuzz_support.h"
#include "poainfo.h"

namespace {

const char* const kOperations[] = {"balance", "deposit", "withdraw", "open", "close",
                                   "_is_a", "_non_existent", "_interface", "ping", ""};
const char* const kInterfaces[] = {"IDL:Bank/Account:1.0", "IDL:Bank/Manager:1.0",
                                   "IDL:org.omg/PortableServer/POA:1.0", ""};

bool same_fields(const boa_obj_ref_type* a, const boa_obj_ref_type* b)
{
    return a->reference_data_length == b->reference_data_length &&
           std::memcmp(a->reference_data, b->reference_data, a->reference_data_length) == 0 &&
           std::strcmp(a->intf_id, b->intf_id) == 0 && std::strcmp(a->impl_id, b->impl_id) == 0;
}

// The key of r decodes to r's fields, and encoding those gives the key again.
void check_key_round_trip(boa_obj_ref_type* r)
{
    std::vector<uint8_t> key = orbcore::object_key_of(r);
    FUZZ_CHECK(!key.empty());
    boa_obj_ref_type* back = orbcore::ref_from_key(key.data(), key.size());
    FUZZ_CHECK(back != nullptr && same_fields(r, back));
    FUZZ_CHECK(orbcore::object_key_of(back) == key);
    orbcore::ref_release(back);
}

void request_by_key(const uint8_t* key, size_t len, const char* op)
{
    if (boa_obj_ref_type* decoded = orbcore::ref_from_key(key, len)) {
        check_key_round_trip(decoded);
        orbcore::ref_release(decoded);
    }

    ORBCTL_reply reply;
    int ran = ORBCTL_request_key(0, key, static_cast<uint32_t>(len), op, 1, nullptr, 0, &reply);
    FUZZ_CHECK(ran == 1);
    FUZZ_CHECK(reply.replied);
    fuzzsup::check_reply(reply);
    ORBCTL_reply_free(&reply);
}

void check_get_oid(CORBA_sequence_octet* seq)
{
    const CORBA::Octet* bytes = nullptr;
    CORBA::ULong length = 0;
    bool located = POAInfo::locate_oid(seq, &bytes, &length) != 0;
    if (located) {
        FUZZ_CHECK(length <= seq->_length);
        FUZZ_CHECK(length == 0 || (bytes >= seq->_buffer &&
                                   bytes + length <= seq->_buffer + seq->_length));
    }
    CORBA::Environment env;
    PortableServer::ObjectId* oid = nullptr;
    try {
        POAInfo::GetOid(seq, &oid, env);
        FUZZ_CHECK(located && oid != nullptr);
        FUZZ_CHECK(oid->length() == length);
        FUZZ_CHECK(length == 0 || std::memcmp(oid->get_buffer(), bytes, length) == 0);
        delete oid;
    } catch (const CORBA::SystemException& e) {
        FUZZ_CHECK(!located);
        FUZZ_CHECK(std::strcmp(e.id(), "IDL:CORBA/StExcep/BAD_PARAM:1.0") == 0 ||
                   std::strstr(e.id(), "BAD_PARAM") != nullptr);
        FUZZ_CHECK(e.minor() == 0x5A580007u);
    }
}

void by_reference_data(const uint8_t* data, size_t len, const char* intf, const char* op)
{
    fuzzsup::Server& s = fuzzsup::server();
    CORBA_Environment cenv{};
    const char* impl = QJ_object_get_ImplID(s.objects[1]->get_ref(), 0, &cenv);
    CORBA_sequence_octet seq;
    seq._maximum = seq._length = static_cast<uint32_t>(len);
    seq._buffer = const_cast<unsigned char*>(data);
    void* ref = QJ_create_object_reference(&seq, intf, impl, &cenv);
    if (len > WZ_REF_DATA_MAX) {
        FUZZ_CHECK(ref == nullptr && cenv._major == 2);
        return;
    }
    FUZZ_CHECK(ref != nullptr);
    check_get_oid(&seq);
    check_key_round_trip(static_cast<boa_obj_ref_type*>(ref));

    CORBA::Object* obj = new CORBA::Object(CORBA_object_duplicate(ref, &cenv));
    CORBA::Environment env;
    try {
        POAInfo* found = POAInfo::findPOAInfoByReference(obj, env);
        FUZZ_CHECK(found == nullptr || POAInfo::is_existent(found));
    } catch (const CORBA::Exception&) {
    }
    CORBA::release(obj);

    ORBCTL_reply reply;
    FUZZ_CHECK(ORBCTL_request(0, ref, op, 1, nullptr, 0, &reply) == 1);
    FUZZ_CHECK(reply.replied);
    fuzzsup::check_reply(reply);
    ORBCTL_reply_free(&reply);
    CORBA_object_release(ref, &cenv);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsup::server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const char* op = kOperations[data[1] % (sizeof kOperations / sizeof *kOperations)];
    const char* intf = kInterfaces[(data[1] >> 4) % (sizeof kInterfaces / sizeof *kInterfaces)];
    if (data[0] & 1)
        by_reference_data(data + 2, size - 2, intf, op);
    else
        request_by_key(data + 2, size - 2, op);
    return 0;
}
