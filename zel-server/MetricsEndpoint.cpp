/*
 * Serves the metrics text over a small part of HTTP/1.x, reading just the request line and closing
 * after one answer. Start opens the listener, and OnAccept turns each socket it takes into a
 * Scrape owned by scrapes_. A Scrape reads until HeadEnd finds the empty line, has Answer build
 * the reply, writes it, and then Finish erases it from the map. Handlers on a Scrape hold weak
 * references, so leaving the map is what ends it. The map and the flags have no lock and rely on
 * the single executor.
 */
#include "MetricsEndpoint.h"

#include <array>
#include <boost/asio/write.hpp>
#include <sstream>

#include "MetricsText.h"

namespace zel {
namespace server {
namespace {

using boost::asio::ip::tcp;

constexpr const char* kPath = "/metrics";
constexpr size_t kReadChunk = 1024;
// After an accept failure (out of descriptors, say) before the next try.
constexpr std::chrono::milliseconds kAcceptPause(100);

// Content-Length counts the body even when withBody is false, because HEAD must announce the
// length a GET would get. The extra text goes in raw, so each header in it must bring its own line
// break.
std::string Response(const char* status, const std::string& body, bool withBody,
                     const char* contentType = "text/plain; charset=utf-8", const char* extra = "") {
    std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                       "Connection: close\r\n\r\n";
    return withBody ? head + body : head;
}

// The body repeats the status and a line feed: "404 Not Found" gives a Content-Length of 14.
std::string Error(const char* status, const char* extra = "") {
    return Response(status, std::string(status) + "\n", true, "text/plain; charset=utf-8", extra);
}

// Where the request head ends (past its empty line), or npos while it has not.
size_t HeadEnd(const std::string& received) {
    // Bare line feeds are accepted as well as CRLF, and whichever empty line comes first ends the
    // head. For "GET /metrics HTTP/1.1\r\n\r\n" the match is at 21 and the head ends at 25.
    const size_t crlf = received.find("\r\n\r\n");
    const size_t lf = received.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

}  // namespace

// One scrape connection: reads the request head within the bounds, writes
// the answer, closes.
class MetricsEndpoint::Scrape : public std::enable_shared_from_this<Scrape> {
public:
    Scrape(MetricsEndpoint& owner, tcp::socket socket)
        : owner_(owner), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    // Needs a shared_ptr to exist already, since weak_from_this gives an empty reference inside
    // the constructor. The timer is set once and not renewed by reads, so sending a byte at a time
    // buys no extra time.
    void Start() {
        timer_.expires_after(owner_.timeout_);
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (self && !error) self->Finish();
        });
        Read();
    }

    // Idempotent; the owner lets go of the object, which goes once the
    // handler running on it, if any, returns.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // Drops the map's reference, so it comes last. The caller still holds one, either the
        // handler's self or the map Stop moved aside, which keeps this object valid until the call
        // returns.
        owner_.Remove(this);
    }

private:
    void Read() {
        socket_.async_read_some(boost::asio::buffer(chunk_),
                                [weak = weak_from_this()](const boost::system::error_code& error, size_t size) {
                                    if (auto self = weak.lock()) self->OnRead(error, size);
                                });
    }

    void OnRead(const boost::system::error_code& error, size_t size) {
        if (finished_) return;
        if (error) {
            Finish();  // gone before a whole request: nobody to answer
            return;
        }
        request_.append(chunk_.data(), size);
        const size_t end = HeadEnd(request_);
        // A head that ends beyond the bound implies request_ is longer than the bound too, so it
        // falls through to the 431. With 8191 bytes held, one more read of up to 1024 is allowed,
        // so request_ never passes 9215 bytes.
        if (end == std::string::npos || end > kMaxRequestBytes) {
            if (request_.size() < kMaxRequestBytes) {
                Read();
                return;
            }
            Write(Error("431 Request Header Fields Too Large"));
            return;
        }
        // Whatever came after the empty line is dropped: a body is not read and a second request
        // is not answered.
        Write(Answer(request_.substr(0, end)));
    }

    std::string Answer(const std::string& head) const {
        // Just the first line is parsed, and the headers are ignored. It must be exactly three
        // words: "GET /metrics" lacks a version and "GET /a b HTTP/1.1" has a fourth word, so both
        // get 400.
        std::istringstream line(head.substr(0, head.find_first_of("\r\n")));
        std::string method;
        std::string target;
        std::string version;
        std::string rest;
        line >> method >> target >> version;
        if (method.empty() || target.empty() || (version != "HTTP/1.0" && version != "HTTP/1.1") || (line >> rest)) {
            return Error("400 Bad Request");
        }
        if (method != "GET" && method != "HEAD") return Error("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
        // A query is cut off before comparing, so "/metrics?x=1" matches. Without a '?' find gives
        // npos and substr keeps the whole target.
        if (target.substr(0, target.find('?')) != kPath) return Error("404 Not Found");
        // HEAD renders the text too, because its length is needed for the header.
        return Response("200 OK", owner_.render_(), method == "GET", MetricsText::kContentType);
    }

    void Write(std::string response) {
        // async_write does not copy the bytes, so they must live in the object and not in this
        // call's argument.
        response_ = std::move(response);
        boost::asio::async_write(socket_, boost::asio::buffer(response_),
                                 [weak = weak_from_this()](const boost::system::error_code&, size_t) {
                                     // Success and failure end alike: either way nothing is left
                                     // to send.
                                     if (auto self = weak.lock()) self->Finish();
                                 });
    }

    MetricsEndpoint& owner_;
    tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::array<char, kReadChunk> chunk_{};
    std::string request_;
    std::string response_;
    bool finished_ = false;
};

MetricsEndpoint::MetricsEndpoint(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout,
                                 std::function<std::string()> render)
    : executor_(executor), acceptor_(executor), pause_(executor), timeout_(timeout), render_(std::move(render)) {}

MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::Start(const tcp::endpoint& at, std::string& error) {
    boost::system::error_code code;
    // Each step runs only if the ones before it succeeded, so code keeps the first failure for the
    // message.
    acceptor_.open(at.protocol(), code);
    if (!code) acceptor_.set_option(tcp::acceptor::reuse_address(true), code);
    if (!code) acceptor_.bind(at, code);
    if (!code) acceptor_.listen(tcp::acceptor::max_listen_connections, code);
    if (code) {
        error = code.message();
        return false;
    }
    Accept();
    return true;
}

// Tells the port actually bound when Start was given port 0. If the acceptor is not open, the
// error is dropped and a default endpoint comes back.
tcp::endpoint MetricsEndpoint::LocalEndpoint() const {
    boost::system::error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

void MetricsEndpoint::Stop() {
    // Set before anything is closed, so an accept or pause handler already queued with success
    // does not start accepting again.
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    // Finish calls Remove, which erases from scrapes_. Looping over the member itself would
    // invalidate the iterator, so the entries are moved out first, and clear gives the moved-from
    // map a known state.
    auto scrapes = std::move(scrapes_);
    scrapes_.clear();
    for (auto& entry : scrapes) entry.second->Finish();
}

void MetricsEndpoint::Accept() {
    // The handler holds a plain this, so the endpoint must outlive its pending handlers. Passing
    // executor_ puts the accepted socket on the same executor as everything else here.
    acceptor_.async_accept(executor_, [this](const boost::system::error_code& error, tcp::socket socket) {
        OnAccept(error, std::move(socket));
    });
}

void MetricsEndpoint::OnAccept(const boost::system::error_code& error, tcp::socket socket) {
    if (stopped_ || error == boost::asio::error::operation_aborted) return;
    if (error) {
        // The cause may last, and accepting again at once could fail in a tight loop.
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](const boost::system::error_code& waitError) {
            if (!waitError && !stopped_) Accept();
        });
        return;
    }
    // With 8 scrapes open, the ninth connection gets the 503 and does not enter the map.
    if (scrapes_.size() >= kMaxConnections) {
        // Told at once, without waiting for the request: the answer fits
        // the fresh connection's send buffer.
        const std::string busy = Error("503 Service Unavailable");
        boost::system::error_code ignored;
        // Keeps write_some from holding up the loop if the answer cannot be taken at once.
        socket.non_blocking(true, ignored);
        socket.write_some(boost::asio::buffer(busy), ignored);
        socket.close(ignored);
    } else {
        auto scrape = std::make_shared<Scrape>(*this, std::move(socket));
        // Entered before Start because the map is the only lasting owner: once this function
        // returns, the handlers' weak references would find nothing.
        scrapes_.emplace(scrape.get(), scrape);
        scrape->Start();
    }
    // The next accept is asked for only here or after the pause, so one at most is outstanding.
    Accept();
}

void MetricsEndpoint::Remove(Scrape* scrape) { scrapes_.erase(scrape); }

}  // namespace server
}  // namespace zel
