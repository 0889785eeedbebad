// Helpers of the POA record tests: POAs made from a policy table, their
// records, servants with a chosen interface, a recording servant activator
// and adapter activator, and trace capture.
#ifndef ORBPOA_TESTS_RECORD_SUPPORT_H
#define ORBPOA_TESTS_RECORD_SUPPORT_H

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "poa.h"

class POAInfo;

namespace rectest {

// The root POA's facade and record (the ORB is started on first use).
PortableServer::POA* root();
POAInfo* root_info();
// The record behind a facade (null when it is gone).
POAInfo* info_of(PortableServer::POA* poa);

// A child of `parent` (root when null) with a unique name from `stem`, with
// policies given as (kind, value) pairs: 't','l','u','a','i','r','p' for
// thread, lifespan, uniqueness, assignment, implicit activation, retention,
// processing. Returns its record; the POA stays until destroy_poa.
POAInfo* make_poa(std::initializer_list<std::pair<char, int>> policies,
                  PortableServer::POA* parent = nullptr, const char* stem = "T");
void destroy_poa(POAInfo* info, bool etherealize = false);

// An ObjectId with the bytes of `text`.
PortableServer::ObjectId oid(const std::string& text);
std::string text(const PortableServer::ObjectId& id);
// The reference data of a reference, as the core holds them.
std::vector<unsigned char> refdata(CORBA::Object* ref);

// A servant with a chosen primary interface.
class Servant : public virtual PortableServer::ServantBase {
public:
    explicit Servant(const char* intf = "IDL:rectest/Servant:1.0") {
        _intf = const_cast<char*>(intf);
    }
};

// A servant activator that notes every etherealize (the POA's name and the
// id) and runs an optional hook inside it.
class RecordingActivator : public virtual PortableServer::ServantActivator {
public:
    RecordingActivator();
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* adapter,
                                           CORBA::Environment& _ev) override;
    void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                     PortableServer::ServantBase* serv, CORBA::Boolean cleanup_in_progress,
                     CORBA::Boolean remaining_activations, CORBA::Environment& _ev) override;

    struct Call {
        std::string poa;
        std::string oid;
        int cleanup;
        int remaining;
    };
    std::vector<Call> calls;
    std::function<void(PortableServer::POA*)> hook;
};

// A servant locator that does nothing (for policy checks).
class NullLocator : public virtual PortableServer::ServantLocator {
public:
    PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId&, PortableServer::POA*,
                                           const char*, Cookie&, CORBA::Environment&) override {
        return nullptr;
    }
    void postinvoke(const PortableServer::ObjectId&, PortableServer::POA*, const char*, Cookie,
                    PortableServer::ServantBase*, CORBA::Environment&) override {}
};

// Captures the core's trace lines while it lives.
class Trace {
public:
    Trace();
    ~Trace();
    std::vector<std::string> lines() const;
};

}  // namespace rectest

#endif
