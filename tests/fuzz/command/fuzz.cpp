// Arbitrary bytes as a command text written to a tag: the size limit, the XML reader, the
// element, attribute and parameter handling, every conversion, the parameter trace, and the
// command objects built from what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "srv/app/CommandTables.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CXmlParseCMD.h"
#include "srv/res/ResourceIds.h"

namespace {

// Every line is formatted and then dropped, so the trace paths run without files.
class DiscardTrace : public SOCmnTraceHandler {
public:
    void onTrace(std::uint32_t, std::uint32_t, std::string_view) override {}

protected:
    ~DiscardTrace() override = default;
};

const CommandTables& tables() {
    static const CommandTables t = [] {
        registerStringResources();
        CommandTables loaded;
        loaded.load(nullptr);
        return loaded;
    }();
    return t;
}

void setUpTrace() {
    SOCmnTrace* trace = SOCmnTrace::createInstance();
    trace->setFileEnable(false);
    for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
        trace->setLevelMask(level, 0xFF00000F);
    static SOCmnPointer<DiscardTrace> handler(new DiscardTrace());
    trace->setTraceHandler(handler.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (setUpTrace(), true);
    (void)ready;
    SOCmnPointer<CXmlParseCMD> parser(new CXmlParseCMD(tables()));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const HRESULT hr = parser->parseCommand(text, "Fuzz");
    if (SUCCEEDED(hr) && (parser->getCode() == 0 || parser->getCode() > CCommandObject::kLastCode))
        __builtin_trap(); // a command that reads as parsed names a command of the table
    SOCmnPointer<CCommandObject> command(parser->createCommandObject());
    SOCmnPointer<CCommandObject> clone(
        CCommandObject::cloneWithRouting(*command, command->getAudioInput(), command->getRouting()));
    if (clone->getCode() != command->getCode() || clone->getRouting() != command->getAudioInput())
        __builtin_trap();
    return 0;
}
