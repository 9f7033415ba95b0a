// The save of the trace options into config.xml. The first bytes of the input choose the options,
// the rest is the file. When the rewrite succeeds:
// - a file that parsed without an error still does after the save;
// - saving the same options again changes nothing;
// - the configuration reader, reading the saved well-formed file, ends with exactly those options.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "../support/ConfigInput.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnXmlFile.h"
#include "srv/app/CXmlConfigFile.h"
#include "srv/app/CXmlConfigTraceWriter.h"
#include "srv/app/TraceSettings.h"

namespace {

class WellFormed final : public SOCmnXmlFile {
public:
    static bool check(std::string_view text) {
        SOCmnPointer<WellFormed> reader(new WellFormed());
        return reader->parse(text, true);
    }

private:
    ~WellFormed() override = default;
};

// Trace file names as a client may set them: the reader refuses only '/', '\' and "..".
constexpr const char* kNames[] = {
    "CFG1.trc",
    "CFG2.trc",
    "a&b'<c>\".trc",
    "tab\there\nand\rthere.trc",
    "Zone \xC3\xA4\xE2\x82\xAC.trc",
    "x]]>y.trc",
    " lead and trail ",
    "&#38;.trc",
};

std::uint32_t take32(const std::uint8_t*& data, std::size_t& size) {
    std::uint32_t v = 0;
    const std::size_t n = size < 4 ? size : 4;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (fuzzsupport::quietTrace(), true);
    (void)ready;

    CXmlConfigTraceOptions options;
    options.errorMask = take32(data, size);
    options.warningMask = take32(data, size);
    options.infoMask = take32(data, size);
    options.debugMask = take32(data, size);
    options.maxFileSize = take32(data, size);
    const std::uint32_t choice = take32(data, size);
    options.fileEnable = (choice & 1) != 0;
    options.traceFile1 = kNames[(choice >> 1) % std::size(kNames)];
    options.traceFile2 = kNames[(choice >> 8) % std::size(kNames)];

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string saved, error;
    if (!rewriteTraceSection(text, options, saved, error)) {
        if (error.empty())
            __builtin_trap(); // refused without a reason
        return 0;
    }
    std::string again;
    if (!rewriteTraceSection(saved, options, again, error) || again != saved)
        __builtin_trap(); // a second save changed the file

    if (!WellFormed::check(text))
        return 0;
    if (!WellFormed::check(saved))
        __builtin_trap(); // the save broke a well-formed file

    const fuzzsupport::MemoryFile file(saved);
    TraceSettings* settings = TraceSettings::createInstance();
    {
        SOCmnPointer<CXmlConfigFile> reader(new CXmlConfigFile(file.path()));
        if (!reader->readFile())
            __builtin_trap();
        (void)reader->parseConfiguration();
    }
    if (settings->getErrorMask() != options.errorMask || settings->getWarningMask() != options.warningMask ||
        settings->getInfoMask() != options.infoMask || settings->getDebugMask() != options.debugMask ||
        (settings->getFileEnable() != 0) != options.fileEnable ||
        settings->getMaxFileSize() != options.maxFileSize ||
        settings->stripTimePrefix(settings->getTraceFile(1).str()) != options.traceFile1 ||
        settings->stripTimePrefix(settings->getTraceFile(2).str()) != options.traceFile2)
        __builtin_trap(); // the next start would not read what was saved
    TraceSettings::deleteInstance();
    return 0;
}
