#pragma once

#include "web/webrequest.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Handles one request; the response is sent afterwards unless the handler sent it.
using TRequestHandler = std::function<void(TWebRequest&, TWebResponse&)>;

// Where a request goes once it has been read: turned away at once (with the answer
// put in `response`), handled on the event loop (it never waits on anything), or
// handed to a worker.
enum class TAdmission { TurnedAway, Here, OnWorker };
using TAdmitter = std::function<TAdmission(const TWebRequest& request, TWebResponse& response)>;

// The embedded HTTP server: one listening socket per address family, one event loop
// for every connection (run by a thread per core), one request per connection. The
// handler runs on a pool of worker threads, so a slow action never holds up reading
// or writing on other connections.
class THttpListener {
public:
    // Longest time a client may take to deliver its request, and to take the answer.
    static constexpr int ReadTimeoutSeconds = 30;
    static constexpr int WriteTimeoutSeconds = 60;
    static constexpr int MaxLineLength = 16384;
    static constexpr int MaxHeaderLines = 1024;
    // Room in the kernel's queue of connections not yet accepted: a burst of a few
    // hundred connects (a browser opening a matrix page on many screens at once, a
    // benchmark) waits there instead of losing its SYNs.
    static constexpr int Backlog = 1024;

    struct TOptions {
        TAdmitter Admit;  // none: every request goes to a worker
        int Workers = 8;
        // Open connections allowed at once; 0: derived from the descriptor limit.
        int MaxConnections = 0;
        std::chrono::milliseconds ReadTimeout{std::chrono::seconds(ReadTimeoutSeconds)};
        std::chrono::milliseconds WriteTimeout{std::chrono::seconds(WriteTimeoutSeconds)};
    };

    explicit THttpListener(TRequestHandler handler, TOptions options);
    explicit THttpListener(TRequestHandler handler);
    ~THttpListener();

    THttpListener(const THttpListener&) = delete;
    THttpListener& operator=(const THttpListener&) = delete;

    // Binds 0.0.0.0 and, where the system offers IPv6, :: on the port. Port 0 lets the
    // system choose; both sockets then share the chosen port. Raises when a socket
    // cannot be bound, leaving nothing open.
    void Start(uint16_t port);
    // Closes the listening sockets, disconnects every connection and returns once
    // every connection has ended and no handler runs any more.
    void Stop();

    bool Active() const;
    // The port actually bound, 0 while inactive.
    uint16_t Port() const;
    // Number of listening sockets (1 or 2 while active).
    int BindingCount() const;
    // Connections open now, and the most allowed at once while active.
    int ConnectionCount() const;
    int ConnectionCap() const;

    struct TImpl;  // shared with the connections, which may end after their listener

private:
    std::shared_ptr<TImpl> FImpl;
};

// Raises this process's soft limit on open descriptors to the hard one; returns the
// limit in force afterwards.
long long RaiseDescriptorLimit();

// How many connections the listener keeps open under a descriptor limit: the rest is
// left for the catalogue, the log, the pictures being read and the libraries.
int ConnectionCapFor(long long descriptorLimit);
