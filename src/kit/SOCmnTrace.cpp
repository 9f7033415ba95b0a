#include "kit/SOCmnTrace.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include "kit/SOCmnException.h"
#include "platform/ControlEscape.h"
#include "platform/ThreadId.h"

void SOCmnTraceReceiver::onTrace(std::uint32_t, std::uint32_t, std::string_view) {}

void SOCmnTraceHandler::getUserGroupName(std::uint32_t, char (&)[kGroupNameSize]) {}

HRESULT SOCmnTraceHandler::saveTraceOptions() {
    return E_NOTIMPL;
}

namespace {

std::atomic<SOCmnTrace*> g_trace{nullptr};
std::mutex g_traceCreateLock;

// Byte length of the first maxChars code points of s (a UTF-8 sequence is never split; stray
// continuation bytes count as characters of their own), and how many characters that is.
std::pair<std::size_t, std::size_t> utf8Prefix(std::string_view s, std::size_t maxChars) {
    std::size_t bytes = 0;
    std::size_t chars = 0;
    while (bytes < s.size() && chars < maxChars) {
        const auto b = static_cast<unsigned char>(s[bytes]);
        std::size_t len = 1;
        if (b >= 0xF0 && b < 0xF8)
            len = 4;
        else if (b >= 0xE0)
            len = b < 0xF0 ? 3 : 1;
        else if (b >= 0xC0)
            len = 2;
        if (bytes + len > s.size())
            len = 1;
        for (std::size_t i = 1; i < len; ++i) {
            if ((static_cast<unsigned char>(s[bytes + i]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        bytes += len;
        ++chars;
    }
    return {bytes, chars};
}

} // namespace

SOCmnTrace::SOCmnTrace() {
    for (auto& m : m_levelMask)
        m.store(0, std::memory_order_relaxed);
}

SOCmnTrace::~SOCmnTrace() {
    SOCmnTraceHandler* handler = nullptr;
    {
        std::lock_guard lock(m_lock);
        closeFileLocked(0);
        closeFileLocked(1);
        handler = std::exchange(m_handler, nullptr);
    }
    if (handler)
        handler->release();
}

SOCmnTrace* SOCmnTrace::createInstance() {
    if (SOCmnTrace* t = g_trace.load(std::memory_order_acquire))
        return t;
    std::lock_guard lock(g_traceCreateLock);
    SOCmnTrace* t = g_trace.load(std::memory_order_acquire);
    if (!t) {
        t = kitNew<SOCmnTrace>();
        g_trace.store(t, std::memory_order_release);
    }
    return t;
}

SOCmnTrace* SOCmnTrace::getInstance() {
    return g_trace.load(std::memory_order_acquire);
}

void SOCmnTrace::destroyInstance() {
    std::lock_guard lock(g_traceCreateLock);
    delete g_trace.exchange(nullptr, std::memory_order_acq_rel);
}

void SOCmnTrace::trace(std::uint32_t level, std::uint32_t groupMask, const char* id, const char* format,
                       ...) {
    if (!isEnabled(level, groupMask))
        return;
    va_list args;
    va_start(args, format);
    vtrace(level, groupMask, id, format, args);
    va_end(args);
}

void SOCmnTrace::vtrace(std::uint32_t level, std::uint32_t groupMask, const char* id, const char* format,
                        va_list args) {
    if (!isEnabled(level, groupMask))
        return;
    // Room for 400 characters of up to four bytes each: the cut to 400 characters below never
    // meets a text that vsnprintf has already cut inside those characters.
    char text[kMaxTextChars * 4 + 1];
    int n = std::vsnprintf(text, sizeof text, format ? format : "", args);
    std::size_t len = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof text - 1);
    writeLine(level, groupMask, id ? id : "", std::string_view(text, len));
}

void SOCmnTrace::traceText(std::uint32_t level, std::uint32_t groupMask, std::string_view id,
                           std::string_view text) {
    if (!isEnabled(level, groupMask))
        return;
    writeLine(level, groupMask, id, text);
}

void SOCmnTrace::writeLine(std::uint32_t level, std::uint32_t groupMask, std::string_view id,
                           std::string_view text) {
    static constexpr char kLevelLetter[kLevelCount] = {'E', 'W', 'I', ' '};
    // Texts from clients and controllers could otherwise break a line or forge one of their own.
    // Escaped before the cut, so that the cut counts the characters the line shows.
    std::string idBuffer;
    std::string textBuffer;
    id = platform::escapeControls(id, idBuffer);
    text = platform::escapeControls(text, textBuffer);
    const std::uint32_t threadId = platform::currentThreadId() % 100000;

    std::lock_guard lock(m_lock);
    const platform::LocalTime now = (m_clock ? *m_clock : platform::clock()).localTime();

    char group[SOCmnTraceHandler::kGroupNameSize] = {' ', ' ', ' ', '\0'};
    if (m_handler) {
        m_handler->getUserGroupName(groupMask, group);
        group[SOCmnTraceHandler::kGroupNameSize - 1] = '\0';
    }

    std::string line;
    line.reserve(64 + kIdWidth + kMaxTextChars * 2);
    char head[80];
    int n = std::snprintf(head, sizeof head, "%c %s %5.5d %2.2d.%2.2d %2.2d:%2.2d:%2.2d.%3.3d ",
                          kLevelLetter[level], group, static_cast<int>(threadId), now.day, now.month,
                          now.hour, now.minute, now.second, now.millisecond);
    line.append(head, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof head - 1));

    // "%-35.35s": the id padded or cut to 35 characters.
    auto [idBytes, idChars] = utf8Prefix(id, kIdWidth);
    line.append(id.substr(0, idBytes));
    line.append(kIdWidth - idChars, ' ');
    line.push_back(' ');
    // "%-1.400s": the text cut to 400 characters; an empty text still takes one blank.
    auto [textBytes, textChars] = utf8Prefix(text, kMaxTextChars);
    line.append(text.substr(0, textBytes));
    if (textChars == 0)
        line.push_back(' ');
    line.append("\r\n");

    if (m_debuggerOutput)
        std::fwrite(line.data(), 1, line.size(), stderr);
    if (m_handler)
        m_handler->onTrace(level, groupMask, line);
    if (m_fileEnable.load(std::memory_order_relaxed))
        writeToFileLocked(line);
}

void SOCmnTrace::writeToFileLocked(std::string_view line) {
    std::FILE* f = m_file[m_current];
    if (!f)
        return;
    std::fwrite(line.data(), 1, line.size(), f);
    // Written through at once: the last lines before a crash are the ones that matter.
    std::fflush(f);
    m_fileSize[m_current] += line.size();
    if (++m_linesSinceCheck < kLinesPerSizeCheck)
        return;
    m_linesSinceCheck = 0;
    if (m_fileSize[m_current] <= m_maxFileSize)
        return;
    // Past the limit: continue in the other file, emptied; with one file, empty that one.
    const unsigned next = m_file[m_current ^ 1u] ? (m_current ^ 1u) : m_current;
    std::FILE* reopened = std::fopen(m_openName[next].c_str(), "wb");
    if (!reopened)
        return; // keep writing where we are rather than lose the lines
    std::fclose(m_file[next]);
    m_file[next] = reopened;
    m_fileSize[next] = 0;
    m_current = next;
}

void SOCmnTrace::closeFileLocked(unsigned slot) {
    if (m_file[slot])
        std::fclose(m_file[slot]);
    m_file[slot] = nullptr;
    m_openName[slot].clear();
    m_fileSize[slot] = 0;
}

// A configured name is relative to the working directory at the time it is opened; the open
// file is known by its full path, so that the same name in another directory is another file.
static std::string fullPath(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(name, ec);
    return ec ? name : path.string();
}

bool SOCmnTrace::openMissingFilesLocked() {
    bool ok = true;
    for (unsigned slot = 0; slot < 2; ++slot) {
        const std::string path = m_fileName[slot].empty() ? std::string() : fullPath(m_fileName[slot]);
        if (m_file[slot] && path == m_openName[slot])
            continue; // same file: keep it and its lines
        closeFileLocked(slot);
        if (path.empty())
            continue;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            ok = false;
            continue;
        }
        m_file[slot] = f;
        m_openName[slot] = path;
        if (slot == 0) {
            m_current = 0;
            m_linesSinceCheck = 0;
        }
    }
    if (!m_file[m_current]) {
        m_current = m_file[0] ? 0 : (m_file[1] ? 1 : 0);
        m_linesSinceCheck = 0;
    }
    return ok;
}

bool SOCmnTrace::setFiles(std::string_view file1, std::string_view file2, std::uint32_t maxFileSize) {
    std::lock_guard lock(m_lock);
    m_fileName[0] = std::string(file1);
    // Two slots on one file would overwrite each other's lines: the same name twice is one file.
    m_fileName[1] = file2 == file1 ? std::string() : std::string(file2);
    m_maxFileSize = maxFileSize;
    if (!m_fileEnable.load(std::memory_order_relaxed))
        return true;
    return openMissingFilesLocked();
}

bool SOCmnTrace::setFileEnable(bool enable) {
    std::lock_guard lock(m_lock);
    m_fileEnable.store(enable, std::memory_order_relaxed);
    return enable ? openMissingFilesLocked() : true;
}

std::string SOCmnTrace::getFileName(unsigned index) const {
    std::lock_guard lock(m_lock);
    return (index == 1 || index == 2) ? m_fileName[index - 1] : std::string();
}

std::uint32_t SOCmnTrace::getMaxFileSize() const {
    std::lock_guard lock(m_lock);
    return m_maxFileSize;
}

unsigned SOCmnTrace::getCurrentFile() const {
    std::lock_guard lock(m_lock);
    return m_file[m_current] ? m_current + 1 : 0;
}

void SOCmnTrace::setLevelMask(std::uint32_t level, std::uint32_t mask) {
    if (level < kLevelCount)
        m_levelMask[level].store(mask, std::memory_order_relaxed);
}

std::uint32_t SOCmnTrace::getLevelMask(std::uint32_t level) const {
    return level < kLevelCount ? m_levelMask[level].load(std::memory_order_relaxed) : 0;
}

void SOCmnTrace::setTraceHandler(SOCmnTraceHandler* handler) {
    if (handler)
        handler->addRef();
    SOCmnTraceHandler* old = nullptr;
    {
        std::lock_guard lock(m_lock);
        old = std::exchange(m_handler, handler);
    }
    // Released outside the lock: a handler's destructor may trace.
    if (old)
        old->release();
}

SOCmnTraceHandler* SOCmnTrace::getTraceHandler() const {
    std::lock_guard lock(m_lock);
    if (m_handler)
        m_handler->addRef();
    return m_handler;
}

bool SOCmnTrace::hasTraceHandler() const {
    std::lock_guard lock(m_lock);
    return m_handler != nullptr;
}

HRESULT SOCmnTrace::saveTraceOptions() {
    SOCmnTraceHandler* handler = getTraceHandler();
    if (!handler)
        return E_FAIL;
    // Without the lock: saving writes a file and reads the options through the accessors.
    HRESULT hr = handler->saveTraceOptions();
    handler->release();
    return hr;
}

void SOCmnTrace::setClock(platform::Clock* clock) {
    std::lock_guard lock(m_lock);
    m_clock = clock;
}

void SOCmnTrace::setDebuggerOutput(bool on) {
    std::lock_guard lock(m_lock);
    m_debuggerOutput = on;
}

std::string SOCmnTrace::makeTimePrefixedName(const platform::LocalTime& t, std::string_view name) {
    char prefix[48];
    int n =
        std::snprintf(prefix, sizeof prefix, "%04u%02u%02u_%02u%02u%02u_%04u_", static_cast<unsigned>(t.year),
                      static_cast<unsigned>(t.month), static_cast<unsigned>(t.day),
                      static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                      static_cast<unsigned>(t.second), static_cast<unsigned>(t.millisecond));
    std::string result(prefix, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof prefix - 1));
    result.append(name);
    return result;
}

void kitTrace(std::uint32_t level, std::uint32_t groupMask, const char* id, const char* format, ...) {
    SOCmnTrace* t = SOCmnTrace::getInstance();
    if (!t || !t->isEnabled(level, groupMask))
        return;
    va_list args;
    va_start(args, format);
    t->vtrace(level, groupMask, id, format, args);
    va_end(args);
}
