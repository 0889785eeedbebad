// POAManagerInfo: the record behind one POA manager. It keeps the manager's
// state and drives the core's queue group of the server implementation.
#ifndef ORBPOA_POAMANAGERINFO_H
#define ORBPOA_POAMANAGERINFO_H

#include <atomic>

#include "poa.h"

class POAManagerInfo {
public:
    // The manager's own facade, bound to the manager's core object reference.
    // Held for the record's whole life; the destructor does not release it.
    PortableServer::POAManager* poamanager_object;

    explicit POAManagerInfo(CORBA::Environment& _ev);
    POAManagerInfo();
    ~POAManagerInfo();

    // Makes the facade and its core reference; the reference data hold this
    // record's address (pointer width, native byte order).
    PortableServer::POAManager* createObject(CORBA::Environment& _ev);

    // The record named by a manager facade's reference data, or null when the
    // data do not hold the address of a live manager record.
    static POAManagerInfo* findPOAManagerInfo(PortableServer::POAManager* _this,
                                              CORBA::Environment& _ev);

    // True when `p` is the address of a POAManagerInfo that exists now.
    static bool is_live(const void* p);

    void activate(CORBA::Environment& _ev);
    void hold_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev);
    void discard_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev);
    void deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                    CORBA::Environment& _ev);
    PortableServer::POAManager::State get_state(CORBA::Environment& _ev);

private:
    void set_state(PortableServer::POAManager::State s);
    void init(CORBA::Environment& _ev);

    // One word, written whole and read whole by request threads without a lock.
    std::atomic<int> state;
};

#endif
