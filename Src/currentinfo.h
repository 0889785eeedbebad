// CurrentInfo: the record behind PortableServer::Current. The request context
// (POA and ObjectId of the running request) is kept per thread, so requests that
// run at the same time on different threads each see their own; a request that
// runs nested on the same thread (a collocated call from inside a servant) sees
// its own context and gives the outer one back when it ends.
#ifndef ORBPOA_CURRENTINFO_H
#define ORBPOA_CURRENTINFO_H

#include "poa.h"

class POAInfo;

class CurrentInfo {
public:
    // The Current facade made for this record.
    PortableServer::Current* current_object;

    explicit CurrentInfo(CORBA::Environment& _ev);
    ~CurrentInfo();

    PortableServer::Current* createObject(CORBA::Environment& _ev);

    // The record named by a Current facade's reference data, or null when the
    // data do not hold the address of a live CurrentInfo.
    static CurrentInfo* findCurrentInfo(PortableServer::Current* _this, CORBA::Environment& _ev);
    static bool is_live(const void* p);

    // The calling thread's context; NoContext outside a request.
    PortableServer::POA* get_POA(CORBA::Environment& _ev);
    PortableServer::ObjectId* get_object_id(CORBA::Environment& _ev);

    // The context of the calling thread. `poa_ptr` is not owned; `objectId_ptr`
    // is a heap ObjectId owned by the context (deleted with wz_delete) when
    // `owns_id`, else the caller's, kept alive until the context is restored.
    struct Context {
        PortableServer::POA* poa_ptr;
        PortableServer::ObjectId* objectId_ptr;
        POAInfo* poa_record;  // the record of poa_ptr, to see that it still exists
        bool owns_id;
    };

    // Sets the calling thread's context for one request and hands back the one
    // it replaces; restore_context gives that one back and deletes the id of
    // the request that ends when the context owns it.
    static Context set_context(PortableServer::POA* poa, PortableServer::ObjectId* oid,
                               POAInfo* record, bool owns_id = true);
    static void restore_context(const Context& previous);
    static Context thread_context();
};

#endif
