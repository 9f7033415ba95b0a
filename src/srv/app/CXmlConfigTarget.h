#pragma once
// Where the configuration reader puts the values of config.xml that belong to other objects.
// The reader knows only these two interfaces; the objects that own the values implement them
// and are handed to the reader when it is created:
// - CXmlConfigAppTarget: the application (command and parameter tables, initcomonstartup, the
//   reconnect delays, the Parallel Reconnect one passed on to the unit manager);
// - CXmlConfigStateTarget: the OPC manager (state translation table, the names of the tags that
//   the manager creates itself).
// Values of the reader's own (number of call items, call end period, wait for the last existing
// event, the version flag) are read from the reader after the parse; the trace options go to
// TraceSettings and the property names to the named identifiers directly.
//
// Thread contract: called on the thread that parses (the main thread at start-up), inside the
// parse, before any client request is served.
#include <cstdint>

#include "kit/SOCmnString.h"

class CXmlConfigAppTarget {
public:
    virtual ~CXmlConfigAppTarget() = default;

    // Command table: index 0..20 of the entry whose id equals id without regard to case, or -1.
    virtual int findCommandById(const SOCmnString& id) = 0;
    virtual void setCommandName(int index, const SOCmnString& name) = 0;
    virtual void setCommandDescription(int index, const SOCmnString& description) = 0;
    // Parameter table: index 0..11, or -1.
    virtual int findParameterById(const SOCmnString& id) = 0;
    virtual void setParameterName(int index, const SOCmnString& name) = 0;
    virtual void setParameterDescription(int index, const SOCmnString& description) = 0;
    virtual void setParameterDisplayName(int index, const SOCmnString& displayName) = 0;

    // initcomonstartup: 1 or 0 (only when the file has the element).
    virtual void setInitComOnStartup(int value) = 0;
    // ReconnectSyc WaitTimeSpan, the Connection Break delay in ms (only values 1..2147483647).
    virtual void setReconnectWaitTime(std::uint32_t ms) = 0;
    // ParallelReconnect WaitTimeSpan, the unit manager's Parallel Reconnect delay in ms (likewise).
    virtual void setParallelReconnectWaitTime(std::uint32_t ms) = 0;
    // ConnectionCheck WaitTimeSpan, how often a running unit checks its controller, in ms
    // (likewise).
    virtual void setConnectionCheckTime(std::uint32_t) {}
};

// Names that the OPC manager gives to tags it creates itself.
enum class CXmlConfigTagName {
    Fault,     // the device nodes' "Fault" tags
    Emergency, // the device nodes' "Emergency" tags
    State,     // the device nodes' state tags ("State")
    System,    // the system tag ("Calvora")
    Error,     // the "Error" tag
};

class CXmlConfigStateTarget {
public:
    virtual ~CXmlConfigStateTarget() = default;

    // Cells of the state translation table: typeIndex 0..17 (type 5001 + index), column of the
    // type's row. The reader keeps the limits: it asks only for columns 0..72 and, for "Result"
    // (typeIndex 7), only for column 0, which stands for the table's separate "Result" cell.
    virtual void getStateCell(unsigned typeIndex, unsigned column, std::uint32_t& cv,
                              SOCmnString& stateId) = 0;
    virtual void setStateCellValue(unsigned typeIndex, unsigned column, std::uint32_t cv) = 0;
    virtual void setStateCellStateId(unsigned typeIndex, unsigned column, const SOCmnString& stateId) = 0;
    virtual void setStateCellAdditionalAttributes(unsigned typeIndex, unsigned column, std::uint8_t flag) = 0;

    virtual SOCmnString getTagName(CXmlConfigTagName which) = 0;
    virtual void setTagName(CXmlConfigTagName which, const SOCmnString& name) = 0;
};
