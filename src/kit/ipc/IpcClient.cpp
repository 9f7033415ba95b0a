#include "kit/ipc/IpcClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/ipc/IpcServer.h"

namespace kitipc {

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

bool IpcClient::sendRaw(const std::string& text) {
    std::lock_guard lock(m_sendLock);
    return sendAll(m_fd, text);
}

std::optional<nlohmann::json> IpcClient::request(nlohmann::json req, std::chrono::milliseconds timeout) {
    std::int64_t id;
    {
        std::lock_guard lock(m_lock);
        id = m_nextId++;
    }
    req["id"] = id;
    if (m_fd < 0)
        return std::nullopt;
    if (!sendRaw(toLine(req))) {
        // The server has gone: the reader takes what it sent before (a refusal says why) and
        // then ends; the caller learns of the end only after that.
        std::unique_lock lock(m_lock);
        m_cv.wait_for(lock, std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(5)),
                      [&] { return m_broken.load(); });
        return std::nullopt;
    }
    std::unique_lock lock(m_lock);
    bool got = m_cv.wait_for(lock, timeout, [&] { return m_replies.count(id) || m_broken.load(); });
    auto it = m_replies.find(id);
    if (!got || it == m_replies.end())
        return std::nullopt;
    nlohmann::json reply = std::move(it->second);
    m_replies.erase(it);
    return reply;
}

void IpcClient::readLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
            std::string_view line(buffer.data() + start, nl - start);
            start = nl + 1;
            nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
            if (!msg.is_object())
                continue;
            auto id = msg.find("id");
            if (id != msg.end() && id->is_number_integer()) {
                const std::int64_t key = id->get<std::int64_t>();
                std::lock_guard lock(m_lock);
                m_replies[key] = std::move(msg);
                m_cv.notify_all();
            } else if (id != msg.end() && id->is_null() && !msg.contains("event")) {
                // An error about a line the server could not read, or the refusal of the session,
                // carries no id: no request waits for it, but it is kept to say why.
                if (auto e = msg.find("error"); e != msg.end() && e->is_string()) {
                    std::lock_guard lock(m_lock);
                    m_serverError = e->get<std::string>();
                }
                continue;
            } else {
                Unsolicited handler;
                {
                    std::lock_guard lock(m_lock);
                    handler = m_unsolicited;
                }
                if (handler)
                    handler(msg);
            }
        }
        buffer.erase(0, start);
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
