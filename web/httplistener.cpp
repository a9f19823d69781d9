/*
 * Serves HTTP with one request per connection. Accepting sockets are bound for IPv4 and, where
 * available, IPv6. Each connection is a TSession running on its own strand: it scans the request
 * head itself, passes a normalised copy to Beast's parser to read the body, and sends the request
 * to a worker, the loop or a refusal. It then writes the answer and lingers until the client
 * closes. TImpl's mutex guards the list of sessions and the list of those waiting on their client,
 * which the cap and the eviction of the oldest waiting session use. Stop waits until that session
 * list is empty.
 */
#include "web/httplistener.h"

#include "app/exception.h"
#include "web/requesthead.h"
#include "web/requesttarget.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A body over this size ends the read with body_limit, and the connection closes without an
// answer.
constexpr std::size_t MaxBodyBytes = 16 * 1024 * 1024;
// The head buffer grows by this much on each read, and the linger drain reads through a buffer of
// this size.
constexpr std::size_t ReadChunk = 4096;
// After the answer, how long the client may take to close its side.
constexpr int LingerSeconds = 2;
// The accept retry delay doubles from the first value up to the longest: 10, 20, 40, 80, 160, 320,
// then 500 ms on every later retry.
constexpr auto FirstBackoff = std::chrono::milliseconds(10);
constexpr auto LongestBackoff = std::chrono::milliseconds(500);

// RFC 1123 date, independent of the process locale.
std::string HttpDate()
{
    // Indexed by tm_wday, where 0 is Sunday; the month table is indexed by tm_mon, from 0.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills a caller-owned struct in UTC, so threads formatting dates at once do not
    // share state.
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// An answer on its way to the wire; it lives until the write has ended. The message
// refers to the response's bytes instead of copying them (a picture is megabytes).
struct TOutgoing {
    // Owns the answer's bytes; Message's span body points into them, so they must stay alive and
    // unmoved until the write completes.
    QByteArray Body;
    http::response<http::span_body<const char>> Message;
    // Emplaced only in Write, once Message sits at its final address inside the shared object,
    // because the serializer refers to it.
    std::optional<http::response_serializer<http::span_body<const char>>> Serializer;
    // For HEAD only the header goes out; Content-Length still gives the size of the body that
    // would have been sent.
    bool HeadOnly = false;
    std::function<void(const QString&)> Failed;
};

// Copies status, reason, content type and custom headers through HeaderSafe, and always sets
// Connection: close because a session serves a single request.
std::shared_ptr<TOutgoing> MakeOutgoing(const TWebResponse& response, bool headOnly)
{
    auto out = std::make_shared<TOutgoing>();
    auto& message = out->Message;
    message.version(11);
    message.result(static_cast<unsigned>(response.StatusCode));
    if (!response.ReasonPhrase.isEmpty())
        message.reason(HeaderSafe(response.ReasonPhrase.toUtf8()));
    message.set(http::field::date, HttpDate());
    const QString contentType = response.EffectiveContentType();
    if (!contentType.isEmpty())
        message.set(http::field::content_type, HeaderSafe(contentType.toUtf8()));
    for (const auto& [name, value] : response.CustomHeaders)
        message.insert(HeaderSafe(name), HeaderSafe(value));
    message.set(http::field::connection, "close");
    out->Body = response.BodyBytes();
    // The span is taken from out->Body after it is stored, so it points into memory the outgoing
    // object owns.
    message.body() = {out->Body.constData(), static_cast<std::size_t>(out->Body.size())};
    message.content_length(static_cast<std::uint64_t>(out->Body.size()));
    out->HeadOnly = headOnly;
    out->Failed = response.SendFailed();
    return out;
}

// Sockets are not handed down to programs we start (the browser Open Browser
// launches would otherwise keep the port after we quit).
void CloseOnExec(int fd)
{
    // If F_GETFD fails, the descriptor is left as it is.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

class TSession;

}  // namespace

// Each session holds a shared_ptr to this, so the state outlives the listener object until the
// last connection has been destroyed.
struct THttpListener::TImpl : std::enable_shared_from_this<THttpListener::TImpl> {
    TImpl(TRequestHandler handler, TOptions options)
        : Handler(std::move(handler)), Options(std::move(options))
    {
    }

    // One per address family. The acceptor runs on its own strand, and the backoff timer uses the
    // same executor, so accept and retry handlers never run at once.
    struct TBinding {
        explicit TBinding(asio::io_context& ioc) : Acceptor(asio::make_strand(ioc)), Backoff(Acceptor.get_executor()) {}
        tcp::acceptor Acceptor;
        asio::steady_timer Backoff;
        // Reset to FirstBackoff after every successful accept.
        std::chrono::milliseconds Delay = FirstBackoff;
    };

    void Accept(TBinding& binding);
    void Admit(tcp::socket socket);
    // Closes the connection that has been waiting on its client longest; false when
    // every open connection is busy with a request.
    bool EvictOldest();

    TRequestHandler Handler;
    TOptions Options;

    // Created afresh in each Start and destroyed at the end of Stop.
    std::unique_ptr<asio::io_context> Ioc;
    // Keeps run() from returning while no operation is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
    std::vector<std::thread> Loops;
    // Runs the handlers of requests admitted OnWorker.
    std::unique_ptr<asio::thread_pool> Workers;
    std::vector<std::unique_ptr<TBinding>> Bindings;

    // Every open connection, and those waiting on their client (reading the request,
    // or lingering after the answer), oldest first.
    mutable std::mutex Mutex;
    // Notified by a session's destructor when it empties Sessions; Stop waits on it.
    std::condition_variable Drained;
    // Weak pointers, so the lists never keep a session alive. Each session removes its own entries
    // through stored iterators, which other insertions and erasures in a std::list leave valid.
    std::list<std::weak_ptr<TSession>> Sessions;
    std::list<std::weak_ptr<TSession>> Waiting;
    // Set by Stop; while true, Admit registers no new session.
    bool Stopping = false;
    // Maximum size of Sessions, set under the lock in Start.
    int Cap = 0;

    // Atomic, so Active() and Port() read them without the mutex.
    std::atomic<bool> Active{false};
    std::atomic<uint16_t> BoundPort{0};
};

namespace {

using TImpl = THttpListener::TImpl;
using TSessionList = std::list<std::weak_ptr<TSession>>;

class TSession : public std::enable_shared_from_this<TSession> {
public:
    // The scanner is limited by the listener's line-length and header-line constants.
    TSession(std::shared_ptr<TImpl> owner, tcp::socket socket)
        : FOwner(std::move(owner)), FStream(std::move(socket)),
          FScanner(THttpListener::MaxLineLength, THttpListener::MaxHeaderLines)
    {
    }

    // Runs once no handler holds the session any more. A session dropped before Register was never
    // listed, so only the Waiting entry is checked. The last session to leave wakes Stop.
    ~TSession()
    {
        std::lock_guard lock(FOwner->Mutex);
        LeaveWaiting();
        if (!FRegistered)
            return;
        FOwner->Sessions.erase(FSessionAt);
        if (FOwner->Sessions.empty())
            FOwner->Drained.notify_all();
    }

    // Before anyone else knows the session: takes in what the client sent along with
    // its connect, so that a client that asks at once never counts as a silent one.
    void Prime()
    {
        FData.resize(ReadChunk);
        error_code ec;
        FStream.socket().non_blocking(true, ec);
        // A single non-blocking read. When the client has sent nothing yet, the read reports an
        // error, FData is emptied and FPrimed stays NeedMore.
        const std::size_t n = ec ? 0 : FStream.socket().read_some(asio::buffer(FData), ec);
        FData.resize(ec ? 0 : n);
        if (!FData.empty())
            FPrimed = FScanner.Scan(FData);
    }

    // Under the owner's lock.
    void Register()
    {
        FOwner->Sessions.push_back(weak_from_this());
        FSessionAt = std::prev(FOwner->Sessions.end());
        FRegistered = true;
        // Only a session still short of a complete head counts as waiting; Invalid and Complete
        // sessions are never offered for eviction.
        if (FPrimed == THeadScanner::TState::NeedMore)
            EnterWaiting();
    }

    void Start()
    {
        // Runs on the session's strand. The read deadline set here covers the head and the body
        // together, until Write sets a new one.
        asio::dispatch(FStream.get_executor(), [self = shared_from_this()] {
            self->FStream.expires_after(self->FOwner->Options.ReadTimeout);
            self->GoOn(self->FPrimed);
        });
    }

    // From any thread: ends the connection, whatever it is doing.
    void Disconnect()
    {
        // Posted, not called, so Close runs on the strand between the session's own handlers; the
        // captured pointer keeps the session alive until then.
        asio::post(FStream.get_executor(), [self = shared_from_this()] { self->Close(); });
    }

    // Under the owner's lock.
    void LeaveWaiting()
    {
        // Safe to call repeatedly; only the first call after EnterWaiting erases anything.
        if (FInWaiting) {
            FOwner->Waiting.erase(FWaitingAt);
            FInWaiting = false;
        }
    }

private:
    // Under the owner's lock.
    void EnterWaiting()
    {
        FOwner->Waiting.push_back(weak_from_this());
        FWaitingAt = std::prev(FOwner->Waiting.end());
        FInWaiting = true;
    }

    // A closed session never rejoins Waiting, so eviction does not pick a connection that has
    // already ended.
    void SetWaiting(bool waiting)
    {
        std::lock_guard lock(FOwner->Mutex);
        if (waiting && !FInWaiting && !FClosed)
            EnterWaiting();
        else if (!waiting)
            LeaveWaiting();
    }

    void ReadHead()
    {
        const std::size_t filled = FData.size();
        // Grows the buffer by a chunk, reads into the new tail and trims back to the bytes
        // received. The scanner is then given the whole buffer so far.
        FData.resize(filled + ReadChunk);
        FStream.async_read_some(asio::buffer(FData.data() + filled, ReadChunk),
            [self = shared_from_this(), filled](error_code ec, std::size_t n) {
                self->FData.resize(filled + n);
                // Any read error, the deadline included, closes the connection without an answer.
                if (ec)
                    return self->Close();
                self->GoOn(self->FScanner.Scan(self->FData));
            });
    }

    // After the head has been scanned this far.
    void GoOn(THeadScanner::TState state)
    {
        switch (state) {
        case THeadScanner::TState::Invalid:
            return Close();
        case THeadScanner::TState::Complete:
            return ReadBody();
        case THeadScanner::TState::NeedMore:
            return ReadHead();
        }
    }

    // The head goes through Beast's strict parser in its normalised form, which then
    // reads whatever body the head announces.
    void ReadBody()
    {
        // A complete head means the client is no longer silent, so it leaves Waiting and can no
        // longer be evicted.
        SetWaiting(false);  // it has said what it wants
        const std::optional<TRequestHead> head = SplitRequestHead(FData, FScanner);
        if (!head)
            return Close();
        FRequest.Method = QString::fromLatin1(head->Method);
        FRequest.Version = QString::fromLatin1(head->Version);
        FRequest.Target = head->Target;

        FParser.emplace();
        // The bytes of FData past HeadEnd are subtracted from Normalised's length, so the limit
        // counts the part before them, plus 64 bytes of slack. For example, 300 normalised bytes
        // with 20 bytes past HeadEnd give 280, and a limit of 344.
        const std::size_t headBytes = head->Normalised.size() - (FData.size() - FScanner.HeadEnd);
        FParser->header_limit(static_cast<std::uint32_t>(headBytes + 64));
        FParser->body_limit(MaxBodyBytes);
        // The normalised bytes are placed in the parser's buffer so it parses them first and reads
        // any rest of the body from the stream.
        auto space = FBuffer.prepare(head->Normalised.size());
        asio::buffer_copy(space, asio::buffer(head->Normalised));
        FBuffer.commit(head->Normalised.size());
        // Swapping with an empty string releases the head buffer's memory; it is reused only for
        // the linger drain.
        std::string().swap(FData);
        http::async_read(FStream, FBuffer, *FParser, [self = shared_from_this()](error_code ec, std::size_t) {
            self->OnRequest(ec);
        });
    }

    void OnRequest(error_code ec)
    {
        if (ec) {
            // A client that went quiet, went away or sent too much gets nothing; a head
            // that merely breaks the field syntax gets a plain 400.
            const bool malformed = ec.category() == http::make_error_code(http::error::bad_field).category()
                && ec != http::error::end_of_stream && ec != http::error::partial_message
                && ec != http::error::body_limit && ec != http::error::header_limit;
            if (!malformed)
                return Close();
            TWebResponse response;
            response.StatusCode = 400;
            response.ReasonPhrase = QStringLiteral("Bad Request");
            return Write(MakeOutgoing(response, IsHead()));
        }
        FillRequest();

        TWebResponse refusal;
        // With no Admit option, every request goes to a worker.
        const TAdmission verdict = FOwner->Options.Admit ? FOwner->Options.Admit(FRequest, refusal)
                                                         : TAdmission::OnWorker;
        switch (verdict) {
        case TAdmission::TurnedAway:
            return Write(MakeOutgoing(refusal, IsHead()));
        case TAdmission::Here:
            // Runs the handler directly on the session's strand.
            return Handle();
        case TAdmission::OnWorker:
            // The captured shared_ptr keeps the session alive while the job waits in the pool.
            asio::post(*FOwner->Workers, [self = shared_from_this()] { self->Handle(); });
            return;
        }
    }

    void FillRequest()
    {
        // Headers and body are copied out before the parser and its buffer are released, to free
        // their memory before the handler runs.
        const auto& message = FParser->get();
        for (const auto& field : message)
            FRequest.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        FRequest.Body = message.body();
        FParser.reset();
        FBuffer = {};

        const TRequestTarget parsed = ParseRequestTarget(FRequest.Target);
        FRequest.PathInfo = parsed.Path;
        FRequest.RawPath = parsed.RawPath;
        FRequest.Query = parsed.Query;
        // The Host header takes precedence; an absolute-form target supplies the host only when
        // that header is missing or empty.
        FRequest.Host = FRequest.Header("Host");
        if (FRequest.Host.isEmpty())
            FRequest.Host = parsed.AuthorityHost;
        error_code endpointError;
        // remote_endpoint fails once the peer has gone; RemoteAddr is then left as it was.
        const auto peer = FStream.socket().remote_endpoint(endpointError);
        if (!endpointError)
            FRequest.RemoteAddr = QString::fromStdString(peer.address().to_string());
    }

    bool IsHead() const
    {
        return FRequest.Method.compare(QLatin1String("HEAD"), Qt::CaseInsensitive) == 0;
    }

    // On a worker, or on the event loop for a request that never waits.
    void Handle()
    {
        TWebResponse response;
        // The sender builds the outgoing message on whichever thread sends and posts the write to
        // the session's strand, since Handle may be running on a worker.
        response.SetSender([this](const TWebResponse& r) {
            auto out = MakeOutgoing(r, IsHead());
            asio::post(FStream.get_executor(), [self = shared_from_this(), out] { self->Write(out); });
        });
        try {
            FOwner->Handler(FRequest, response);
            // A handler that sent nothing itself has its response sent here, through the same
            // sender.
            if (!response.Sent())
                response.SendResponse();
        } catch (...) {
            // A handler that fails without an answer ends only its own connection.
            if (!response.Sent())
                Disconnect();
        }
    }

    void Write(const std::shared_ptr<TOutgoing>& out)
    {
        // A fresh deadline for the write replaces the read deadline.
        FStream.expires_after(FOwner->Options.WriteTimeout);
        out->Serializer.emplace(out->Message);
        // On success the session lingers. On failure the response's failure callback gets the
        // error code and message, with any exception it throws swallowed, and the connection
        // closes.
        auto done = [self = shared_from_this(), out](error_code ec, std::size_t) {
            if (!ec)
                return self->Linger();
            if (out->Failed) {
                try {
                    out->Failed(QStringLiteral("Socket Error # %1\r\n%2")
                                    .arg(ec.value())
                                    .arg(QString::fromStdString(ec.message())));
                } catch (...) {
                }
            }
            self->Close();
        };
        if (out->HeadOnly)
            http::async_write_header(FStream, *out->Serializer, std::move(done));
        else
            http::async_write(FStream, *out->Serializer, std::move(done));
    }

    // After the answer, wait briefly for the client to close, so that unread input of
    // ours does not turn the close into a reset that loses the answer on its way.
    void Linger()
    {
        error_code ignored;
        // Closing only our sending side tells the client the answer is complete while its input
        // can still be read.
        FStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        FStream.expires_after(std::chrono::seconds(LingerSeconds));
        // A lingering session counts as waiting again, so it can be evicted to make room.
        SetWaiting(true);
        FData.resize(ReadChunk);
        Drain();
    }

    // Reads and discards until an error ends the loop: the client's close, the linger deadline or
    // a Close.
    void Drain()
    {
        FStream.async_read_some(asio::buffer(FData), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec)
                return self->Close();
            self->Drain();
        });
    }

    void Close()
    {
        // Guarded by FClosed, so Close may be reached from several paths but runs once;
        // destruction follows when the last handler releases the session.
        if (FClosed)
            return;
        FClosed = true;
        error_code ignored;
        FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        FStream.close();
        SetWaiting(false);
    }

    std::shared_ptr<TImpl> FOwner;
    beast::tcp_stream FStream;
    std::string FData;
    THeadScanner FScanner;
    // NeedMore until Prime sees a head, which makes Start begin by reading.
    THeadScanner::TState FPrimed = THeadScanner::TState::NeedMore;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    TWebRequest FRequest;
    bool FClosed = false;
    // Meaningful only while FRegistered is true; FWaitingAt likewise only while FInWaiting is
    // true.
    TSessionList::iterator FSessionAt;
    bool FRegistered = false;
    TSessionList::iterator FWaitingAt;
    bool FInWaiting = false;
};

}  // namespace

void THttpListener::TImpl::Accept(TBinding& binding)
{
    // Every connection gets its own strand. A closed acceptor means Stop has run, and the loop
    // ends without rearming.
    binding.Acceptor.async_accept(asio::make_strand(*Ioc), [this, &binding](error_code ec, tcp::socket socket) {
        if (!binding.Acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors, or anything else: make room where that helps, wait a
            // little longer each time and try again. Accepting never stops by itself.
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system
                || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
                EvictOldest();
            binding.Backoff.expires_after(binding.Delay);
            binding.Delay = std::min(binding.Delay * 2, LongestBackoff);
            binding.Backoff.async_wait([this, &binding](error_code) {
                if (binding.Acceptor.is_open())
                    Accept(binding);
            });
            return;
        }
        // A successful accept resets the delay so the next failure starts again from the shortest
        // wait.
        binding.Delay = FirstBackoff;
        CloseOnExec(socket.native_handle());
        try {
            Admit(std::move(socket));
        } catch (...) {
            // A connection we could not take on is closed with its socket.
        }
        // Rearmed after every accept, whether or not Admit took the connection.
        Accept(binding);
    });
}

bool THttpListener::TImpl::EvictOldest()
{
    // Declared outside the locked block, so the last reference can be released only after the lock
    // is. The destructor of TSession takes the same non-recursive mutex.
    std::shared_ptr<TSession> oldest;
    {
        std::lock_guard lock(Mutex);
        // Dead entries at the front are discarded. The first live one is removed from Waiting
        // under the lock, so a second eviction picks a different session.
        while (!Waiting.empty() && !oldest) {
            oldest = Waiting.front().lock();
            if (oldest)
                oldest->LeaveWaiting();  // the next eviction picks the next one
            else
                Waiting.pop_front();
        }
    }
    if (!oldest)
        return false;
    oldest->Disconnect();
    return true;
}

void THttpListener::TImpl::Admit(tcp::socket socket)
{
    bool full;
    {
        std::lock_guard lock(Mutex);
        if (Stopping)
            return;
        // Stopping and fullness are checked under the lock; when full and nothing can be evicted,
        // the socket is dropped and closes.
        full = static_cast<int>(Sessions.size()) >= Cap;
    }
    // At the cap, a crowd of silent clients makes room for the newcomer, not the
    // other way round.
    if (full && !EvictOldest())
        return;
    auto session = std::make_shared<TSession>(shared_from_this(), std::move(socket));
    // Prime does socket I/O, so it runs outside the lock.
    session->Prime();
    {
        std::lock_guard lock(Mutex);
        // Stop may have begun during Prime. The session is then never registered and is destroyed
        // on return.
        if (Stopping)
            return;
        session->Register();
    }
    // Start comes after registration, so the session is listed before any of its handlers can run.
    session->Start();
}

THttpListener::THttpListener(TRequestHandler handler, TOptions options)
    : FImpl(std::make_shared<TImpl>(std::move(handler), std::move(options)))
{
}

THttpListener::THttpListener(TRequestHandler handler) : THttpListener(std::move(handler), TOptions{})
{
}

THttpListener::~THttpListener()
{
    // Stop returns at once when the listener was never started.
    Stop();
}

long long RaiseDescriptorLimit()
{
    rlimit limit{};
    // If the limit cannot be read, 1024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // An unlimited soft limit is counted as 1048576 descriptors.
    return limit.rlim_cur == RLIM_INFINITY ? (1LL << 20) : static_cast<long long>(limit.rlim_cur);
}

int ConnectionCapFor(long long descriptorLimit)
{
    // The reserve is an eighth of the limit, with a floor of 64, and the result is clamped to
    // 8..65536. For example, 1024 gives 896, 256 gives 192 and 50 gives 8. An unlimited 1048576
    // gives 917504, which the clamp brings down to 65536.
    const long long reserve = std::max(64LL, descriptorLimit / 8);
    return static_cast<int>(std::clamp(descriptorLimit - reserve, 8LL, 65536LL));
}

void THttpListener::Start(uint16_t port)
{
    // Calling Start again while active changes nothing.
    if (FImpl->Active)
        return;

    // Everything is built in locals first, so a throw leaves impl untouched, and the acceptors
    // already opened close as the locals unwind.
    auto ioc = std::make_unique<asio::io_context>();
    std::vector<std::unique_ptr<TImpl::TBinding>> bindings;
    auto bindFailure = [](const error_code& ec) {
        if (ec == asio::error::address_in_use)
            return Exception(QStringLiteral("Could not bind socket. Address and port are already in use."));
        return Exception(QStringLiteral("Could not bind socket. %1").arg(QString::fromStdString(ec.message())));
    };

    uint16_t actualPort = port;
    for (const tcp protocol : {tcp::v4(), tcp::v6()}) {
        auto binding = std::make_unique<TImpl::TBinding>(*ioc);
        error_code ec;
        binding->Acceptor.open(protocol, ec);
        if (ec) {
            // Failing to open IPv6 is not an error; failing to open IPv4 is.
            if (protocol == tcp::v6())
                break;  // no IPv6 on this system
            throw bindFailure(ec);
        }
        CloseOnExec(binding->Acceptor.native_handle());
        // v6_only keeps the IPv6 socket off IPv4 addresses, which the first binding already holds.
        // A failed set_option does not stop start-up, since bind then reuses the same error code.
        if (protocol == tcp::v6())
            binding->Acceptor.set_option(asio::ip::v6_only(true), ec);
        // On Linux this only lets us bind past connections of our own still in
        // TIME_WAIT (as Windows does by default); a port another socket listens on
        // still fails.
        binding->Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        const auto address = protocol == tcp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any());
        binding->Acceptor.bind(tcp::endpoint(address, actualPort), ec);
        if (!ec)
            binding->Acceptor.listen(Backlog, ec);
        if (ec)
            throw bindFailure(ec);  // bindings made so far close as they go
        // With port 0, the IPv4 bind picks the port and the IPv6 bind then uses that same one.
        if (actualPort == 0)
            actualPort = binding->Acceptor.local_endpoint().port();
        bindings.push_back(std::move(binding));
    }

    auto& impl = *FImpl;
    {
        std::lock_guard lock(impl.Mutex);
        impl.Stopping = false;
        // A positive MaxConnections wins; otherwise the cap is derived from the raised descriptor
        // limit.
        impl.Cap = impl.Options.MaxConnections > 0 ? impl.Options.MaxConnections
                                                   : ConnectionCapFor(RaiseDescriptorLimit());
    }
    impl.Ioc = std::move(ioc);
    impl.Bindings = std::move(bindings);
    // The work guard is in place before any loop runs, so run() does not return for lack of work.
    impl.Work.emplace(impl.Ioc->get_executor());
    // At least one worker thread, even for a Workers value of 0 or less.
    impl.Workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, impl.Options.Workers)));
    impl.BoundPort = actualPort;
    // The first accepts are queued here and start once the loop threads run.
    for (auto& binding : impl.Bindings)
        impl.Accept(*binding);
    // hardware_concurrency may report 0, which still gives one loop thread.
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i) {
        impl.Loops.emplace_back([ioc = impl.Ioc.get()] {
            // Nothing that goes wrong in one connection may end the others.
            while (true) {
                try {
                    // run() rethrows a handler's exception, and the loop enters it again. It
                    // returns normally only after the context has been stopped.
                    ioc->run();
                    return;
                } catch (...) {
                }
            }
        });
    }
    // Set last, so Active reports true only once binding, cap and threads are all in place.
    impl.Active = true;
}

void THttpListener::Stop()
{
    auto& impl = *FImpl;
    // Without an io_context the listener never started or has already stopped.
    if (!impl.Ioc)
        return;

    std::vector<std::shared_ptr<TSession>> open;
    {
        std::lock_guard lock(impl.Mutex);
        // Setting Stopping under the same lock as the snapshot means no session registers after it
        // and goes undisconnected.
        impl.Stopping = true;
        for (const auto& session : impl.Sessions) {
            if (auto alive = session.lock())
                open.push_back(std::move(alive));
        }
    }
    for (auto& binding : impl.Bindings) {
        // The acceptor is closed on its own strand, where its accept and backoff handlers run, and
        // the pending retry timer is cancelled.
        asio::post(binding->Acceptor.get_executor(), [b = binding.get()] {
            error_code ignored;
            b->Acceptor.close(ignored);
            b->Backoff.cancel();
        });
    }
    for (auto& session : open)
        session->Disconnect();
    // Dropping these references matters: held here, they would keep the sessions alive, Sessions
    // would never empty and the wait would not end.
    open.clear();
    {
        std::unique_lock lock(impl.Mutex);
        // An empty list means every session has been destroyed, so no handler still holds one.
        impl.Drained.wait(lock, [&] { return impl.Sessions.empty(); });
    }

    // The threads are stopped and joined before the bindings and the io_context are destroyed,
    // since acceptors and timers must not outlive the context they use.
    impl.Work.reset();
    impl.Ioc->stop();
    for (auto& loop : impl.Loops)
        loop.join();
    impl.Loops.clear();
    impl.Workers->join();
    impl.Workers.reset();
    impl.Bindings.clear();
    impl.Ioc.reset();
    impl.BoundPort = 0;
    impl.Active = false;
}

bool THttpListener::Active() const
{
    return FImpl->Active;
}

uint16_t THttpListener::Port() const
{
    return FImpl->BoundPort;
}

int THttpListener::BindingCount() const
{
    return static_cast<int>(FImpl->Bindings.size());
}

int THttpListener::ConnectionCount() const
{
    std::lock_guard lock(FImpl->Mutex);
    return static_cast<int>(FImpl->Sessions.size());
}

int THttpListener::ConnectionCap() const
{
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Cap;
}
