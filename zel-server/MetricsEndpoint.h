#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace zel {
namespace server {

// A scrape target: answers GET (or HEAD) /metrics with the text `render`
// makes at that moment, anything else with an error status, one request
// per connection. A scraper gets `timeout` for its request and the answer,
// a bounded request head and a bounded number of connections at once, so a
// slow or hostile one holds neither memory nor descriptors.
//
// Everything runs on the executor given (one loop or strand); Stop from
// there too.
class MetricsEndpoint {
public:
    static constexpr size_t kMaxRequestBytes = 8192;
    static constexpr size_t kMaxConnections = 8;

    MetricsEndpoint(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout,
                    std::function<std::string()> render);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds, listens and starts accepting; false with the reason in error.
    bool Start(const boost::asio::ip::tcp::endpoint& at, std::string& error);
    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    // Closes the listener and every scrape connection.
    void Stop();

private:
    class Scrape;

    void Accept();
    void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    void Remove(Scrape* scrape);

    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;  // after an accept failure
    const std::chrono::milliseconds timeout_;
    const std::function<std::string()> render_;
    std::unordered_map<Scrape*, std::shared_ptr<Scrape>> scrapes_;
    bool stopped_ = false;
};

}  // namespace server
}  // namespace zel
