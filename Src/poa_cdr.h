// Marshalling of the PortableServer types through the core's CDR streams.
// Each function both writes and reads: the stream's `action` says which
// (0 encode, 1 decode). Every function returns 1 on success and 0 when a
// primitive failed or the value cannot be marshalled; on 0 the caller treats
// the whole message as failed.
//
// For any other action the interface functions return 0, the ObjectId,
// POAList, InvalidPolicy and ForwardRequest functions return 1 without doing
// anything, and the enumeration functions pass the stream on to the core's
// primitive.
//
// On the wire: interfaces are object references, enumerations unsigned
// longs, an ObjectId an unsigned long count and its octets, a POAList a count
// and that many references, InvalidPolicy its index (unsigned short),
// ForwardRequest its forward reference. A servant cannot be marshalled.
#ifndef ORBPOA_POA_CDR_H
#define ORBPOA_POA_CDR_H

#include "orbcore.h"
#include "poa.h"

unsigned char cdr_PortableServer_Servant(CDR* cdrs, PortableServer::ServantBase** p);
unsigned char cdr_PortableServer_POA_InvalidPolicy(CDR* cdrs,
                                                   PortableServer::POA::InvalidPolicy* p);

// Interfaces. Encode writes the object's core reference (a nil object
// travels as the null reference). Decode makes a new local object of the
// interface's implementation class bound to the decoded reference, or nil
// for the null reference; the previous value of `p` is not released.
unsigned char cdr_PortableServer_POA(CDR* cdrs, PortableServer::POA*& p);
unsigned char cdr_PortableServer_POAManager(CDR* cdrs, PortableServer::POAManager*& p);
unsigned char cdr_PortableServer_ThreadPolicy(CDR* cdrs, PortableServer::ThreadPolicy*& p);
unsigned char cdr_PortableServer_LifespanPolicy(CDR* cdrs, PortableServer::LifespanPolicy*& p);
unsigned char cdr_PortableServer_IdUniquenessPolicy(CDR* cdrs,
                                                    PortableServer::IdUniquenessPolicy*& p);
unsigned char cdr_PortableServer_IdAssignmentPolicy(CDR* cdrs,
                                                    PortableServer::IdAssignmentPolicy*& p);
unsigned char cdr_PortableServer_ImplicitActivationPolicy(
    CDR* cdrs, PortableServer::ImplicitActivationPolicy*& p);
unsigned char cdr_PortableServer_ServantRetentionPolicy(CDR* cdrs,
                                                        PortableServer::ServantRetentionPolicy*& p);
unsigned char cdr_PortableServer_RequestProcessingPolicy(
    CDR* cdrs, PortableServer::RequestProcessingPolicy*& p);
unsigned char cdr_PortableServer_AdapterActivator(CDR* cdrs, PortableServer::AdapterActivator*& p);
unsigned char cdr_PortableServer_ServantManager(CDR* cdrs, PortableServer::ServantManager*& p);
unsigned char cdr_PortableServer_ServantActivator(CDR* cdrs, PortableServer::ServantActivator*& p);
unsigned char cdr_PortableServer_ServantLocator(CDR* cdrs, PortableServer::ServantLocator*& p);
unsigned char cdr_PortableServer_Current(CDR* cdrs, PortableServer::Current*& p);

// Enumerations: one unsigned long. Decode refuses a number that names no
// enumerator (0 returned, *p unchanged).
unsigned char cdr_PortableServer_POAManager_State(CDR* cdrs, PortableServer::POAManager::State* p);
unsigned char cdr_PortableServer_ThreadPolicyValue(CDR* cdrs, PortableServer::ThreadPolicyValue* p);
unsigned char cdr_PortableServer_LifespanPolicyValue(CDR* cdrs,
                                                     PortableServer::LifespanPolicyValue* p);
unsigned char cdr_PortableServer_IdUniquenessPolicyValue(
    CDR* cdrs, PortableServer::IdUniquenessPolicyValue* p);
unsigned char cdr_PortableServer_IdAssignmentPolicyValue(
    CDR* cdrs, PortableServer::IdAssignmentPolicyValue* p);
unsigned char cdr_PortableServer_ImplicitActivationPolicyValue(
    CDR* cdrs, PortableServer::ImplicitActivationPolicyValue* p);
unsigned char cdr_PortableServer_ServantRetentionPolicyValue(
    CDR* cdrs, PortableServer::ServantRetentionPolicyValue* p);
unsigned char cdr_PortableServer_RequestProcessingPolicyValue(
    CDR* cdrs, PortableServer::RequestProcessingPolicyValue* p);

// Decode replaces the value of *p with the decoded one (a buffer of its own
// of exactly that length); a length of 0 only sets the length to 0. A count
// larger than the data left in the stream is refused before any allocation.
unsigned char cdr_PortableServer_ObjectId(CDR* cdrs, PortableServer::ObjectId* p);
// Decode sets the length to the decoded count, then decodes the elements in
// order; on a failed element the ones before it stay in place.
unsigned char cdr_PortableServer_POAList(CDR* cdrs, PortableServer::POAList* p);
// Decode keeps a duplicate of the decoded reference in the exception.
unsigned char cdr_PortableServer_ForwardRequest(CDR* cdrs, PortableServer::ForwardRequest* p);

#endif
