// Text forms of IPv4 and IPv6 addresses.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "orbsock.h"

// Maps the QJ_ family numbers to the platform's AF_ values and has inet_ntop write the text into
// buf; null pointers, a zero size and other families give nullptr.
extern "C" const char* WZ_inet_ntop(int family, const void* addr, char* buf, size_t size)
{
    if (!addr || !buf || size == 0)
        return nullptr;
    int af;
    if (family == QJ_af_inet)
        af = AF_INET;
    else if (family == QJ_af_inet6)
        af = AF_INET6;
    else
        return nullptr;
    // Keeps the size within the positive range of a 32-bit signed length before the cast.
    if (size > 0x7fffffff)
        size = 0x7fffffff;
    return inet_ntop(af, addr, buf, static_cast<socklen_t>(size));
}
