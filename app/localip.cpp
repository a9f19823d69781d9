/*
 * Finds this host's own IPv4 and IPv6 addresses in text form. GetLocalIP asks the resolver about
 * the host name first, and walks the interface list only when that answer is missing or falls in
 * 127/8. GetLocalIPv6 walks the interface list alone. Both skip interfaces that are down or
 * flagged loopback, and free the system's lists before returning.
 */
#include "app/localip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

bool IsLoopback(const in_addr& address)
{
    return (ntohl(address.s_addr) >> 24) == 127;
}

QString Dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return QString::fromLatin1(text);
}

}  // namespace

QString GetLocalIP()
{
    char host[512] = {};
    // One byte is held back so the zeroed buffer stays terminated even when the name is truncated.
    if (::gethostname(host, sizeof host - 1) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* answer = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &answer) == 0 && answer) {
            // Copied out before freeaddrinfo releases the list it points into.
            const in_addr first = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr;
            ::freeaddrinfo(answer);
            if (!IsLoopback(first))
                return Dotted(first);
        }
    }

    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return QStringLiteral("No. IP Address");
    QString result = QStringLiteral("No. IP Address");
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (IsLoopback(address))
            continue;
        result = Dotted(address);
        break;
    }
    ::freeifaddrs(interfaces);
    return result;
}

QString GetLocalIPv6()
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return {};
    QString result;
    // The loop stops at the first address that formats; a failed inet_ntop leaves the result empty
    // and moves on to the next entry.
    for (const ifaddrs* entry = interfaces; entry && result.isEmpty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_V4MAPPED(&address))
            continue;
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &address, text, sizeof text))
            result = QString::fromLatin1(text);
    }
    ::freeifaddrs(interfaces);
    return result;
}
