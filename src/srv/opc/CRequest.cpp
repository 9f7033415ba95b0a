/*
 * Requests aimed at an alias tag or at one of its properties are answered here; isForAliasTag
 * picks the target, and otherwise the two hooks defer to SODaSRequest.
 */
#include "srv/opc/CRequest.h"

#include "srv/opc/CAliasTag.h"

bool CRequest::isForAliasTag() const {
    SOCmnPointer<SODaSProperty> property = getProperty();
    // A property request is judged by the item that owns the property.
    SOCmnPointer<SODaSItemTag> item = property ? property->getParentItem() : getItem();
    return item && item->getUserData() == CAliasTag::kKindAliasTag;
}

void CRequest::processCacheRequest() {
    if (!isForAliasTag()) {
        SODaSRequest::processCacheRequest();
        return;
    }
    if (SOCmnPointer<SODaSCache> cache = getCache())
        cache->setQuality(OPC_QUALITY_CONFIG_ERROR);
    complete(S_OK, false, OPC_QUALITY_GOOD, true);
}

bool CRequest::processPropertyRequest() {
    if (isForAliasTag())
        return true;
    return SODaSRequest::processPropertyRequest();
}
