// The lines a network controller sends to the server's Open Interface binding: the reply to the
// call in progress and the callbacks that follow it. The first byte picks the call the binding
// makes; the rest is what the controller answers, over a real connection's reader (line
// splitting, size and depth limits, the reply and callback checks, the break report).
// Every line the checks accept must also be readable as the binding reads it: a reply's result
// code, error and result, a callback's fields, a diagnostic event's data; and an accepted event
// written back out must pass the checks again. No line that holds a NUL byte is accepted. The
// reader takes every line up to 1 MiB and stops at the first one over it, and the protocol's check
// of a line refuses it for its size only over 1 MiB (the seeds hold a reply of exactly 1 MiB, made
// long by blanks at its end, and the same one byte longer, each followed by a callback).
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "../support/FuzzSupport.h"
#include "oi/DiagEvent.h"
#include "oi/OiTcpChannel.h"
#include "oi/OiTcpProtocol.h"
#include "oi/OiTypes.h"
#include "platform/HResult.h"

namespace {

using nlohmann::json;
using oi::wire::Kind;

// The documented limit of a line ('\r' included, '\n' not), stated here on its own so that a
// limit changed in the reader shows up as a finding.
constexpr std::size_t kLineLimit = 1u << 20;
constexpr std::string_view kSizeReason = "the controller sent a line over the size limit";

// A line without the whitespace at its end, which changes nothing of its JSON: a long line so cut
// short is judged apart from the size limit.
std::string_view withoutTrailingBlanks(std::string_view line) {
    const std::size_t end = line.find_last_not_of(" \t\r");
    return line.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// Reads a value the way the binding hands it on; throws when it cannot.
void readAs(const json& v, Kind kind) {
    switch (kind) {
    case Kind::None:
        break;
    case Kind::Text:
        (void)v.get<std::string>();
        break;
    case Kind::Flag:
        (void)v.get<oi::VariantBool>();
        break;
    case Kind::Int:
        (void)v.get<std::int32_t>();
        break;
    case Kind::UInt:
        (void)v.get<std::uint32_t>();
        break;
    case Kind::Port:
        (void)v.get<std::uint16_t>();
        break;
    case Kind::Number:
        (void)v.get<double>();
        break;
    case Kind::Bool:
        (void)v.get<bool>();
        break;
    case Kind::Event: {
        auto data = v.get<oi::DiagEventData>();
        const json back = data;
        if (!oi::wire::isEventObject(back))
            __builtin_trap(); // an event the binding reads must survive its own JSON form
        auto object = oi::makeDiagEventObject(std::move(data));
        if (oi::diagEventDataOf(object.get()) == nullptr)
            __builtin_trap();
        break;
    }
    }
}

void readReply(const json& msg, Kind expected) {
    try {
        const auto hr = msg.at("hr").get<HRESULT>();
        if (hr < 0)
            (void)msg.at("error").get<std::string>();
        else if (expected != Kind::None)
            readAs(msg.at("result"), expected);
    } catch (...) {
        __builtin_trap(); // a reply that passed the checks but cannot be read
    }
}

class Listener final : public oi::OiTcpChannel::Listener {
public:
    void onCallback(const oi::wire::CallbackSpec& spec, const json& args) override {
        ++m_callbacks;
        try {
            for (const oi::wire::Field& f : spec.args)
                readAs(args.at(f.name), f.kind);
        } catch (...) {
            __builtin_trap(); // the sink would never hear of a callback that passed the checks
        }
    }
    void onRejectedLine(const std::string& reason, std::string_view) override {
        std::lock_guard lock(m_mutex);
        if (m_broken || reason.empty())
            __builtin_trap(); // a rejected line is reported with its reason, before the break
        ++(reason == kSizeReason ? m_sizeRefusals : m_refusedLines);
    }
    void onBroken(const std::string&, bool) override {
        std::lock_guard lock(m_mutex);
        if (m_broken)
            __builtin_trap(); // reported twice
        m_broken = true;
        m_cv.notify_all();
    }
    void waitBroken() {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_broken; }))
            __builtin_trap();
    }

    // After the break: the lines the reader read and handled (a reply, each callback, a refused
    // line) and the lines it refused for their size.
    std::size_t linesRead(bool replied) const { return (replied ? 1 : 0) + m_callbacks + m_refusedLines; }
    std::size_t refusedLines() const { return m_refusedLines; }
    std::size_t sizeRefusals() const { return m_sizeRefusals; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_broken = false;
    // Written on the reader thread before the break, read after waitBroken().
    std::size_t m_callbacks = 0;
    std::size_t m_refusedLines = 0;
    std::size_t m_sizeRefusals = 0;
};

// Reads the call line the binding sent, so that the controller's answer comes after it. The
// fuzzer's own timer signal may interrupt the waits.
void readCallLine(int fd) {
    char c = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            __builtin_trap(); // the binding never sent its call
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n != 1)
            __builtin_trap();
        if (c == '\n')
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto calls = oi::wire::calls();
    const oi::wire::CallSpec& spec = calls[data[0] % calls.size()];
    const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

    // The same lines, checked one by one against every kind of reply.
    for (std::string_view line : fuzzsupport::splitLines(answer)) {
        const auto msg = oi::wire::parseLine(line);
        if (msg.has_value() !=
            (line.size() <= kLineLimit && oi::wire::parseLine(withoutTrailingBlanks(line)).has_value()))
            __builtin_trap(); // a line judged by its size other than by the limit
        if (!msg)
            continue;
        if (line.find('\0') != std::string_view::npos)
            __builtin_trap(); // a line with a NUL byte is no JSON line, whatever stands before the NUL
        for (Kind kind : {Kind::None, Kind::Text, Kind::UInt})
            if (oi::wire::isReplyLine(*msg, kind))
                readReply(*msg, kind);
        const oi::wire::CallbackSpec* cb = nullptr;
        (void)oi::wire::isCallbackLine(*msg, &cb);
    }

    fuzzsupport::SocketPair pair;
    Listener listener;
    bool replied = false;
    {
        oi::OiTcpChannel::Options options;
        options.ioTimeoutMs = 10000;
        oi::OiTcpChannel channel(oi::OiTcpSocket(pair.release()), options, listener);
        channel.start();
        std::thread caller([&] {
            const auto reply = channel.call(spec, json::object());
            replied = reply.has_value();
            if (reply && reply->hr >= 0 && spec.result != Kind::None) {
                try {
                    readAs(reply->result, spec.result);
                } catch (...) {
                    __builtin_trap();
                }
            }
        });
        readCallLine(pair.peer());
        (void)fuzzsupport::exchange(pair.peer(), answer);
        caller.join();
        listener.waitBroken();
    }

    // The reader stops for its size at the first line (or last piece) over the limit, once it
    // has handled every line before it, and at no other line.
    const auto pieces = fuzzsupport::splitLines(answer);
    std::size_t overlong = 0;
    while (overlong < pieces.size() && pieces[overlong].size() <= kLineLimit)
        ++overlong;
    const bool hasOverlong = overlong < pieces.size();
    const std::size_t read = listener.linesRead(replied);
    if (listener.sizeRefusals() > (hasOverlong ? 1u : 0u))
        __builtin_trap(); // a line within the limit refused for its size
    if (hasOverlong && read > overlong)
        __builtin_trap(); // a line over the limit read
    if (hasOverlong && listener.refusedLines() == 0 && (listener.sizeRefusals() != 1 || read != overlong))
        __builtin_trap(); // the reader did not stop at the line over the limit
    return 0;
}
