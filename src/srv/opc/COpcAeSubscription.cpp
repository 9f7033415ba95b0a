#include "srv/opc/COpcAeSubscription.h"

#include "kit/SODaSEntry.h"
#include "srv/core/CServerApp.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

void COpcAeSubscription::onSetActive(bool active) {
    kitTrace(opctrace::kInfo, opctrace::kGroupSnd, "COpcAeSubscription::onSetActive", "1: entry");
    if (active) {
        if (CServerApp* app = CServerApp::getInstance())
            app->onSubscriptionActivated();
        SOCmnPointer<SODaSEntry> da = getSODaSEntry();
        SOCmnPointer<SODaSNameSpaceRoot> root =
            da ? da->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
        if (root) {
            for (const SOCmnPointer<SOCmnElement>& node : root->getBranchList().snapshot())
                for (const SOCmnPointer<SOCmnElement>& leaf : node->getLeafList().snapshot())
                    if (CAliasTag* tag = CAliasTag::asServerTag(leaf.get()))
                        CTag::initAE(tag, "OnSetActive", CTag::InitAEMode::Activation);
            OpcManager* opc = OpcManager::getInstance();
            if (opc && opc->tagsCreated()) {
                for (const SOCmnPointer<SOCmnElement>& leaf : root->getLeafList().snapshot()) {
                    CAliasTag* tag = CAliasTag::asServerTag(leaf.get());
                    if (tag && tag->getDatapointType() == CAliasTag::kTypeCall)
                        CTag::initAE(tag, "OnSetActive", CTag::InitAEMode::Activation);
                }
            }
        }
    }
    kitTrace(opctrace::kInfo, opctrace::kGroupSnd, "COpcAeSubscription::onSetActive", "2: exit");
}
