// A small HTTP/1.1 server on 127.0.0.1 that stands in for the maker's firmware
// server in tests and pictures: one thread, one connection at a time, every
// answer closes its connection. The owner gives a handler that answers each
// request and reads back the requests the server saw (target, path and decoded
// query parameters). No outside network is touched.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tervik::sim
{
class HttpServer
{
public:
    struct Request
    {
        std::string method;
        std::string target; // as sent: path and query
        std::string path;
        // Query parameters in order, names and values percent-decoded; a name
        // without "=" has an empty value.
        std::vector<std::pair<std::string, std::string>> query;

        std::string param(const std::string& name) const
        {
            for (const auto& [k, v] : query)
                if (k == name) return v;
            return "<absent>";
        }
    };

    struct Response
    {
        int status = 200;
        std::string body;
        std::vector<std::string> headers; // extra header lines, without CRLF
        // Announce this Content-Length instead of the body's (a cut answer);
        // -2 announces none (the answer ends when the connection closes).
        long contentLength = -1;
        // Milliseconds to wait after the body before closing the connection.
        int holdMs = 0;
        // Send the body at this many bytes a second (0: at once): a slow server.
        // The server's destruction ends a trickle early.
        double bytesPerSecond = 0;
    };

    using Handler = std::function<Response(const Request&)>;

    explicit HttpServer(Handler h) : handler(std::move(h))
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("bind");
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }

    ~HttpServer()
    {
        stopping = true;
        thread.join();
        ::close(listener);
    }

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::vector<Request> requests() const
    {
        const std::lock_guard lock(mutex);
        return seen;
    }

    void setHandler(Handler h)
    {
        const std::lock_guard lock(mutex);
        handler = std::move(h);
    }

    static std::string decode(const std::string& text)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '%' && i + 2 < text.size())
            {
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            }
            else
                out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
        return out;
    }

    static Request parse(const std::string& head)
    {
        Request r;
        const auto lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const auto s1 = line.find(' ');
        const auto s2 = line.find(' ', s1 + 1);
        r.method = line.substr(0, s1);
        r.target = line.substr(s1 + 1, s2 - s1 - 1);
        const auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos)
        {
            std::string rest = r.target.substr(q + 1);
            std::size_t start = 0;
            while (start <= rest.size())
            {
                auto amp = rest.find('&', start);
                if (amp == std::string::npos) amp = rest.size();
                const std::string item = rest.substr(start, amp - start);
                const auto eq = item.find('=');
                if (!item.empty())
                    r.query.emplace_back(decode(item.substr(0, eq)), eq == std::string::npos
                                                                         ? std::string()
                                                                         : decode(item.substr(eq + 1)));
                start = amp + 1;
            }
        }
        return r;
    }

private:
    void serve()
    {
        while (!stopping)
        {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection)
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536)
        {
            pollfd p{connection, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const auto n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const Request request = parse(head);
        Handler h;
        {
            const std::lock_guard lock(mutex);
            seen.push_back(request);
            h = handler;
        }
        const Response response = h(request);
        std::string text = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\n";
        if (response.contentLength != -2)
            text += "Content-Length: " +
                    std::to_string(response.contentLength >= 0 ? static_cast<std::size_t>(response.contentLength)
                                                               : response.body.size()) +
                    "\r\n";
        text += "Connection: close\r\n";
        for (const auto& h2 : response.headers)
            text += h2 + "\r\n";
        text += "\r\n";
        if (!sendAll(connection, text)) return;
        if (response.bytesPerSecond > 0)
        {
            // Pieces at most 100 ms apart, each sent when the rate allows it.
            const auto start = std::chrono::steady_clock::now();
            const std::size_t piece = std::max<std::size_t>(1, static_cast<std::size_t>(response.bytesPerSecond / 10));
            for (std::size_t at = 0; at < response.body.size() && !stopping; at += piece)
            {
                const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(at / response.bytesPerSecond));
                while (!stopping && std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
                if (!sendAll(connection, response.body.substr(at, piece))) return;
            }
        }
        else if (!sendAll(connection, response.body))
            return;
        if (response.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(response.holdMs));
        ::shutdown(connection, SHUT_WR);
        // Let the client read to the end before the socket goes.
        pollfd p{connection, POLLIN, 0};
        ::poll(&p, 1, 1000);
    }

    static bool sendAll(int connection, const std::string& text)
    {
        std::size_t sent = 0;
        while (sent < text.size())
        {
            const auto n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    Handler handler;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<Request> seen;
    std::thread thread;
};
} // namespace tervik::sim
