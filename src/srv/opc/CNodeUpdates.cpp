// The device node's tag updates: unit, network-controller and resource tags. They come with the
// handling of the controllers' events; until then each call is traced where it is reached.
#include "kit/SOCmnTrace.h"
#include "srv/opc/CNode.h"
#include "srv/opc/OpcTrace.h"

namespace {
void tracePending(const CNode& node, const char* what, const SOCmnString& name) {
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode", "%s (%s) on %s: tag update pending", what,
             name.c_str(), node.SOCmnElement::getName().c_str());
}
} // namespace

void CNode::updateUnitTags(SOCmnString deviceName) {
    tracePending(*this, "updateUnitTags", deviceName);
}

void CNode::updateResourceTagsOn(SOCmnString comUnitName) {
    tracePending(*this, "updateResourceTagsOn", comUnitName);
}

void CNode::updateComUnitTags() {
    tracePending(*this, "updateComUnitTags", SOCmnString());
}

void CNode::postUpdateNCTag() {
    tracePending(*this, "postUpdateNCTag", SOCmnString());
}

void CNode::onComUnitConnected(SOCmnString comUnitName) {
    tracePending(*this, "onComUnitConnected", comUnitName);
}

void CNode::onComUnitDisconnected(SOCmnString comUnitName) {
    tracePending(*this, "onComUnitDisconnected", comUnitName);
}
