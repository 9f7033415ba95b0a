/*
 * Maps the AE area space onto the DA namespace root taken at construction. Areas are looked up as
 * branches and sources as leaves, first as a path and then by name at any depth through
 * findByName. The two start-up hooks block the client's calls on the OPC manager's events through
 * the shared waitForStartupEvent. Browsing lists one branch's child branches or leaves, filtered
 * by pattern and browsability.
 */
#include "srv/opc/CServerAE.h"

#include "kit/SODaSEntry.h"
#include "srv/opc/CServerDA.h"
#include "srv/opc/OpcManager.h"

namespace {

// Null when there is no DA entry; otherwise namespace root 0 is used.
SOCmnPointer<SODaSNameSpaceRoot> daRoot() {
    SOCmnPointer<SODaSEntry> da = getSODaSEntry();
    return da ? da->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
}

// Depth-first: a direct child of that name wins, else each child branch is searched in snapshot
// order, so the first hit in that order is returned; null when nothing matches.
SOCmnPointer<SOCmnElement> findByName(const SOCmnElement& parent, const SOCmnString& name, bool branch) {
    SOCmnPointer<SOCmnElement> hit = branch ? parent.findBranch(name.str()) : parent.findLeaf(name.str());
    if (hit)
        return hit;
    for (const SOCmnPointer<SOCmnElement>& b : parent.getBranchList().snapshot())
        if ((hit = findByName(*b, name, branch)))
            return hit;
    return hit;
}

} // namespace

CServerAE::CServerAE(std::uint8_t serverInstance)
    : SOAeSServer(serverInstance), m_daNameSpaceRoot(daRoot()) {}

HRESULT CServerAE::waitForAreaSpaceStartup() {
    OpcManager* opc = OpcManager::getInstance();
    return waitForStartupEvent(opc ? &opc->m_nameSpaceEvent : nullptr, "CServerAE::waitForAreaSpaceStartup");
}

HRESULT CServerAE::waitForIOStartup() {
    OpcManager* opc = OpcManager::getInstance();
    return waitForStartupEvent(opc ? &opc->m_ioEvent : nullptr, "CServerAE::waitForIOStartup");
}

SOCmnPointer<SOCmnElement> CServerAE::find(const SOCmnString& name, bool branch) const {
    // An empty name never matches, and without a DA root nothing does.
    if (!m_daNameSpaceRoot || name.isEmpty())
        return nullptr;
    SOCmnPointer<SOCmnElement> hit = branch ? m_daNameSpaceRoot->findBranch(name.str(), true)
                                            : m_daNameSpaceRoot->findLeaf(name.str(), true);
    return hit ? hit : findByName(*m_daNameSpaceRoot, name, branch);
}

bool CServerAE::isAreaName(const SOCmnString& name) {
    return static_cast<bool>(find(name, true));
}

bool CServerAE::isSourceName(const SOCmnString& name) {
    return static_cast<bool>(find(name, false));
}

void CServerAE::browseAreaSpace(const SOCmnString& areaPath, bool areas, const SOCmnString& filter,
                                std::vector<SOCmnString>& names) {
    if (!m_daNameSpaceRoot)
        return;
    SOCmnPointer<SOCmnElement> start;
    if (areaPath.isEmpty())
        start = SOCmnPointer<SOCmnElement>::addRefed(m_daNameSpaceRoot.get());
    else
        start = find(areaPath, true);
    if (!start)
        return;
    const SOCmnElementList& list = areas ? start->getBranchList() : start->getLeafList();
    for (const SOCmnPointer<SOCmnElement>& e : list.snapshot()) {
        const SOCmnString name = e->getName();
        // With an empty filter every child passes; otherwise only matching names are kept, and of
        // those only the browsable ones are added.
        if (!filter.isEmpty() && !matchPattern(name.str(), filter.str(), false))
            continue;
        if (e->isBrowsable(this))
            names.push_back(name);
    }
}
