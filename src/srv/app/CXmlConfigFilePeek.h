#pragma once
// The first pass over config.xml. Before the address space is built, the OPC manager needs three
// things from the file: the command tag "CMD" (the element addressspace creates it), the number
// of call items, and the cells of the state translation table. This reader collects exactly
// these; every other element only passes through the common step of every start tag, and takes
// effect in the full pass. The content of an addressspace element is parsed to the end (a file
// broken anywhere is still refused before anything is built from it) but not read, except the
// elements this reader keeps (configuration30, datapointtype, cv, addressspace), which count
// wherever they stand, as in the full pass.
//
// Use: as CXmlConfigFile (create, readFile, parse, getVersion30, getNrCallItems, release).
//
// Thread contract: the main thread during start-up, inside the parse, before any client request
// is served.
#include "srv/app/CXmlConfigFile.h"

class CXmlConfigFilePeek : public CXmlConfigFile {
public:
    explicit CXmlConfigFilePeek(std::string fileName = kFileName,
                                CXmlConfigStateTarget* stateTarget = nullptr);

protected:
    ~CXmlConfigFilePeek() override = default;

    void handleStartElement(const char* name, const char** attributes) override;
    bool reportsInSkippedContent(const char* name) override;
    void startAddressSpace(const char** attributes) override;
    void endAddressSpace() override;
};
