// Loopback HTTP server: accepts on the calling thread, parses each request on
// a pool thread, writes the handler's response and closes the connection.
#include "HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace vlmview::http {
namespace {

// The limit counts the closing blank line too. ReadHead can hold up to one 4096-byte read beyond
// it before it refuses.
constexpr size_t kMaxRequestHead = 16 * 1024;

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        default: return "Error";
    }
}

// send may take only part of the data, so this loops until all of it is gone; an error or an
// expired send timeout ends it with false. MSG_NOSIGNAL makes a closed peer an error return, where
// the default SIGPIPE would end the process.
bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void Write(int fd, const Response& response, bool withBody) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       Reason(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    // The length is the body's even when withBody is false, so the reply to HEAD carries the same
    // headers as the one to GET.
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (SendAll(fd, head.data(), head.size()) && withBody)
        SendAll(fd, response.body.data(), response.body.size());
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, and a plain char may hold them,
    // hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads up to the blank line ending the head; false when the client is slow,
// gone, or sends more than the limit.
bool ReadHead(int fd, std::string& head, bool& tooLarge) {
    char buffer[4096];
    tooLarge = false;
    for (;;) {
        // Each pass searches all of head, so an end mark split over two reads is still found.
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos || head.size() > kMaxRequestHead) {
            // Too large means more than the limit without an end mark, or an end mark that closes
            // beyond it. A timeout or a closed peer returns false with tooLarge still false, and
            // Serve then closes without a reply.
            tooLarge = end == std::string::npos || end + 4 > kMaxRequestHead;
            return !tooLarge;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        head.append(buffer, static_cast<size_t>(n));
    }
}

bool ParseHead(const std::string& head, Request& request) {
    size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    // For "GET /api/view?file=0 HTTP/1.1" the spaces are at 3 and 20, so the target is the 16
    // characters from 4. Without any space, sp1 + 1 wraps to 0 and the second search does no harm;
    // both results are checked before use.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    request.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (line.compare(sp2 + 1, 5, "HTTP/") != 0 || target.empty() || target[0] != '/') return false;
    // Splitting comes before decoding, so an escaped "%3F" stays part of the path and does not
    // start a query.
    const size_t question = target.find('?');
    if (!UrlDecode(target.substr(0, question), request.path)) return false;
    if (question != std::string::npos && !ParseQuery(target.substr(question + 1), request.query))
        return false;
    // lineEnd stands on the CRLF of the line before, so the next field starts two characters on.
    // The empty field is the blank line that closes the head; bytes read after it are ignored. A
    // repeated name keeps its last value.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string field = head.substr(start, lineEnd - start);
        if (field.empty()) break;
        const size_t colon = field.find(':');
        if (colon == std::string::npos) return false;
        request.headers[Lower(field.substr(0, colon))] = Trim(field.substr(colon + 1));
    }
    return true;
}

}  // namespace

Response TextResponse(int status, const std::string& text) {
    Response response;
    response.status = status;
    response.body = text + "\n";
    return response;
}

bool UrlDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // An escape needs two more characters: in "%41" at i = 0, i + 2 is 2 and below the
            // size 3, while "%4" fails. The digit checks also keep stoi from throwing or from
            // accepting a sign or a space.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

bool ParseQuery(const std::string& text, std::map<std::string, std::string>& out) {
    size_t start = 0;
    // With "a=1&b=2" the pairs end at 3 and 7, and start = 8 ends the loop. Empty text and doubled
    // or trailing '&' give empty pairs, which are skipped.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            std::string name, value;
            // Names and values are decoded after the split, so "%26" and "%3D" can stand inside
            // them. A name without '=' gets an empty value, and a repeated name keeps the last
            // one.
            if (!UrlDecode(pair.substr(0, eq), name)) return false;
            if (eq != std::string::npos && !UrlDecode(pair.substr(eq + 1), value)) return false;
            out[name] = value;
        }
        start = end + 1;
    }
    return true;
}

Server::~Server() {
    if (listener_ >= 0) close(listener_);
}

bool Server::Listen(uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int yes = 1;
    // Lets a restarted server bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0)
        return false;
    // With port 0 the system has chosen the number by now. HostAllowed compares against port_, so
    // it must hold the real one.
    socklen_t length = sizeof address;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    port_ = ntohs(address.sin_port);
    return true;
}

bool Server::HostAllowed(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port_);
    // The match is exact and includes the port, so a request without a Host header, which reads as
    // an empty string, is refused as well.
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// Answers one request and leaves closing the connection to the worker in Run. It runs on several
// pool threads at once, so it changes no member, and the handler must bear concurrent calls.
void Server::Serve(int connection, const Handler& handler) const {
    std::string head;
    bool tooLarge = false;
    if (!ReadHead(connection, head, tooLarge)) {
        if (tooLarge) Write(connection, TextResponse(413, "request too large"), true);
        return;
    }
    Request request;
    Response response;
    if (!ParseHead(head, request)) {
        response = TextResponse(400, "malformed request");
    } else if (!HostAllowed(request.headers["host"])) {
        response = TextResponse(403, "wrong host");
    } else if (request.method != "GET" && request.method != "HEAD") {
        response = TextResponse(405, "only GET");
        response.headers.emplace_back("Allow", "GET, HEAD");
    } else {
        // An exception that left a pool thread would terminate the process, so a std::exception
        // from the handler becomes a 500 with its text.
        try {
            response = handler(request);
        } catch (const std::exception& e) {
            response = TextResponse(500, e.what());
        }
    }
    Write(connection, response, request.method != "HEAD");
}

void Server::Run(const Handler& handler, const std::atomic<bool>& stop, int workers) {
    // The accepting thread and the workers share these locals: mutex guards pending and done, and
    // ready wakes a worker. The threads hold references to them, so they must be joined before
    // this method returns.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> pending;
    bool done = false;
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i) {
        pool.emplace_back([&] {
            for (;;) {
                int connection = -1;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    ready.wait(lock, [&] { return done || !pending.empty(); });
                    // The wait ends with an empty queue only once done is set. Connections already
                    // queued at that time are still served before the workers leave.
                    if (pending.empty()) return;
                    connection = pending.front();
                    pending.pop_front();
                }
                Serve(connection, handler);
                close(connection);
            }
        });
    }
    while (!stop.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 200 ms limit bounds how long a change of stop can go unnoticed when no client
        // connects. An interrupted poll also comes back to the check.
        if (poll(&waiting, 1, 200) <= 0) continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A client that stops sending or reading frees its worker after this.
        timeval timeout{10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.push_back(connection);
        }
        ready.notify_one();
    }
    {
        // Setting done under the mutex keeps it from falling between a worker's test and its
        // sleep, which would lose the wake-up and hang the join.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    ready.notify_all();
    for (std::thread& thread : pool) thread.join();
}

}  // namespace vlmview::http
