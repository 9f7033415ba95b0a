#include "srv/opc/COpcAeSubscription.h"

#include "kit/SODaSEntry.h"
#include "runtime/Identifiers.h"
#include "runtime/WorkItemPost.h"
#include "runtime/WorkItemSync.h"
#include "srv/app/CServerApp.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

namespace {

// The current state of every tag as "OnSetActive" events: the tags of every device node, then,
// once the OPC manager has finished its start, the call-item tags. It runs on the application
// thread, which also applies every live update of these tags: taken there, a snapshot is never
// fired after a newer value of the same tag.
struct ActivationSnapshot {
    // To `to` alone: the other active subscriptions have had that state already.
    int fire(std::uint32_t withCallTags, SOCmnPointer<SOAeSSubscription> to) {
        return send(withCallTags, "OnSetActive", to.get(), nullptr, 0);
    }
    // The same to one subscription's refresh, which it then ends.
    int refresh(SOCmnPointer<SOAeSSubscription> sub, std::uint32_t refreshId, std::uint32_t withCallTags) {
        send(withCallTags, "Refresh", nullptr, sub.get(), refreshId);
        sub->endRefresh(refreshId);
        return 1;
    }

    int send(std::uint32_t withCallTags, const char* message, SOAeSSubscription* only,
             SOAeSSubscription* refreshOf, std::uint32_t refreshId) {
        SOCmnPointer<SODaSEntry> da = getSODaSEntry();
        SOCmnPointer<SODaSNameSpaceRoot> root =
            da ? da->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
        if (!root)
            return 0;
        for (const SOCmnPointer<SOCmnElement>& node : root->getBranchList().snapshot())
            for (const SOCmnPointer<SOCmnElement>& leaf : node->getLeafList().snapshot())
                if (CAliasTag* tag = CAliasTag::asServerTag(leaf.get()))
                    CTag::initAE(tag, message, CTag::InitAEMode::Activation, only, refreshOf, refreshId);
        if (withCallTags) {
            for (const SOCmnPointer<SOCmnElement>& leaf : root->getLeafList().snapshot()) {
                CAliasTag* tag = CAliasTag::asServerTag(leaf.get());
                if (tag && tag->getDatapointType() == CAliasTag::kTypeCall)
                    CTag::initAE(tag, message, CTag::InitAEMode::Activation, only, refreshOf, refreshId);
            }
        }
        return 1;
    }
};

ActivationSnapshot& snapshot() {
    static ActivationSnapshot s;
    return s;
}

} // namespace

void COpcAeSubscription::onSetActive(bool active) {
    kitTrace(opctrace::kInfo, opctrace::kGroupSnd, "COpcAeSubscription::onSetActive", "1: entry");
    if (active) {
        CServerApp* app = CServerApp::getInstance();
        if (app)
            app->onSubscriptionActivated();
        // Whether the call-item tags are ready is decided at the activation, not when the
        // snapshot runs.
        OpcManager* opc = OpcManager::getInstance();
        const std::uint32_t withCallTags = opc && opc->tagsCreated() ? 1u : 0u;
        bool posted = false;
        if (app && app->isRunning()) {
            // Posted, not waited for: the client's thread must not wait on the application
            // thread, which may itself be waiting on the kit.
            const auto id = static_cast<std::uint32_t>(nextWorkItemId());
            // The work item holds a reference of the subscription until it has run.
            auto* call = new SyncWorkItem2<int, std::uint32_t, SOCmnPointer<SOAeSSubscription>>(
                &snapshot(), &ActivationSnapshot::fire, withCallTags,
                SOCmnPointer<SOAeSSubscription>::addRefed(this), id);
            auto* item = new AsyncWorkItem<int>(call);
            posted = static_cast<bool>(postWorkItem(*app, item, 0));
        }
        if (!posted) // no application thread yet (or any more): nothing updates the tags meanwhile
            snapshot().fire(withCallTags, SOCmnPointer<SOAeSSubscription>::addRefed(this));
    }
    kitTrace(opctrace::kInfo, opctrace::kGroupSnd, "COpcAeSubscription::onSetActive", "2: exit");
}

void COpcAeSubscription::onRefresh(std::uint32_t refreshId) {
    // As the activation's snapshot: taken on the application thread, so that no refresh event is
    // older than a live event sent before it; never waited for.
    CServerApp* app = CServerApp::getInstance();
    OpcManager* opc = OpcManager::getInstance();
    const std::uint32_t withCallTags = opc && opc->tagsCreated() ? 1u : 0u;
    SOCmnPointer<SOAeSSubscription> self = SOCmnPointer<SOAeSSubscription>::addRefed(this);
    bool posted = false;
    if (app && app->isRunning()) {
        const auto id = static_cast<std::uint32_t>(nextWorkItemId());
        auto* call = new SyncWorkItem3<int, SOCmnPointer<SOAeSSubscription>, std::uint32_t, std::uint32_t>(
            &snapshot(), &ActivationSnapshot::refresh, self, refreshId, withCallTags, id);
        auto* item = new AsyncWorkItem<int>(call);
        posted = static_cast<bool>(postWorkItem(*app, item, 0));
    }
    if (!posted)
        snapshot().refresh(self, refreshId, withCallTags);
}
