/*
 * Gives the POA record tests direct access to POAInfo records. POAs are created through the
 * reqtest helpers and then looked up by facade, so a test works with the record and comes back to
 * the facade only to destroy the POA. RecordingActivator notes etherealize calls in order, and
 * Trace copies out the core's trace lines.
 */
#include "record_support.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "orbcore.h"
#include "orbcore_control.h"
#include "poainfo.h"
#include "requests_support.h"

namespace rectest {

PortableServer::POA* root() { return reqtest::root_poa(); }

POAInfo* root_info() {
    // Called for its effect: it starts the ORB and the root POA before the global record pointer
    // is read.
    root();
    return root_poa_info;
}

POAInfo* info_of(PortableServer::POA* poa) {
    CORBA::Environment env;
    return POAInfo::findPOAInfo(poa, env);
}

POAInfo* make_poa(std::initializer_list<std::pair<char, int>> policies, PortableServer::POA* parent,
                  const char* stem) {
    // One counter serves all stems, so names differ across the whole process: a first call with
    // "T" gives "T1", a next one with "X" gives "X2". The stem must be short enough for the number
    // to fit in the 63 characters of `name`.
    static std::atomic<int> serial{0};
    char name[64];
    std::snprintf(name, sizeof name, "%s%d", stem, ++serial);
    PortableServer::POA* facade = reqtest::make_poa(parent ? parent : root(), name, policies);
    // The lookup needs the facade, so it comes before the release.
    POAInfo* info = info_of(facade);
    CORBA::release(facade);
    return info;
}

void destroy_poa(POAInfo* info, bool etherealize) {
    CORBA::Environment env;
    // An own reference keeps the facade alive through destroy(), whatever references the
    // destruction drops. The 0 means that destroy() does not wait for completion.
    PortableServer::POA* facade = PortableServer::POA::_duplicate(info->poa_object);
    facade->destroy(etherealize, 0, env);
    CORBA::release(facade);
}

PortableServer::ObjectId oid(const std::string& t) {
    PortableServer::ObjectId id((CORBA::ULong)t.size());
    // The constructor sets only the maximum; the length must be set before elements are written.
    id.length((CORBA::ULong)t.size());
    for (size_t i = 0; i < t.size(); ++i) id[(CORBA::ULong)i] = (CORBA::Octet)t[i];
    return id;
}

// Goes by length, so zero bytes inside an id survive.
std::string text(const PortableServer::ObjectId& id) {
    std::string s;
    for (CORBA::ULong i = 0; i < id.length(); ++i) s += (char)id[i];
    return s;
}

std::vector<unsigned char> refdata(CORBA::Object* ref) {
    CORBA_Environment cenv;
    std::memset(&cenv, 0, sizeof cenv);
    CORBA_sequence_octet* data = CORBA_BOA_get_id(POAInfo::_boa, ref->get_ref(), &cenv);
    std::vector<unsigned char> bytes;
    // Copied before the sequence is freed; no sequence gives an empty vector.
    if (data != nullptr) bytes.assign(data->_buffer, data->_buffer + data->_length);
    CORBA_free(data);
    return bytes;
}

RecordingActivator::RecordingActivator() {}

PortableServer::ServantBase* RecordingActivator::incarnate(const PortableServer::ObjectId&,
                                                           PortableServer::POA*,
                                                           CORBA::Environment&) {
    // No servant is offered, so objects have to be activated explicitly; this class is there for
    // etherealize.
    return nullptr;
}

void RecordingActivator::etherealize(const PortableServer::ObjectId& id,
                                     PortableServer::POA* adapter, PortableServer::ServantBase*,
                                     CORBA::Boolean cleanup_in_progress,
                                     CORBA::Boolean remaining_activations, CORBA::Environment& env) {
    std::string poa_name;
    // When no record is found for the adapter, the call is still noted, with an empty POA name.
    POAInfo* info = POAInfo::findPOAInfo(adapter, env);
    if (info != nullptr) poa_name = info->the_adapter_name();
    // Noted before the hook runs, so the hook already finds its own call in the list. The servant
    // is not deleted here.
    calls.push_back({poa_name, text(id), cleanup_in_progress, remaining_activations});
    if (hook) hook(adapter);
}

Trace::Trace() {
    ORBCTL_trace_clear();
    ORBCTL_trace_capture(1);
}

Trace::~Trace() {
    ORBCTL_trace_capture(0);
    ORBCTL_trace_clear();
}

std::vector<std::string> Trace::lines() const {
    std::vector<std::string> out;
    size_t n = ORBCTL_trace_count();
    for (size_t i = 0; i < n; ++i) {
        char* line = ORBCTL_trace_line(i);
        // A null line is skipped and the loop goes on, so the result may hold fewer than n lines.
        if (line != nullptr) out.push_back(line);
        CORBA_free(line);
    }
    return out;
}

}  // namespace rectest
