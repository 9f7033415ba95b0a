#pragma once
// config.xml for the configuration fuzz targets: the input as a file that the readers open by
// name, kept in memory (no file on disk, none left behind), and a trace that formats every line
// and drops it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "srv/app/CXmlConfigFile.h"

namespace fuzzsupport {

class MemoryFile {
public:
    explicit MemoryFile(std::string_view content) : m_fd(::memfd_create("config.xml", MFD_CLOEXEC)) {
        if (m_fd < 0)
            __builtin_trap();
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(m_fd, content.data() + done, content.size() - done);
            if (n <= 0)
                __builtin_trap();
            done += static_cast<std::size_t>(n);
        }
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemoryFile() { ::close(m_fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

class DiscardTrace : public SOCmnTraceHandler {
public:
    void onTrace(std::uint32_t, std::uint32_t, std::string_view) override {}

protected:
    ~DiscardTrace() override = default;
};

// Every level on, no files, every line formatted and dropped.
inline void quietTrace() {
    SOCmnTrace* trace = SOCmnTrace::createInstance();
    trace->setFileEnable(false);
    for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
        trace->setLevelMask(level, 0xFF00000F);
    static SOCmnPointer<DiscardTrace> handler(new DiscardTrace());
    trace->setTraceHandler(handler.get());
}

// A reader that, when its parse stops inside the document, ends the elements it left open as their
// end tags would. The readers share one element depth counter (it indents the "Added item from
// config" trace); the server reads the file again only after a clean parse, but here reader after
// reader meets broken documents, and an open depth that piled up would indent without bound.
template <class Base>
class ClosingReader final : public Base {
public:
    using Base::Base;
    void endOpenElements() {
        const std::vector<std::string> names = this->getElementNames();
        std::size_t open = names.size();
        if (open > CXmlConfigFile::getElementDepth())
            open = CXmlConfigFile::getElementDepth();
        for (std::size_t i = 0; i < open; ++i)
            this->handleEndElement(names[names.size() - 1 - i].c_str());
    }

private:
    ~ClosingReader() override = default;
};

} // namespace fuzzsupport
