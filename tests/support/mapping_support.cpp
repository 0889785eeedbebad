/*
 * Builds core references from raw bytes with make_core_ref, reads those bytes back with ref_data,
 * and records what the core traces while a TraceCapture lives. Strings and sequences handed out by
 * the core are copied into standard containers and freed at once, so callers own plain C++ values.
 * ensure_orb brings up the ORB and the root POA for tests that need them.
 */
#include "mapping_support.h"

#include <cstring>

#include "orbcore.h"
#include "orbcore_control.h"

namespace mapping_support {

void* make_core_ref(const std::vector<unsigned char>& data, const char* name) {
    CORBA_sequence_octet seq;
    // The sequence borrows the vector's bytes for the length of the call, so `data` keeps
    // ownership; the const_cast below serves only the field's type.
    seq._maximum = static_cast<uint32_t>(data.size());
    seq._length = static_cast<uint32_t>(data.size());
    seq._buffer = const_cast<unsigned char*>(data.data());
    CORBA_Environment env{};
    return QJ_create_object_reference(&seq, name, name, &env);
}

CORBA::Object* make_object(const std::vector<unsigned char>& data, const char* name) {
    return new CORBA::Object(make_core_ref(data, name));
}

std::vector<unsigned char> tag_data(std::uint32_t tag) {
    std::vector<unsigned char> data(sizeof tag);
    std::memcpy(data.data(), &tag, sizeof tag);
    return data;
}

bool same_core_object(void* a, void* b) {
    CORBA_Environment env{};
    return CORBA_object_is_equivalent(a, b, &env) != 0;
}

std::vector<unsigned char> ref_data(void* ref) {
    CORBA_Environment env{};
    CORBA_sequence_octet* seq = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
    std::vector<unsigned char> data;
    if (seq) {
        data.assign(seq->_buffer, seq->_buffer + seq->_length);
        CORBA_free(seq);
    }
    return data;
}

void ensure_orb() {
    // The static's initialiser runs once even when threads race here; if it throws, the next call
    // tries again.
    static const bool started = [] {
        int argc = 0;
        CORBA::Environment env;
        CORBA::ORB* orb = CORBA::ORB_init(argc, nullptr, nullptr, env);
        CORBA::Object* root = orb->resolve_initial_references("RootPOA", env);
        CORBA::release(root);
        CORBA::release(orb);  // the core ORB stays up for the process
        return true;
    }();
    (void)started;
}

TraceCapture::TraceCapture() {
    // Lines left from earlier work are dropped before capture starts, so lines() begins with this
    // object's own span. The trace calls take no handle: an overlapping capture would clear this
    // one's lines.
    ORBCTL_trace_clear();
    ORBCTL_trace_capture(1);
}

TraceCapture::~TraceCapture() {
    ORBCTL_trace_capture(0);
    ORBCTL_trace_clear();
}

std::vector<std::string> TraceCapture::lines() const {
    std::vector<std::string> out;
    const size_t n = ORBCTL_trace_count();
    for (size_t i = 0; i < n; ++i) {
        char* line = ORBCTL_trace_line(i);
        if (!line) break;
        out.emplace_back(line);
        CORBA_free(line);
    }
    return out;
}

// Compares whole lines, not parts of them, against a fresh copy of the trace at each call.
bool TraceCapture::contains(const std::string& line) const {
    for (const std::string& l : lines())
        if (l == line) return true;
    return false;
}

}  // namespace mapping_support
