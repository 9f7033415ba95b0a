#include "kit/ipc/IpcClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/ipc/IpcCodec.h"
#include "kit/ipc/IpcServer.h"

namespace kitipc {

ServerLine classifyServerLine(std::string_view line, nlohmann::json& msg, std::string& why) {
    // The parser would end the JSON at a NUL and take bytes that are not UTF-8 outside its texts:
    // the line is judged as a whole first, as the server judges a client's.
    if (line.find('\0') != std::string_view::npos) {
        why = "a line of the server holds a NUL byte";
        return ServerLine::Unreadable;
    }
    if (!isValidUtf8(line)) {
        why = "a line of the server is not UTF-8 text";
        return ServerLine::Unreadable;
    }
    msg = nlohmann::json::parse(line, nullptr, false);
    if (!msg.is_object()) {
        why =
            msg.is_discarded() ? "a line of the server is no JSON" : "a line of the server is no JSON object";
        return ServerLine::Unreadable;
    }
    auto id = msg.find("id");
    if (id == msg.end() || id->is_null()) {
        if (msg.contains("event"))
            return ServerLine::Unsolicited;
        if (id != msg.end())
            return ServerLine::ServerError;
        why = "a line of the server has neither \"id\" nor \"event\"";
        return ServerLine::Unreadable;
    }
    if (!id->is_number_integer()) {
        why = "a line of the server has an \"id\" that is no whole number: " + id->dump();
        return ServerLine::Unreadable;
    }
    return ServerLine::Reply;
}

IpcClient::~IpcClient() {
    close();
}

bool IpcClient::connect(const std::string& socketPath) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
        m_lastError = "socket path is empty or too long: " + socketPath;
        return false;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_lastError = std::strerror(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        m_lastError = socketPath + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_broken = false;
    {
        std::lock_guard lock(m_lock);
        m_serverError.clear();
    }
    m_reader = std::thread([this] { readLoop(); });
    return true;
}

void IpcClient::close() {
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable())
        m_reader.join();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::string IpcClient::serverError() const {
    std::lock_guard lock(m_lock);
    return m_serverError;
}

void IpcClient::setUnsolicitedHandler(Unsolicited handler) {
    std::lock_guard lock(m_lock);
    m_unsolicited = std::move(handler);
}

void IpcClient::setDisconnectHandler(std::function<void()> handler) {
    std::lock_guard lock(m_lock);
    m_disconnected = std::move(handler);
}

void IpcClient::setUnreadableHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(m_lock);
    m_unreadable = std::move(handler);
}

bool IpcClient::sendRaw(const std::string& text) {
    std::lock_guard lock(m_sendLock);
    return sendAll(m_fd, text);
}

std::optional<nlohmann::json> IpcClient::request(nlohmann::json req, std::chrono::milliseconds timeout) {
    std::int64_t id;
    {
        std::lock_guard lock(m_lock);
        id = m_nextId++;
        m_waiting.insert(id);
    }
    req["id"] = id;
    std::unique_lock lock(m_lock, std::defer_lock);
    std::optional<nlohmann::json> reply;
    if (m_fd >= 0 && !sendRaw(toLine(req))) {
        // The server has gone: the reader takes what it sent before (a refusal says why) and
        // then ends; the caller learns of the end only after that.
        lock.lock();
        m_cv.wait_for(lock, std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(5)),
                      [&] { return m_broken.load(); });
    } else if (m_fd >= 0) {
        lock.lock();
        m_cv.wait_for(lock, timeout, [&] { return m_replies.count(id) || m_broken.load(); });
        if (auto it = m_replies.find(id); it != m_replies.end()) {
            reply = std::move(it->second);
            m_replies.erase(it);
        }
    }
    if (!lock.owns_lock())
        lock.lock();
    // A reply that comes later answers no request any more.
    m_waiting.erase(id);
    return reply;
}

bool IpcClient::unreadable(const std::string& why) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(m_lock);
        handler = m_unreadable;
    }
    if (!handler)
        return true;
    handler(why);
    return false;
}

bool IpcClient::takeLine(std::string_view line) {
    nlohmann::json msg;
    std::string why;
    switch (classifyServerLine(line, msg, why)) {
    case ServerLine::Reply: {
        const std::int64_t key = msg["id"].get<std::int64_t>();
        {
            std::lock_guard lock(m_lock);
            if (m_waiting.count(key) && !m_replies.count(key)) {
                m_replies[key] = std::move(msg);
                m_cv.notify_all();
                return true;
            }
        }
        return unreadable("a line of the server answers no request: its \"id\" is " + std::to_string(key));
    }
    case ServerLine::ServerError:
        // An error about a line the server could not read, or the refusal of the session,
        // carries no id: no request waits for it, but it is kept to say why.
        if (auto e = msg.find("error"); e != msg.end() && e->is_string()) {
            std::lock_guard lock(m_lock);
            m_serverError = e->get<std::string>();
        }
        return true;
    case ServerLine::Unsolicited: {
        Unsolicited handler;
        {
            std::lock_guard lock(m_lock);
            handler = m_unsolicited;
        }
        if (handler)
            handler(msg);
        return true;
    }
    case ServerLine::Unreadable:
        break;
    }
    return unreadable(why);
}

void IpcClient::readLoop() {
    const std::string tooLong =
        "a line of the server is longer than " + std::to_string(kMaxServerLineBytes) + " bytes";
    std::string buffer;
    char chunk[65536];
    std::size_t scanned = 0; // the bytes of `buffer` known to hold no '\n'
    bool skipping = false;   // dropping the rest of a line over the limit (no handler took it)
    for (bool reading = true; reading;) {
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while (reading && (nl = buffer.find('\n', std::max(start, scanned))) != std::string::npos) {
            const std::string_view line(buffer.data() + start, nl - start);
            start = nl + 1;
            if (skipping)
                skipping = false;
            else
                reading = line.size() > kMaxServerLineBytes ? unreadable(tooLong) : takeLine(line);
        }
        buffer.erase(0, start);
        scanned = buffer.size();
        if (reading && buffer.size() > kMaxServerLineBytes) {
            // Not held whole: the line is dropped up to its end, or ends the reading.
            reading = skipping || unreadable(tooLong);
            skipping = true;
            buffer.clear();
            scanned = 0;
        }
    }
    std::function<void()> disconnected;
    {
        std::lock_guard lock(m_lock);
        m_broken = true;
        m_cv.notify_all();
        disconnected = m_disconnected;
    }
    if (disconnected)
        disconnected();
}

} // namespace kitipc
