#pragma once
// Helpers of the trace and configuration tests: a scratch directory that is also the working
// directory while it lives, and a handler that records the lines of the process-wide kit trace.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kit/SOCmnTrace.h"
#include "platform/ModulePath.h"
#include "srv/app/CTraceHandler.h"

class ScratchDir {
public:
    ScratchDir() : m_previous(platform::workingDirectory()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "calvora-cfg-XXXXXX").string();
        m_path = ::mkdtemp(tmpl.data());
        platform::setWorkingDirectory(m_path);
    }
    ~ScratchDir() {
        platform::setWorkingDirectory(m_previous);
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string m_previous;
    std::string m_path;
};

// The server's handler (group names, save) that also keeps every line it receives.
class RecordingTraceHandler : public CTraceHandler {
public:
    void onTrace(std::uint32_t, std::uint32_t, std::string_view line) override {
        std::lock_guard lock(m_lock);
        m_lines.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_lock);
        return m_lines;
    }
    bool contains(const std::string& text) const { return containsLine("", text); }
    // A line that begins with start ("E CFG": an error of group CFG) and holds text.
    bool containsLine(const std::string& start, const std::string& text) const {
        for (const std::string& l : lines()) {
            if (l.rfind(start, 0) == 0 && l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    ~RecordingTraceHandler() override = default;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Installs a recording handler in a fresh process-wide kit trace (no files, the given masks for
// every level) and removes the trace again at the end of the test.
class ScopedTraceCapture {
public:
    explicit ScopedTraceCapture(std::uint32_t mask = 0xFFFFFFFF) {
        SOCmnTrace::destroyInstance();
        m_trace = SOCmnTrace::createInstance();
        m_handler = new RecordingTraceHandler();
        m_trace->setTraceHandler(m_handler);
        for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
            m_trace->setLevelMask(level, mask);
    }
    ~ScopedTraceCapture() {
        m_handler->release();
        SOCmnTrace::destroyInstance();
    }
    ScopedTraceCapture(const ScopedTraceCapture&) = delete;
    ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;

    SOCmnTrace& trace() { return *m_trace; }
    RecordingTraceHandler& handler() { return *m_handler; }

private:
    SOCmnTrace* m_trace;
    RecordingTraceHandler* m_handler;
};
