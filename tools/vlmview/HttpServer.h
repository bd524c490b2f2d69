// A small HTTP/1.1 server for the viewer: loopback only, GET only, one
// response per connection, a fixed pool of worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vlmview::http {

struct Request {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Response TextResponse(int status, const std::string& text);

using Handler = std::function<Response(const Request&)>;

// Percent-decoding of a URL component ('+' is a space); false when an escape
// is malformed.
bool UrlDecode(const std::string& text, std::string& out);
// Splits "a=1&b=2" into decoded names and values; false when malformed.
bool ParseQuery(const std::string& text, std::map<std::string, std::string>& out);

class Server {
public:
    Server() = default;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 at `port` (0 lets the system pick one); false when the
    // socket cannot be bound.
    bool Listen(uint16_t port);
    uint16_t Port() const { return port_; }
    // Serves until `stop` becomes true, `workers` connections at a time.
    void Run(const Handler& handler, const std::atomic<bool>& stop, int workers);

private:
    void Serve(int connection, const Handler& handler) const;
    // Only requests addressed to this server's own loopback name, so that a
    // page of another site that rebinds its name to 127.0.0.1 is refused.
    bool HostAllowed(const std::string& host) const;

    int listener_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vlmview::http
