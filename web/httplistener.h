#pragma once

#include "web/webrequest.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Handles one request; the response is sent afterwards unless the handler sent it.
using TRequestHandler = std::function<void(TWebRequest&, TWebResponse&)>;

// The embedded HTTP server: one listening socket per address family, one thread per
// connection, one request per connection.
class THttpListener {
public:
    // Longest time a client may take to deliver its request, and to take the answer.
    static constexpr int ReadTimeoutSeconds = 30;
    static constexpr int WriteTimeoutSeconds = 60;
    static constexpr int MaxLineLength = 16384;
    static constexpr int MaxHeaderLines = 1024;

    explicit THttpListener(TRequestHandler handler);
    ~THttpListener();

    THttpListener(const THttpListener&) = delete;
    THttpListener& operator=(const THttpListener&) = delete;

    // Binds 0.0.0.0 and, where the system offers IPv6, :: on the port. Port 0 lets the
    // system choose; both sockets then share the chosen port. Raises when a socket
    // cannot be bound, leaving nothing open.
    void Start(uint16_t port);
    // Closes the listening sockets, disconnects every connection and waits until every
    // connection thread has ended.
    void Stop();

    bool Active() const;
    // The port actually bound, 0 while inactive.
    uint16_t Port() const;
    // Number of listening sockets (1 or 2 while active).
    int BindingCount() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
