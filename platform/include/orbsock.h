/*
 * orbsock: the socket helpers of the ORB core.
 */
#ifndef ORBSOCK_H
#define ORBSOCK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Address families for WZ_inet_ntop. */
enum { QJ_af_inet = 2, QJ_af_inet6 = 10 };

/* Writes the text form of a 4-byte (QJ_af_inet) or 16-byte (QJ_af_inet6)
 * address into buf (size bytes, NUL included) and returns buf; null for an
 * unknown family, a null argument or a buffer that is too small. */
const char* WZ_inet_ntop(int family, const void* addr, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ORBSOCK_H */
