#pragma once
// The configuration reader: one pass over config.xml that sets every configured value.
//
// Element names match by their local name (the text behind the last '|' of Expat's name) without
// regard to case, so namespace prefixes and capitals make no difference; attribute names match
// whole, without regard to case (a prefixed attribute matches nothing). Unknown elements and
// attributes are ignored. Values land where they belong: the command and parameter tables and
// the delays in the application (CXmlConfigAppTarget), the state translation table and the tag
// names in the OPC manager (CXmlConfigStateTarget), the trace options in TraceSettings, the
// property names in the named identifiers; the reader keeps the version flag, the number of call
// items, the call end period and the wait for the last existing event for its user to take.
//
// Use: create, readFile(), parseConfiguration() (false: the load fails; the reason is traced),
// check getVersion30(), take the values, release.
//
// Extension points:
// - The elements that create objects (communicationunit, device, datapoint, inputalias,
//   outputalias, and the container/command tag part of addressspace) call the virtual start*/
//   endAddressSpace hooks below, which build the configured system in document order: the
//   connections and their Devices, the device nodes with their unit pairs, the tags with their
//   Units, the aliases and the command tag (CXmlConfigBuild.cpp). They register what they build
//   with the process's application (CServerApp) and place it in the DA namespace; without an
//   application they build nothing. A name that is taken (a second communication unit or device
//   of one name) and a unit datapoint without a name are refused with an error trace, and the
//   rest of the file still loads.
// - A hook that opens a container calls pushContainer(); the reader removes the entry again at the
//   end of that same element, and getContainer() gives the innermost open one.
// - A reader that handles fewer elements (the first pass) overrides handleStartElement, switches
//   over elementOf(name), calls the shared handlers (handleDatapointTypeElement, handleCvElement,
//   handleAddressSpaceAttributes, setVersion30) for the elements it keeps and ends with
//   finishStartElement(name); the end-tag and text handlers are shared unchanged.
//
// Thread contract: one reader is used by one thread (the main thread at start-up), inside its
// parse; the element depth shared by all readers is an atomic counter.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "kit/SOCmnXmlFile.h"
#include "srv/app/CXmlConfigTarget.h"

class CAliasInput;
class CNode;

// The elements the readers know; every other name is Unknown.
enum class CXmlConfigElement {
    Unknown,
    Configuration30,
    InitComOnStartup,
    Identifier,
    DatapointType,
    Item,
    State,
    Property,
    Command,
    Parameter,
    Cv,
    AddressSpace,
    CommunicationUnit,
    Device,
    Datapoint,
    InputAlias,
    OutputAlias,
    Trace,
    TraceFile,
    ReconnectSyc,
    ParallelReconnect,
    ConnectionCheck,
    Benchmark,
};

class CXmlConfigFile : public SOCmnXmlFile {
public:
    static constexpr const char* kFileName = "config.xml";
    static constexpr unsigned kTypeCount = 18;
    static constexpr unsigned kCellsPerRow = 73;
    static constexpr unsigned kResultTypeIndex = 7;
    // Above this the number of call items is refused: the call items are named and counted in
    // 16 bits by the clients that read them.
    static constexpr std::uint32_t kMaxCallItems = 65535;
    // Limits far above any real site: a larger or deeper file is refused as broken.
    static constexpr std::size_t kMaxFileBytes = 64u * 1024 * 1024;
    static constexpr std::size_t kMaxElementDepth = 256;

    using TextPairs = std::vector<std::pair<SOCmnString, SOCmnString>>;

    // Either target may be null: its values are then read and dropped.
    explicit CXmlConfigFile(std::string fileName = kFileName, CXmlConfigAppTarget* appTarget = nullptr,
                            CXmlConfigStateTarget* stateTarget = nullptr);

    // parseFile() and its verdict. An XML error before the end of the address space fails the
    // load (Expat's message, line and column traced at error level): a voice-alarm server must not
    // run with part of its devices. An XML error after the end of an address space, inside none,
    // is traced at error level and the load stands with what was read before it (the rest keeps
    // its defaults); an error in what follows the root element is traced as a warning. Inside the
    // root element the reader's own limits (size, depth, document type) and a file that cannot be
    // read to its end fail the load wherever they are met. Also false when an element refused the
    // whole configuration (nrcallitems above 65535).
    bool parseConfiguration();
    // True once something refused the whole configuration.
    bool loadFailed() const { return m_loadFailed; }
    // After readFile() failed: traces why at error level (group CFG, with the caller's trace id).
    void traceUnreadable(const char* traceId);

    // Why the last reader refused config.xml for a fault of the file itself (over the size or
    // depth limit, broken XML, nrcallitems above its limit), in the words of its trace line; empty
    // when its verdict was no such refusal. The process entry names it on standard error. Set and
    // read on the main thread at start-up, under a lock of its own.
    static std::string getRefusal();

    std::uint32_t getVersion30() const { return m_version30; }
    void setVersion30() { m_version30 = 1; }
    std::uint32_t getNrCallItems() const { return m_nrCallItems; }
    std::int32_t getCallEndFaultyToInactivePeriod() const { return m_callEndFaultyToInactivePeriod; }
    std::int32_t getWaitForLastExistingEvent() const { return m_waitForLastExistingEvent; }

    // text is a key in the type's state (property) list: replaced by the first entry's value.
    // False only for a type index above 17.
    bool getStateMessage(unsigned typeIndex, SOCmnString& text) const;
    bool getPropertyName(unsigned typeIndex, SOCmnString& text) const;
    // The same for the item names.
    bool getItemName(unsigned typeIndex, SOCmnString& text) const;

    // The current datapoint type (-1 for none) and the column of the next cv cell.
    std::int32_t getDatapointTypeIndex() const { return m_datapointTypeIndex; }
    std::uint32_t getCvColumn() const { return m_cvColumn; }

    // Innermost open container (address-space root, device node, communication unit), without a
    // reference of its own; null when none is open.
    SOCmnObject* getContainer() const;
    std::size_t getContainerCount() const { return m_elementStack.size(); }

    // What an element's local name is for the readers.
    static CXmlConfigElement elementOf(const char* expatName);
    // Local name of an element as Expat reports it: the text after the last '|', lower-cased.
    static std::string localName(const char* expatName);
    // Default StateID of a cell whose stateid is empty: the default name of the state that the
    // column stands for (the unit types' names begin at column 2), "" where there is none.
    static const char* defaultStateName(unsigned typeIndex, unsigned column);
    // Depth counter shared by all readers (indents the "Added item from config" trace).
    static std::uint32_t getElementDepth() { return s_elementDepth.load(); }

protected:
    ~CXmlConfigFile() override;

    void handleStartElement(const char* name, const char** attributes) override;
    void handleEndElement(const char* name) override;
    void handleCharacterData(std::string_view text) override;
    void handleStartNamespaceDecl(const char* prefix, const char* uri) override;

    // The step every start tag ends with, in every reader: the "Added item from config" debug
    // trace and the depth count.
    void finishStartElement(const char* name);

    // Shared element handlers.
    void handleDatapointTypeElement(const char** attributes);
    void handleCvElement(const char** attributes, bool withAdditionalAttributes);
    void handleAddressSpaceAttributes(const char** attributes);

    // Object-creating elements of the full pass. startAddressSpace runs before the address
    // space's values are read, endAddressSpace after its container entry has been removed.
    virtual void startCommunicationUnit(const char** attributes);
    virtual void startDevice(const char** attributes);
    virtual void startDatapoint(const char** attributes);
    virtual void startInputAlias(const char** attributes);
    virtual void startOutputAlias(const char** attributes);
    virtual void startAddressSpace(const char** attributes);
    virtual void endAddressSpace();

    // Puts container on top of the element stack (with a reference of the stack's own) for the
    // element whose start tag is being handled; the end of that element removes it.
    void pushContainer(SOCmnObject* container);

    // What a unit datapoint gives its Units besides name and type.
    struct UnitSettings {
        SOCmnString resetControlOutput;
        SOCmnString resetControlOutputState;
        SOCmnString audioInput;
    };
    // The unit-model part of the building elements: a connection's Device, a device node's
    // Device links, the checks of a unit datapoint (false: refused, traced) and its Units.
    void addDevice(const SOCmnString& name);
    void linkDevices(CNode* node, const SOCmnString& mainName, const SOCmnString& backupName);
    bool checkUnitDatapoint(CNode* node, const SOCmnString& name, const char* type);
    // The name of the device that a communication unit serves already (its pair's, or its
    // Device's node), empty when none does.
    SOCmnString deviceServedBy(const SOCmnString& unitName);
    // Error trace for each fixed child (Fault, Emergency, State) that could not enter the node.
    void traceChildrenLeftOut(CNode* node);
    void addUnits(CNode* node, const SOCmnString& name, const char* type, const UnitSettings& settings);
    void applyAlias(CAliasInput& alias, const char** attributes, bool output);

    // An ipport text: false, with an error trace and port unchanged, above 65535.
    bool readIpPort(const char* text, std::uint16_t& port);

    CXmlConfigAppTarget* m_appTarget;
    CXmlConfigStateTarget* m_stateTarget;

private:
    struct Container {
        SOCmnPointer<SOCmnObject> object;
        std::size_t elementDepth; // depth of the element that opened it
    };

    void handleInitComOnStartupEnd();
    void handlePairElement(const char** attributes, const char* valueName, TextPairs (&lists)[kTypeCount]);
    void handleWaitTimeSpanElement(const char** attributes, CXmlConfigElement element);
    void applyIdentifierNames();
    static const SOCmnString* findValue(const TextPairs& list, const SOCmnString& key);
    // text replaced by the value of its first entry in the type's list; false for an index above 17.
    static bool lookUp(const TextPairs (&lists)[kTypeCount], unsigned typeIndex, SOCmnString& text);
    static void setRefusal(std::string reason);
    // Whether the XML error that ended the parse stands after the end of an address space and
    // inside none: everything the address space builds was then read.
    bool errorAfterAddressSpace() const;

    std::vector<Container> m_elementStack;
    TextPairs m_itemNames[kTypeCount];
    TextPairs m_stateMessages[kTypeCount];
    TextPairs m_propertyNames[kTypeCount];
    std::int32_t m_callEndFaultyToInactivePeriod = -1;
    std::int32_t m_waitForLastExistingEvent = -1;
    std::int32_t m_datapointTypeIndex = -1;
    std::uint32_t m_cvColumn = 0;
    std::uint32_t m_nrCallItems = 0;
    // 2 while the text of initcomonstartup is collected, -1 otherwise.
    std::int32_t m_textTarget = -1;
    std::size_t m_textElementDepth = 0;
    std::string m_text;
    std::uint32_t m_version30 = 0;
    bool m_loadFailed = false;
    bool m_addressSpaceEnded = false;

    static std::atomic<std::uint32_t> s_elementDepth;
};
