// The portable idioms program builds from one source against our ORB and
// against the peer ORB. This header brings in the code generated from
// greeter.idl by either ORB's IDL compiler and names the two outcomes in
// which the ORBs differ on purpose; the program itself is written in the
// plain standard mapping.
#ifndef PORTABLE_ORB_H
#define PORTABLE_ORB_H

#ifdef INTEROP_OMNIORB
#include "greeter.hh"
// An exception that a servant activator raises reaches the client as it was
// raised (a ForwardRequest is followed).
#define PORTABLE_MANAGER_EXCEPTIONS_REACH_CLIENT 1
// What an activator's etherealize does with a servant it is done with.
#define PORTABLE_RELEASE_SERVANT(servant) (servant)->_remove_ref()
#else
#include "greeter.h"
// Ours answers a request whose servant activator raised an exception (a
// ForwardRequest included) with UNKNOWN.
#define PORTABLE_MANAGER_EXCEPTIONS_REACH_CLIENT 0
// Ours deletes a condemned servant itself once no request runs in it.
#define PORTABLE_RELEASE_SERVANT(servant) (servant)->servant_delete()
#endif

#endif
