/*
 * Gives the tests two kinds of help: reading the core's trace output, and bringing up POAs with
 * servants whose destruction can be counted. A TraceCapture switches recording on for its lifetime
 * and copies the recorded lines out on request; its queries rebuild that list on every call. The
 * POA helpers build on each other: make_child_poa goes through root_record, which starts the core
 * on first use, and destroy_poa takes the record make_child_poa returned.
 */
#include "servant_support.h"

#include <cstring>
#include <mutex>

#include "orbcore.h"
#include "orbcore_control.h"
#include "poainfo.h"

namespace servant_support {

// Recording is switched through calls that take no handle, so captures must not overlap: the end
// of an inner one would stop and empty the outer one.
TraceCapture::TraceCapture()
{
    ORBCTL_trace_clear();
    ORBCTL_trace_capture(1);
}

TraceCapture::~TraceCapture()
{
    ORBCTL_trace_capture(0);
    ORBCTL_trace_clear();
}

std::vector<std::string> TraceCapture::lines() const
{
    std::vector<std::string> out;
    size_t n = ORBCTL_trace_count();
    for (size_t i = 0; i < n; ++i) {
        // The string belongs to the caller, so it is copied first and then released with
        // CORBA_free; a null line is skipped.
        char* line = ORBCTL_trace_line(i);
        if (line) {
            out.emplace_back(line);
            CORBA_free(line);
        }
    }
    return out;
}

std::vector<std::string> TraceCapture::matching(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const std::string& l : lines())
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

bool TraceCapture::contains(const std::string& line) const
{
    for (const std::string& l : lines())
        if (l == line)
            return true;
    return false;
}

void TraceCapture::clear()
{
    ORBCTL_trace_clear();
}

PortableServer::ObjectId make_oid(const std::string& text)
{
    // The constructor argument only reserves room; length() must follow before elements can be
    // assigned. Using size() keeps embedded NULs, so a three-byte "a\0b" gives three octets.
    PortableServer::ObjectId oid(static_cast<CORBA::ULong>(text.size()));
    oid.length(static_cast<CORBA::ULong>(text.size()));
    for (size_t i = 0; i < text.size(); ++i)
        oid[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(text[i]);
    return oid;
}

CountedServant::CountedServant(std::atomic<int>* destroyed, const char* intf)
    : _destroyed(destroyed)
{
    _intf = const_cast<char*>(intf);
}

CountedServant::~CountedServant()
{
    // The counter is optional, and when given it must outlive the servant.
    if (_destroyed)
        ++*_destroyed;
}

POAInfo* root_record()
{
    static std::once_flag once;
    // Runs once per process, in this order, because _poa_init needs the ORB and BOA pointers. The
    // reference it returns is released, since callers use root_poa_info instead.
    std::call_once(once, [] {
        void* orb = WZ_orb_start(nullptr, nullptr);
        void* boa = WZ_orb_boa();
        void* root = _poa_init(orb, boa);
        CORBA_Environment env;
        std::memset(&env, 0, sizeof env);
        CORBA_object_release(root, &env);
    });
    return root_poa_info;
}

POAInfo* make_child_poa(bool unique_id)
{
    static std::atomic<int> serial{0};
    POAInfo* root = root_record();
    CORBA::Environment ev;
    CORBA::PolicyList policies(2);
    policies.length(2);
    policies[0] = CORBA::Policy::_duplicate(POAInfo::create_id_uniqueness_policy(
        unique_id ? PortableServer::UNIQUE_ID : PortableServer::MULTIPLE_ID, ev));
    policies[1] = CORBA::Policy::_duplicate(
        POAInfo::create_id_assignment_policy(PortableServer::USER_ID, ev));
    // The atomic serial keeps names distinct (servant_test_1, servant_test_2), so the lookup by
    // name below finds the POA just created.
    std::string name = "servant_test_" + std::to_string(++serial);
    PortableServer::POA* facade = root->create_POA(name.c_str(), nullptr, policies, ev);
    (void)facade;
    return root->findChildByName(name.c_str(), ev, 0);
}

void destroy_poa(POAInfo* record)
{
    CORBA::Environment ev;
    // Both flags are 0: servants are not etherealized and the call does not wait for completion.
    record->poa_object->destroy(0, 0, ev);
}

}  // namespace servant_support
