/*
 * Forwards SIGINT and SIGTERM to the Qt event loop. The handler writes one byte into a socket
 * pair, and a notifier on the other end reads it and emits terminationRequested on the main
 * thread.
 */
#include "app/unixsignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the notifier does the rest.
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &byte, 1);
}

}  // namespace

TUnixSignals::TUnixSignals(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0)
        return;
    ::fcntl(SignalPipe[1], F_SETFL, O_NONBLOCK);
    FNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // One read drains up to 16 pending bytes, so several signals may yield a single emission.
        [[maybe_unused]] const ssize_t n = ::read(SignalPipe[0], buffer, sizeof buffer);
        emit terminationRequested();
    });

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

TUnixSignals::~TUnixSignals()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}
