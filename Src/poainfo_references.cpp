// Object references of a POA: system ids, the two byte formats of the
// reference data (name reference data and POA reference data), making core
// references, and reading an ObjectId back out of reference data.
//
// POA reference data, all numbers unsigned 32-bit little-endian:
//   0      N       length of the name reference data (terminator included)
//   4      N bytes names from this POA up to (not including) the root,
//                  separated by 0xFF, ended by 0
//   4+N    pad     zero bytes up to A, the multiple of 4 not below 4+N
//   A      4       the POA's id assignment policy tag (6 USER_ID, 7 SYSTEM_ID)
//   A+4    L       length of the ObjectId
//   A+8    L bytes the ObjectId
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "poa_system_id.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"

namespace {

// Goes byte by byte from the low end, so host byte order and the alignment of p do not matter: 258
// (0x0102) becomes 02 01 00 00.
void put_le32(unsigned char* p, CORBA::ULong v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
    p[2] = (unsigned char)((v >> 16) & 0xFF);
    p[3] = (unsigned char)((v >> 24) & 0xFF);
}

CORBA::ULong get_le32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (CORBA::ULong)p[0] | ((CORBA::ULong)p[1] << 8) | ((CORBA::ULong)p[2] << 16) |
           ((CORBA::ULong)p[3] << 24);
}

// The first (up to) four bytes of an id as hex digits, for trace lines.
void trace_hex4(const char* format, const PortableServer::ObjectId* id) {
    if (!WZ_sys_params.logging) return;
    char hex[9] = {0};
    CORBA::ULong n = id->_length < 4 ? id->_length : 4;
    for (CORBA::ULong i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", id->_buffer[i]);
    WZ_trace_select(1, format, hex);
}

// The process id, read once and again in a child after fork.
std::atomic<uint32_t> cached_pid{0};
// Runs in the child after fork. Zero means not cached, so the child's next own_pid asks the system
// again instead of using the parent's pid.
void forget_pid() { cached_pid.store(0, std::memory_order_relaxed); }
uint32_t own_pid() {
    uint32_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, forget_pid);
        (void)registered;
        pid = static_cast<uint32_t>(getpid());
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Core calls report failure through _major, which is tested against zero, so the environment must
// start zeroed or leftover bytes would look like an exception.
CORBA_Environment cleared_core_env() {
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    return env;
}

}  // namespace

// ---- System ids --------------------------------------------------------------

PortableServer::ObjectId* POAInfo::genSystemId() {
    POA_TRACE("POAInfo::genSystemId called...");
    const char* form = std::getenv("POA_UNIQUE_SYSID");
    const bool long_form = form == nullptr || std::strcmp(form, "TRUE") == 0;

    // Everything that may fail is made before the counter is taken, so a
    // failure leaves it unchanged; only the counter is read and raised under
    // poa_mutex, the text is written after.
    const CORBA::ULong length = long_form ? SYSTEM_ID_LONG_LENGTH : SYSTEM_ID_SHORT_LENGTH;
    CORBA::Octet* buf = PortableServer::ObjectId::allocbuf(long_form ? length + 1 : length);
    if (buf == nullptr) return nullptr;
    PortableServer::ObjectId* id = new PortableServer::ObjectId(length, length, buf, 1);
    if (id == nullptr) {
        PortableServer::ObjectId::freebuf(buf);
        return nullptr;
    }
    struct timeval now = {0, 0};
    if (long_form) ::gettimeofday(&now, nullptr);
    CORBA::ULong counter;
    {
        PoaTreeLock tree;  // the counter belongs to poa_mutex
        counter = system_id++;
    }
    if (long_form) {
        char* text = reinterpret_cast<char*>(buf);
        write_long_system_id(text, own_pid(), static_cast<uint32_t>(now.tv_sec),
                             static_cast<uint32_t>(now.tv_usec / 1000), counter);
        text[SYSTEM_ID_LONG_LENGTH] = 0;
    } else {
        write_short_system_id(buf, counter);
    }
    trace_hex4("  oid = 0x%s", id);
    POA_TRACE("POAInfo::genSystemId end...");
    return id;
}

// ---- Reference data ----------------------------------------------------------

CORBA::Boolean POAInfo::createNameReferenceData(CORBA_sequence_octet* referenceData) {
    POA_TRACE("POAInfo::createNameReferenceData called...");
    // For a POA B below A below the root the result is B, 0xFF, A, 0 with length 4; the root
    // itself gives a single 0. When room runs out, 0 is returned and _length is untouched, though
    // part of the names may be written.
    const CORBA::ULong max = referenceData->_maximum;
    unsigned char* out = referenceData->_buffer;
    CORBA::ULong p = 0;
    // Parent links of a record never change while it exists.
    for (POAInfo* poa = this; poa != nullptr && poa != root_poa_info; poa = poa->parent) {
        if (p >= max) return 0;
        if (p > 0) out[p++] = 0xFF;
        for (const char* c = poa->adapter_name; c && *c; ++c) {
            if (p >= max) return 0;
            out[p++] = (unsigned char)*c;
        }
    }
    if (p >= max) return 0;  // no room for the terminator
    POA_TRACE("createNameReferenceData end...[length = %d]", (int)p);
    out[p] = 0;
    referenceData->_length = p + 1;
    return 1;
}

// The total size is worked out first, so a block that does not fit is refused before a byte is
// written. A null oid is stored with length 0.
CORBA::Boolean POAInfo::createPOAReferenceData(CORBA_sequence_octet* referenceData,
                                               CORBA_sequence_octet* nameReferenceData,
                                               PortableServer::ObjectId* oid) {
    POA_TRACE("POAInfo::createPOAReferenceData called...");
    const uint64_t n = nameReferenceData->_length;
    // Rounds up so that both numbers after the names start at a multiple of 4: n = 9 gives (4 + 9
    // + 3) & ~3 = 16, with bytes 13 to 15 as pad. A 4-byte id then makes the total 16 + 8 + 4 =
    // 28.
    const uint64_t a = (4 + n + 3) & ~uint64_t(3);
    const uint64_t l = oid ? oid->length() : 0;
    const uint64_t total = a + 8 + l;
    if (total > referenceData->_maximum) return 0;
    unsigned char* out = referenceData->_buffer;
    put_le32(out, (CORBA::ULong)n);
    if (n) std::memcpy(out + 4, nameReferenceData->_buffer, n);
    // The buffer may be uninitialised stack memory, as in POACreateReference; clearing the pad
    // makes equal inputs give equal reference data.
    for (uint64_t i = 4 + n; i < a; ++i) out[i] = 0;
    put_le32(out + a, id_assignment_policy);
    put_le32(out + a + 4, (CORBA::ULong)l);
    if (l) std::memcpy(out + a + 8, oid->_buffer, l);
    POA_TRACE("createPOAReferenceData end...[length = %d]", (int)total);
    referenceData->_length = (CORBA::ULong)total;
    return 1;
}

CORBA::Object* POAInfo::POACreateReference(PortableServer::ObjectId* oid, const char* intf,
                                           CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::POACreateReference called...[intf = %s]", intf ? intf : "");
    try {
        unsigned char name_buf[POA_NAME_REFDATA_MAX];
        CORBA_sequence_octet name_data = {POA_NAME_REFDATA_MAX, 0, name_buf};
        if (!createNameReferenceData(&name_data)) {
            POA_TRACE("createNameReferenceData() = NULL, throw CORBA::StExcep::BAD_PARAM");
            poainfo_bad_param(_ev, "POAInfo::POACreateReference [createNameReferenceData.]");
        }
        POA_TRACE("%s", reinterpret_cast<const char*>(name_buf));

        unsigned char ref_buf[POA_REFDATA_MAX];
        CORBA_sequence_octet ref_data = {POA_REFDATA_MAX, 0, ref_buf};
        if (!createPOAReferenceData(&ref_data, &name_data, oid)) {
            POA_TRACE("createPOAReferenceData() = NULL, throw CORBA::StExcep::BAD_PARAM");
            poainfo_bad_param(_ev, "POAInfo::POACreateReference [createPOAReferenceData.]");
        }

        CORBA_Environment cenv = cleared_core_env();
        void* ref = nullptr;
        // A TRANSIENT POA's objects end with the process: a later process
        // refuses its references even where it has objects of the same names.
        const bool this_run_only = lifespan_policy == lifespanPolicy_TRANSIENT_tag;
        const char* implid = std::getenv("QJ_IMPLID");
        if (implid != nullptr) {
            POA_TRACE("createObject by getenv(QJ_IMPLID)=%s", implid);
            ref = createObject(&ref_data, const_cast<char*>(implid), const_cast<char*>(intf),
                               nullptr, &cenv, this_run_only);
        }
        if (ref == nullptr) {
            POA_TRACE("createObject by adapter_name=%s", the_adapter_name());
            cenv = cleared_core_env();  // the core clears nothing itself
            ref = createObject(&ref_data, the_adapter_name(), const_cast<char*>(intf), nullptr,
                               &cenv, this_run_only);
            if (ref == nullptr) {
                POA_TRACE("obj = NULL, throw CORBA::StExcep::BAD_PARAM");
                poainfo_bad_param(_ev, "POAInfo::POACreateReference [obj is nil.]");
            }
        }
        CORBA::Object* obj = new CORBA::Object;
        if (obj == nullptr) {
            cenv = cleared_core_env();
            CORBA_object_release(ref, &cenv);
            poainfo_bad_param(_ev, "POAInfo::POACreateReference [obj is nil.]");
        }
        obj->set_ref(ref);
        POA_TRACE("POAInfo::POACreateReference end...");
        return obj;
    } catch (CORBA::Exception&) {
        poainfo_bad_param(_ev, "POAInfo::POACreateReference [other exception.]");
    }
}

CORBA::Object* POAInfo::create_reference(const char* intf, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::create_reference called...");
    if (intf == nullptr) {
        POA_TRACE("intf == NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::create_reference [intf is null.]");
    }
    // Only a SYSTEM_ID POA makes up ids; otherwise the application supplies them through
    // create_reference_with_id. Testing before genSystemId means a refused call uses up no counter
    // value.
    if (id_assignment_policy != idAssignmentPolicy_SYSTEM_ID_tag) {
        POA_TRACE("not system_id.. throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev,
                                                        "POAInfo::create_reference [wrong policy.]");
    }
    // The var frees the id on return or exception; the reference does not need it, as its data
    // carry a copy.
    PortableServer::ObjectId_var id = genSystemId();
    if (static_cast<PortableServer::ObjectId*>(id) == nullptr) {
        POA_TRACE("system_id create failed. throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::create_reference [systemId is null.]");
    }
    CORBA::Object* obj = POACreateReference(id, intf, _ev);
    POA_TRACE("POAInfo::create_reference end...");
    return obj;
}

CORBA::Object* POAInfo::create_reference_with_id(const PortableServer::ObjectId& oid,
                                                 const char* intf, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::create_reference_with_id called...");
    if (intf == nullptr) {
        POA_TRACE("intf=NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::create_reference_with_id [intf is null.]");
    }
    if (oid.length() < 1) {
        POA_TRACE("oid.length() < 1,throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::create_reference_with_id [oid is invalid.]");
    }
    if (id_assignment_policy == idAssignmentPolicy_SYSTEM_ID_tag) {
        POA_TRACE("system_id.. throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::create_reference_with_id [wrong policy.]");
    }
    POA_TRACE("POAInfo::create_reference_with_id end...");
    return POACreateReference(const_cast<PortableServer::ObjectId*>(&oid), intf, _ev);
}

// ---- Reading reference data ------------------------------------------------

// Reference data may come from a client: every offset is checked against
// _length before it is read, and data that do not hold a whole id are
// refused with BAD_PARAM.
CORBA::Boolean POAInfo::locate_oid(const CORBA_sequence_octet* referenceData,
                                   const CORBA::Octet** bytes, CORBA::ULong* length) {
    if (referenceData == nullptr || referenceData->_buffer == nullptr ||
        referenceData->_length < 4)
        return 0;
    const unsigned char* data = referenceData->_buffer;
    const uint64_t total = referenceData->_length;
    const uint64_t n = get_le32(data);
    // N may be as large as 4294967295. In 32 bits the sum would wrap and make a equal to 4, which
    // could pass the next test; in 64 bits a is 4294967300 and fails.
    const uint64_t a = (4 + n + 3) & ~uint64_t(3);
    if (a + 8 > total) return 0;
    const uint64_t l = get_le32(data + a + 4);
    // Subtracts from what is left, which the test above keeps from going below zero. With total =
    // 28 and n = 9, a is 16, so an id of at most 4 bytes is accepted.
    if (l > total - (a + 8)) return 0;
    *bytes = data + a + 8;
    *length = (CORBA::ULong)l;
    // The results point into the caller's reference data and are valid only as long as those are.
    // A length of 0 is a success, and the policy tag at a is not examined.
    return 1;
}

// Gives the caller an ObjectId of its own that outlives the reference data. *oid is set only on
// success.
void POAInfo::GetOid(CORBA_sequence_octet* referenceData, PortableServer::ObjectId** oid,
                     CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::GetOid called...");
    const CORBA::Octet* bytes = nullptr;
    CORBA::ULong l = 0;
    if (!locate_oid(referenceData, &bytes, &l))
        poainfo_bad_param(_ev, "POAInfo::GetOid [reference data is invalid.]");

    CORBA::Octet* buf = nullptr;
    // An empty id is accepted and becomes an ObjectId of length 0 with a null buffer.
    if (l > 0) {
        buf = PortableServer::ObjectId::allocbuf(l);
        if (buf == nullptr) poainfo_bad_param(_ev, "POAInfo::GetOid [reference data is invalid.]");
        std::memcpy(buf, bytes, l);
    }
    PortableServer::ObjectId* id = new PortableServer::ObjectId(l, l, buf, 1);
    if (id == nullptr) {
        PortableServer::ObjectId::freebuf(buf);
        poainfo_bad_param(_ev, "POAInfo::GetOid [reference data is invalid.]");
    }
    *oid = id;
    trace_hex4("GetOid oid=%s", id);
    POA_TRACE("POAInfo::GetOid end...");
}

// Returns null for a null oid and also when memory runs out, without raising an exception, so the
// caller must test the result. The copy is the caller's to free.
PortableServer::ObjectId* POAInfo::PortableServer_ObjectId_duplicate(
    PortableServer::ObjectId* oid, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::PortableServer_ObjectId_duplicate called...");
    if (oid == nullptr) return nullptr;
    const CORBA::ULong len = oid->_length;
    CORBA::Octet* buf = len ? PortableServer::ObjectId::allocbuf(len) : nullptr;
    if (len && buf == nullptr) return nullptr;
    for (CORBA::ULong i = 0; i < len; ++i) buf[i] = oid->_buffer[i];
    PortableServer::ObjectId* copy = new PortableServer::ObjectId(len, len, buf, 1);
    if (copy == nullptr) PortableServer::ObjectId::freebuf(buf);
    return copy;
}

CORBA::Long checkEmptyReferenceData(CORBA::Object* reference) {
    TargetReferenceData data(reference);
    return checkEmptyReferenceData(data);
}

CORBA::Long checkEmptyReferenceData_traced(const TargetReferenceData& data) {
    POA_TRACE("checkEmptyReferenceData called...");
    if (!data.readable()) return 1;
    const CORBA::ULong length = data.data()->_length;
    if (length == 0) {
        POA_TRACE("checkEmptyReferenceData len=%d return(1)", 0);
        return 1;
    }
    POA_TRACE("checkEmptyReferenceData len=%d return(0)", (int)length);
    POA_TRACE("checkEmptyReferenceData end...");
    return 0;
}

// ---- Reference data of a request's target ------------------------------------

TargetReferenceData::TargetReferenceData(CORBA::Object* reference)
    : view_{0, 0, nullptr}, data_(nullptr), readable_(false), refused_(false) {
    if (CORBA::is_nil(reference)) return;
    CORBA_Environment cenv;
    cenv._major = 0;
    const unsigned char* bytes = nullptr;
    uint32_t length = 0;
    const bool read = WZ_ref_data_view(reference->get_ref(), &bytes, &length, &cenv) != 0;
    take(read, bytes, length, cenv);
}

TargetReferenceData::TargetReferenceData(CORBA::Object* reference, void* core_request)
    : view_{0, 0, nullptr}, data_(nullptr), readable_(false), refused_(false) {
    if (CORBA::is_nil(reference)) return;
    ref_id_type1* record = WZ_server_request_record(core_request);
    CORBA_Environment cenv;
    cenv._major = 0;
    const unsigned char* bytes = nullptr;
    uint32_t length = 0;
    const bool read =
        (record && record->target == reference->get_ref()
             ? WZ_request_target_data_view(core_request, &bytes, &length, &cenv)
             : WZ_ref_data_view(reference->get_ref(), &bytes, &length, &cenv)) != 0;
    take(read, bytes, length, cenv);
}

void TargetReferenceData::take(bool read, const unsigned char* bytes, uint32_t length,
                               const CORBA_Environment& env) {
    refused_ = !read && env._major != 0;
    readable_ = read;
    if (!read) return;
    view_._maximum = length;
    view_._length = length;
    view_._buffer = const_cast<unsigned char*>(bytes);
    data_ = &view_;
}

void TargetReferenceData::find_id() const {
    id_found_ = POAInfo::locate_oid(data_, &id_bytes_, &id_length_) ? 1 : 0;
}

