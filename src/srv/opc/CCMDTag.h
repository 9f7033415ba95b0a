#pragma once
// The command tag "CMD" directly under the namespace root. Clients write command text to it; a
// read always gives "0". Every request of the tag is queued for the OPC manager's ioThread.
//
// Thread contract: created and added to the root on the main thread by the configuration
// readers; handleRequest runs only on ioThread; isBrowsable on client threads.
#include "srv/opc/CAliasTag.h"

class CCMDTag : public CAliasTag {
public:
    static constexpr const char* kName = "CMD";

    CCMDTag();

    // The command tag of root (if any) shows the "Result" cell's value as signed decimal text.
    static void setValueFromResult(SOCmnElement& root, std::uint32_t resultValue);

    // Hidden from the AE server's area browsing, shown to DA clients.
    bool isBrowsable(SOCmnObject* server) override;
    void handleRequest(SODaSRequest* request) override;

    SODaSRequestQueue* getReadQueue() override;
    SODaSRequestQueue* getWriteQueue() override;
    platform::Event* getReadEvent() override;
    platform::Event* getWriteEvent() override;

protected:
    ~CCMDTag() override;
};
