// Helpers of the servant and active object map tests: trace capture, ids,
// counted servants, and the layer brought up with its root POA.
#ifndef ORBPOA_TESTS_SERVANT_SUPPORT_H
#define ORBPOA_TESTS_SERVANT_SUPPORT_H

#include <atomic>
#include <string>
#include <vector>

#include "poa.h"

class POAInfo;

namespace servant_support {

// Captures the core's trace lines while it lives.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::vector<std::string> lines() const;
    // Lines that start with `prefix`, in order.
    std::vector<std::string> matching(const std::string& prefix) const;
    bool contains(const std::string& line) const;
    void clear();
};

// An ObjectId holding the bytes of `text` (no terminating NUL).
PortableServer::ObjectId make_oid(const std::string& text);

// A servant that counts its destructions and carries a repository id.
class CountedServant : public virtual PortableServer::ServantBase {
public:
    explicit CountedServant(std::atomic<int>* destroyed = nullptr,
                            const char* intf = "IDL:Test/Counted:1.0");
    ~CountedServant() override;
    void set_intf(char* intf) { _intf = intf; }

private:
    std::atomic<int>* _destroyed;
};

// Starts the core and the POA layer once and returns the root POA's record.
POAInfo* root_record();
// A new child POA of the root (unique name), RETAIN, USER_ID, MULTIPLE_ID
// unless `unique_id`; returns its record.
POAInfo* make_child_poa(bool unique_id = false);
// Destroys a child POA made by make_child_poa through its facade.
void destroy_poa(POAInfo* record);

}  // namespace servant_support

#endif
