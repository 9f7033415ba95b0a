// Arbitrary bytes as a command text written to a tag: the size limit, the XML reader, the
// element, attribute and parameter handling, every conversion, the parameter trace, and the
// command objects built from what was read. The limit is checked both ways: a text over 64 KiB is
// refused, and one within it gets the verdict of a reader without the limit (the seeds hold a
// command of exactly 64 KiB and the same one byte longer).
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

// Every field of the command object, with routing and audio input as given.
bool sameCommand(const CCommandObject& a, const CCommandObject& b, const SOCmnString& routing,
                 const SOCmnString& audioInput) {
    return a.getCode() == b.getCode() && a.getRouting() == routing && a.getPriority() == b.getPriority() &&
           a.getPartial() == b.getPartial() && a.getStartChime() == b.getStartChime() &&
           a.getEndChime() == b.getEndChime() && a.getLiveSpeech() == b.getLiveSpeech() &&
           a.getAudioInput() == audioInput && a.getMessages() == b.getMessages() &&
           a.getRepeat() == b.getRepeat() && a.getVolume() == b.getVolume() &&
           a.getEventId() == b.getEventId() && a.getForceReset() == b.getForceReset();
}

// The documented limit of a command text, stated here on its own so that a limit changed in the
// parser shows up as a finding.
constexpr std::size_t kTextLimit = 64 * 1024;

// The verdict on a text with no size limit in the way: the parse in one piece, the result and a
// command element with a known name, as a tag takes them.
bool readsAsCommand(std::string_view text) {
    SOCmnPointer<CXmlParseCMD> reader(new CXmlParseCMD(tables()));
    reader->setMaxInputSize(0);
    return reader->parse(text, true) && SUCCEEDED(reader->getResult()) &&
           reader->getCode() != CCommandObject::kNone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (setUpTrace(), true);
    (void)ready;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // As a tag reads a write: with the parser kept from the texts before, whatever they were.
    CXmlParseCMD::Lease kept(tables());
    const HRESULT hr = kept->parseCommand(text, "Fuzz");
    if (SUCCEEDED(hr) && (kept->getCode() == 0 || kept->getCode() > CCommandObject::kLastCode))
        __builtin_trap(); // a command that reads as parsed names a command of the table
    if (SUCCEEDED(hr) && size > kTextLimit)
        __builtin_trap(); // a text over the limit is refused
    if (size <= kTextLimit && SUCCEEDED(hr) != readsAsCommand(text))
        __builtin_trap(); // a text within the limit is not refused for its size
    SOCmnPointer<CCommandObject> command(kept->createCommandObject());

    // A new parser reads the same text the same way: nothing of an earlier text stays in the kept one.
    SOCmnPointer<CXmlParseCMD> fresh(new CXmlParseCMD(tables()));
    const HRESULT freshHr = fresh->parseCommand(text, "Fuzz");
    SOCmnPointer<CCommandObject> freshCommand(fresh->createCommandObject());
    if (freshHr != hr || fresh->getResult() != kept->getResult() ||
        (SUCCEEDED(hr) &&
         (fresh->getAddress() != kept->getAddress() ||
          !sameCommand(*freshCommand, *command, command->getRouting(), command->getAudioInput()))))
        __builtin_trap();

    // The copy for one unit pair differs in its routing and audio input only.
    SOCmnPointer<CCommandObject> clone(
        CCommandObject::cloneWithRouting(*command, command->getAudioInput(), command->getRouting()));
    if (!sameCommand(*clone, *command, command->getAudioInput(), command->getRouting()))
        __builtin_trap();
    return 0;
}
