#pragma once
// The command tag "CMD" directly under the namespace root. Clients write command text to it to act
// on any tag of the address space (the text's address names the tag); a read always gives "0".
// Its item properties publish, per datapoint type, the XML list of the commands a tag of that type
// takes. Every request of the tag is queued for the OPC manager's ioThread.
//
// Thread contract: created and added to the root on the main thread by the configuration
// readers; initCMDProperties runs on the main thread before ioThread starts; handleRequest runs
// only on ioThread; isBrowsable on client threads.
#include "srv/opc/CAliasTag.h"

class CXmlParseCMD;

class CCMDTag : public CAliasTag {
public:
    static constexpr const char* kName = "CMD";

    CCMDTag();

    // The command tag of root (if any) shows the "Result" cell's value as signed decimal text.
    static void setValueFromResult(SOCmnElement& root, std::uint32_t resultValue);

    // The fixed texts of the command lists.
    static constexpr const char* kListHeader = "<nsPV:Commands xmlns:nsPV=\"file:///Q7M/Proxyverwalter\" "
                                               "xmlns:nsMakroNotPV=\"file:///Q7M/NichtProxyverwalter\">";
    static constexpr const char* kListEnd = "</nsPV:Commands>";
    static constexpr const char* kEmptyList = "<nsPV:Commands xmlns:nsPV=\"file:///Q7M/Proxyverwalter\" "
                                              "xmlns:nsMakroNotPV=\"file:///Q7M/NichtProxyverwalter\"/>";
    static constexpr const char* kErrorList =
        "<nsPV:Commands xmlns:nsPV=\"file:///Q7M/Proxyverwalter\" PredefinedType=\"Error\"/>";

    // Publishes the command lists: one constant property per datapoint type that has a list, id
    // the type number, name and description the type's name. The lists carry the command and
    // parameter names as the tables hold them now (before config.xml renames them).
    void initCMDProperties();
    // The command-list text of a datapoint type ("" for a type without a list).
    static SOCmnString commandListOf(std::uint16_t datapointType);

    // Hidden from the AE server's area browsing, shown to DA clients.
    bool isBrowsable(SOCmnObject* server) override;
    void handleRequest(SODaSRequest* request) override;

    SODaSRequestQueue* getReadQueue() override;
    SODaSRequestQueue* getWriteQueue() override;
    platform::Event* getReadEvent() override;
    platform::Event* getWriteEvent() override;

protected:
    ~CCMDTag() override;

private:
    // Looks the parsed command's address up and hands the command to the dispatch.
    HRESULT dispatch(const CXmlParseCMD& parser);
};
