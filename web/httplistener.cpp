#include "web/httplistener.h"

#include "app/exception.h"
#include "web/requesthead.h"
#include "web/requesttarget.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <list>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t MaxBodyBytes = 16 * 1024 * 1024;

// RFC 1123 date, independent of the process locale.
std::string HttpDate()
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

struct TConnection {
    asio::io_context Ioc;
    beast::tcp_stream Stream{Ioc};
    std::thread Thread;
    std::atomic<bool> Finished{false};
    std::mutex SocketMutex;
    bool Closed = false;

    // Called from other threads: wakes up any read or write in progress.
    void Disconnect()
    {
        std::lock_guard lock(SocketMutex);
        if (!Closed)
            ::shutdown(Stream.socket().native_handle(), SHUT_RDWR);
    }

    void Close()
    {
        std::lock_guard lock(SocketMutex);
        error_code ignored;
        Stream.socket().close(ignored);
        Closed = true;
    }

    // Runs one asynchronous operation of this connection to its end.
    template <class TStart>
    error_code RunOp(TStart&& start, std::size_t* transferred = nullptr)
    {
        error_code result;
        start([&](error_code ec, std::size_t n) {
            result = ec;
            if (transferred)
                *transferred = n;
        });
        Ioc.restart();
        Ioc.run();
        return result;
    }

    enum class TReadResult { Ok, Close, BadRequest };

    void Serve(const TRequestHandler& handler);
    TReadResult ReadRequest(TWebRequest& request);
    void Write(const TWebRequest& request, const TWebResponse& response);
    void Linger();
};

TConnection::TReadResult TConnection::ReadRequest(TWebRequest& request)
{
    Stream.expires_after(std::chrono::seconds(THttpListener::ReadTimeoutSeconds));
    std::string data;
    THeadScanner scanner(THttpListener::MaxLineLength, THttpListener::MaxHeaderLines);
    char chunk[8192];
    while (true) {
        std::size_t n = 0;
        const error_code ec = RunOp(
            [&](auto&& done) { Stream.async_read_some(asio::buffer(chunk), done); }, &n);
        if (ec)
            return TReadResult::Close;
        data.append(chunk, n);
        const auto state = scanner.Scan(data);
        if (state == THeadScanner::TState::Invalid)
            return TReadResult::Close;
        if (state == THeadScanner::TState::Complete)
            break;
    }

    const std::optional<TRequestHead> head = SplitRequestHead(data, scanner);
    if (!head)
        return TReadResult::Close;
    request.Method = QString::fromLatin1(head->Method);
    request.Version = QString::fromLatin1(head->Version);
    const QByteArray& target = head->Target;

    http::request_parser<http::string_body> parser;
    const std::size_t headBytes = head->Normalised.size() - (data.size() - scanner.HeadEnd);
    parser.header_limit(static_cast<std::uint32_t>(headBytes + 64));
    parser.body_limit(MaxBodyBytes);
    beast::flat_buffer buffer;
    auto space = buffer.prepare(head->Normalised.size());
    asio::buffer_copy(space, asio::buffer(head->Normalised));
    buffer.commit(head->Normalised.size());
    const error_code ec =
        RunOp([&](auto&& done) { http::async_read(Stream, buffer, parser, done); });
    if (ec) {
        // A client that went quiet, went away or sent too much gets nothing; a head
        // that merely breaks the field syntax gets a plain 400.
        const bool malformed = ec.category() == http::make_error_code(http::error::bad_field).category()
            && ec != http::error::end_of_stream && ec != http::error::partial_message
            && ec != http::error::body_limit && ec != http::error::header_limit;
        return malformed ? TReadResult::BadRequest : TReadResult::Close;
    }

    const auto& message = parser.get();
    for (const auto& field : message)
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.Body = message.body();

    const TRequestTarget parsed = ParseRequestTarget(target);
    request.Target = target;
    request.PathInfo = parsed.Path;
    request.RawPath = parsed.RawPath;
    request.Query = parsed.Query;
    request.Host = request.Header("Host");
    if (request.Host.isEmpty())
        request.Host = parsed.AuthorityHost;

    error_code endpointError;
    const auto peer = Stream.socket().remote_endpoint(endpointError);
    if (!endpointError)
        request.RemoteAddr = QString::fromStdString(peer.address().to_string());
    return TReadResult::Ok;
}

void TConnection::Write(const TWebRequest& request, const TWebResponse& response)
{
    http::response<http::string_body> message;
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
    const QByteArray body = response.BodyBytes();
    message.body().assign(body.constData(), static_cast<std::size_t>(body.size()));
    message.content_length(static_cast<std::uint64_t>(body.size()));

    Stream.expires_after(std::chrono::seconds(THttpListener::WriteTimeoutSeconds));
    http::response_serializer<http::string_body> serializer{message};
    const bool headOnly = request.Method.compare(QLatin1String("HEAD"), Qt::CaseInsensitive) == 0;
    const error_code ec = RunOp([&](auto&& done) {
        if (headOnly)
            http::async_write_header(Stream, serializer, done);
        else
            http::async_write(Stream, serializer, done);
    });
    if (ec)
        throw Exception(QStringLiteral("Socket Error # %1\r\n%2")
                            .arg(ec.value())
                            .arg(QString::fromStdString(ec.message())));
}

// After the answer, wait briefly for the client to close, so that unread input of
// ours does not turn the close into a reset that loses the answer on its way.
void TConnection::Linger()
{
    error_code ignored;
    Stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Stream.expires_after(std::chrono::seconds(2));
    char sink[4096];
    while (true) {
        const error_code ec = RunOp(
            [&](auto&& done) { Stream.async_read_some(asio::buffer(sink), done); });
        if (ec)
            break;
    }
}

void TConnection::Serve(const TRequestHandler& handler)
{
    try {
        TWebRequest request;
        const TReadResult read = ReadRequest(request);
        if (read != TReadResult::Close) {
            TWebResponse response;
            response.SetSender([&](const TWebResponse& r) { Write(request, r); });
            if (read == TReadResult::Ok) {
                handler(request, response);
            } else {
                response.StatusCode = 400;
                response.ReasonPhrase = QStringLiteral("Bad Request");
            }
            if (!response.Sent())
                response.SendResponse();
            Linger();
        }
    } catch (...) {
        // A client that went away mid-answer ends only its own connection.
    }
    Close();
}

struct TBinding {
    asio::io_context Ioc;
    tcp::acceptor Acceptor{Ioc};
    std::thread Thread;
};

}  // namespace

struct THttpListener::TImpl {
    explicit TImpl(TRequestHandler handler) : Handler(std::move(handler)) {}

    void Accept(TBinding& binding)
    {
        auto connection = std::make_shared<TConnection>();
        binding.Acceptor.async_accept(connection->Stream.socket(), [this, &binding, connection](error_code ec) {
            if (ec == asio::error::operation_aborted || !binding.Acceptor.is_open())
                return;
            if (!ec) {
                std::lock_guard lock(ConnectionsMutex);
                Reap();
                Connections.push_back(connection);
                connection->Thread = std::thread([this, connection] {
                    connection->Serve(Handler);
                    connection->Finished = true;
                });
            }
            Accept(binding);
        });
    }

    // Joins the threads of connections that have ended (their join is immediate).
    void Reap()
    {
        for (auto it = Connections.begin(); it != Connections.end();) {
            if ((*it)->Finished) {
                (*it)->Thread.join();
                it = Connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    TRequestHandler Handler;
    std::vector<std::unique_ptr<TBinding>> Bindings;
    std::mutex ConnectionsMutex;
    std::list<std::shared_ptr<TConnection>> Connections;
    std::atomic<bool> Active{false};
    std::atomic<uint16_t> BoundPort{0};
};

THttpListener::THttpListener(TRequestHandler handler)
    : FImpl(std::make_unique<TImpl>(std::move(handler)))
{
}

THttpListener::~THttpListener()
{
    Stop();
}

void THttpListener::Start(uint16_t port)
{
    if (FImpl->Active)
        return;

    std::vector<std::unique_ptr<TBinding>> bindings;
    auto bindFailure = [](const error_code& ec) {
        if (ec == asio::error::address_in_use)
            return Exception(QStringLiteral("Could not bind socket. Address and port are already in use."));
        return Exception(QStringLiteral("Could not bind socket. %1").arg(QString::fromStdString(ec.message())));
    };

    uint16_t actualPort = port;
    for (const tcp protocol : {tcp::v4(), tcp::v6()}) {
        auto binding = std::make_unique<TBinding>();
        error_code ec;
        binding->Acceptor.open(protocol, ec);
        if (ec) {
            if (protocol == tcp::v6())
                break;  // no IPv6 on this system
            throw bindFailure(ec);
        }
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
            binding->Acceptor.listen(15, ec);
        if (ec)
            throw bindFailure(ec);  // bindings made so far close as they go
        if (actualPort == 0)
            actualPort = binding->Acceptor.local_endpoint().port();
        bindings.push_back(std::move(binding));
    }

    FImpl->Bindings = std::move(bindings);
    FImpl->BoundPort = actualPort;
    for (auto& binding : FImpl->Bindings) {
        FImpl->Accept(*binding);
        binding->Thread = std::thread([b = binding.get()] { b->Ioc.run(); });
    }
    FImpl->Active = true;
}

void THttpListener::Stop()
{
    for (auto& binding : FImpl->Bindings) {
        binding->Ioc.stop();
        if (binding->Thread.joinable())
            binding->Thread.join();
        error_code ignored;
        binding->Acceptor.close(ignored);
    }
    FImpl->Bindings.clear();

    std::list<std::shared_ptr<TConnection>> connections;
    {
        std::lock_guard lock(FImpl->ConnectionsMutex);
        connections.swap(FImpl->Connections);
    }
    for (auto& connection : connections)
        connection->Disconnect();
    for (auto& connection : connections) {
        if (connection->Thread.joinable())
            connection->Thread.join();
    }
    FImpl->BoundPort = 0;
    FImpl->Active = false;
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
