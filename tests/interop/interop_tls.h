// TLS for the interop programs. Ours read their TLS settings (ORB_TLS_*)
// from the environment themselves; the peer ORB's TLS transport is set up
// here, before ORB_init, through its documented context settings, from
//   INTEROP_TLS_CA       PEM file of the trusted authority
//   INTEROP_TLS_KEYFILE  PEM file holding the program's certificate and its
//                        key, encrypted (the peer reads no other kind)
//   INTEROP_TLS_KEY_PASSWORD  that key's password, made at run time
// Without INTEROP_TLS_CA nothing is set and the programs speak plain IIOP.
#ifndef INTEROP_TLS_H
#define INTEROP_TLS_H

#include <cstdlib>

#ifdef INTEROP_PEER_TLS
#include <omniORB4/sslContext.h>
#endif

inline void interop_tls_from_environment() {
#ifdef INTEROP_PEER_TLS
  const char* ca = std::getenv("INTEROP_TLS_CA");
  const char* keyfile = std::getenv("INTEROP_TLS_KEYFILE");
  if (!ca || !keyfile) return;
  sslContext::certificate_authority_file = ca;
  sslContext::key_file = keyfile;
  sslContext::key_file_password = std::getenv("INTEROP_TLS_KEY_PASSWORD");
#endif
}

#endif
