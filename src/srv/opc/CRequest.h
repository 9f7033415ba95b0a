#pragma once
// The server's request: alias tags (and their properties) are no real items, so a request for
// one is answered at once from the cache with the quality "bad, configuration error"; every other
// request takes the kit's way.
//
// Thread contract: as SODaSRequest (client threads).
#include "kit/SODaSRequest.h"

class CRequest : public SODaSRequest {
public:
    CRequest(std::uint8_t operation, std::uint8_t requestType) : SODaSRequest(operation, requestType) {}

    void processCacheRequest() override;
    bool processPropertyRequest() override;

protected:
    ~CRequest() override = default;

private:
    bool isForAliasTag() const;
};
