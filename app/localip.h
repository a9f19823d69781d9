#pragma once

#include <QString>

// The host's own IPv4 address: the first answer of the resolver for the host name,
// or, when that is only loopback (Debian maps the host name to 127.0.1.1), the first
// non-loopback IPv4 address of an interface that is up. "No. IP Address" when there
// is none.
QString GetLocalIP();

// A global IPv6 address of an interface that is up (not loopback, not link-local), in
// its text form; the empty text when there is none.
QString GetLocalIPv6();
