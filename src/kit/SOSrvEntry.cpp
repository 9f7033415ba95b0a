/*
 * Keeps one server class's identity texts, version, class id and start time behind a single mutex,
 * and writes or removes that class's entries in the platform registry store. Each registration
 * method first reads the texts it needs through the locked getters, then chains store writes with
 * && so that the first failing write stops the rest. noteFailure keeps the first failure as
 * "<store path>: <reason>", and outcome turns that into S_OK or E_ACCESSDENIED; a missing class id
 * gives E_UNEXPECTED before the store is touched. The shutdown request goes to every server object
 * found in the entry's object root.
 */
#include "kit/SOSrvEntry.h"

#include "kit/SOCmnTrace.h"
#include "kit/SOSrvServer.h"
#include "platform/ModulePath.h"
#include "platform/Registry.h"

// Each entry gets an object root of its own; the category list is moved in and never changes
// afterwards.
SOSrvEntry::SOSrvEntry(std::uint32_t objectType, std::vector<std::pair<std::string, std::string>> categories)
    : SOCmnObject(objectType), m_categories(std::move(categories)), m_objectRoot(new SOSrvObjectRoot()) {}

void SOSrvEntry::setRegistrationTexts(const SOCmnString& progId, const SOCmnString& versionIndependentProgId,
                                      const SOCmnString& description, const SOCmnString& serviceName) {
    // All four texts change under one lock, so a getter never reads a field while it is being
    // assigned.
    std::lock_guard<std::mutex> g(m_lock);
    m_progId = progId;
    m_versionIndependentProgId = versionIndependentProgId;
    m_description = description;
    m_serviceName = serviceName;
}

SOCmnString SOSrvEntry::getProgId() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_progId;
}

SOCmnString SOSrvEntry::getVersionIndependentProgId() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_versionIndependentProgId;
}

SOCmnString SOSrvEntry::getDescription() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_description;
}

SOCmnString SOSrvEntry::getServiceName() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_serviceName;
}

void SOSrvEntry::setVendorInfo(const SOCmnString& vendor) {
    std::lock_guard<std::mutex> g(m_lock);
    m_vendor = vendor;
}

SOCmnString SOSrvEntry::getVendorInfo() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_vendor;
}

void SOSrvEntry::setVersionInfo(std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
    std::lock_guard<std::mutex> g(m_lock);
    m_major = major;
    m_minor = minor;
    m_build = build;
}

// The three version words are read under one lock, so they always come from the same
// setVersionInfo call.
void SOSrvEntry::getVersionInfo(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& build) const {
    std::lock_guard<std::mutex> g(m_lock);
    major = m_major;
    minor = m_minor;
    build = m_build;
}

void SOSrvEntry::setClassId(const SOCmnString& classId) {
    std::lock_guard<std::mutex> g(m_lock);
    m_classId = classId;
}

SOCmnString SOSrvEntry::getClassId() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_classId;
}

platform::FileTime SOSrvEntry::getStartTime() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_startTime;
}

void SOSrvEntry::setStartTime(platform::FileTime t) {
    std::lock_guard<std::mutex> g(m_lock);
    m_startTime = t;
}

std::vector<SOCmnPointer<SOSrvServer>> SOSrvEntry::getServers() const {
    std::vector<SOCmnPointer<SOSrvServer>> out;
    // Iterates a snapshot of the leaf list, so leaves added or removed during the loop do not
    // disturb it; a leaf whose kitCast yields an empty pointer is skipped.
    for (const SOCmnPointer<SOCmnElement>& e : m_objectRoot->getLeafList().snapshot())
        if (SOCmnPointer<SOSrvServer> s = kitCast<SOSrvServer>(e))
            out.push_back(s);
    return out;
}

bool SOSrvEntry::sendShutdownRequest(const SOCmnString& reason) {
    bool sent = false;
    for (const SOCmnPointer<SOSrvServer>& s : getServers())
        sent = s->sendShutdownRequest(reason) || sent;
    kitTrace(SOCmnTrace::kLevelInfo, SOCmnTrace::kGroupKitServer, "SOSrvEntry",
             "shutdown request [%s] sent: %d", reason.c_str(), sent ? 1 : 0);
    return sent;
}

namespace {

// Notes the first change of the store that failed, as "<file>: <reason>"; passes `done` on.
bool noteFailure(const platform::Registry& reg, bool done, std::string& failure) {
    // Only the first failure is kept: later calls find `failure` non-empty and leave it alone, so
    // the reported reason names the earliest failing change.
    if (!done && failure.empty())
        failure = reg.getPath() + ": " + reg.lastError();
    return done;
}

// The outcome of a registration step, with its reason (when asked for) on failure.
HRESULT outcome(const std::string& failure, std::string* why) {
    if (failure.empty())
        return S_OK;
    if (why)
        *why = failure;
    // Every store failure is reported as E_ACCESSDENIED, whatever the system's reason was.
    return E_ACCESSDENIED;
}

HRESULT unexpected(const char* reason, std::string* why) {
    if (why)
        *why = reason;
    return E_UNEXPECTED;
}

} // namespace

HRESULT SOSrvEntry::registerServer(std::string* why) {
    const SOCmnString clsid = getClassId();
    const SOCmnString progId = getProgId();
    const SOCmnString vipId = getVersionIndependentProgId();
    const SOCmnString description = getDescription();
    const SOCmnString service = getServiceName();
    // Only the class id and the ProgID are required; the version-independent ProgID and the
    // service name are optional and are skipped when empty.
    if (clsid.isEmpty() || progId.isEmpty())
        return unexpected("the server class has no class id or ProgID", why);
    platform::Registry reg;
    const std::string c = clsid.str();
    const std::string clsKey = "CLSID\\" + c;
    // Once `ok` is false, no later write in this chain runs. If the write of P fails, for example,
    // nothing else is written, and the store's last error describes that write.
    bool ok =
        reg.setValue(progId.str(), "", description.str()) && reg.setValue(progId.str() + "\\CLSID", "", c);
    // CurVer points the version-independent ProgID V at the versioned P, so a lookup of V can find
    // P.
    if (!vipId.isEmpty()) {
        ok = ok && reg.setValue(vipId.str(), "", description.str()) &&
             reg.setValue(vipId.str() + "\\CLSID", "", c) &&
             reg.setValue(vipId.str() + "\\CurVer", "", progId.str());
    }
    // The AppID value reuses the class id itself, which matches the AppID\C key written further
    // down.
    ok = ok && reg.setValue(clsKey, "", description.str()) && reg.setValue(clsKey, "AppID", c) &&
         reg.setValue(clsKey, "Vendor", getVendorInfo().str()) &&
         reg.setValue(clsKey + "\\ProgID", "", progId.str());
    if (!vipId.isEmpty())
        ok = ok && reg.setValue(clsKey + "\\VersionIndependentProgID", "", vipId.str());
    // kitipc::findServer reads this default value back as the executable to start, and it reads
    // the "Socket" value as the path to connect to.
    ok = ok && reg.setValue(clsKey + "\\LocalServer32", "", platform::moduleFileName());
    // Where the server takes its clients' sessions: the stand-in for COM's class-object table.
    ok = ok && reg.setValue(clsKey + "\\LocalServer32", "Socket",
                            socketPathForExecutable(platform::moduleFileName()));
    // The AppID key is written on every registration; LocalService is added only when a service
    // name was set.
    ok = ok && reg.setValue("AppID\\" + c, "", description.str());
    if (!service.isEmpty())
        ok = ok && reg.setValue("AppID\\" + c, "LocalService", service.str());
    std::string failure;
    // Called even when everything succeeded: with `ok` true it leaves `failure` empty, and outcome
    // then gives S_OK.
    noteFailure(reg, ok, failure);
    // The store's file and the system's reason follow a failure.
    kitTrace(SOCmnTrace::kLevelInfo, SOCmnTrace::kGroupKitServer, "SOSrvEntry", "registerServer %s: %s%s",
             progId.c_str(), ok ? "ok" : "failed: ", failure.c_str());
    return outcome(failure, why);
}

// Unlike registration, every delete is attempted even after an earlier one failed, so as much as
// possible is removed. Only the first failure is reported.
HRESULT SOSrvEntry::unregisterServer(std::string* why) {
    const SOCmnString clsid = getClassId();
    if (clsid.isEmpty())
        return unexpected("the server class has no class id", why);
    platform::Registry reg;
    std::string failure;
    const SOCmnString progId = getProgId();
    const SOCmnString vipId = getVersionIndependentProgId();
    if (!progId.isEmpty())
        noteFailure(reg, reg.deleteKeyTree(progId.str()), failure);
    if (!vipId.isEmpty())
        noteFailure(reg, reg.deleteKeyTree(vipId.str()), failure);
    noteFailure(reg, reg.deleteKeyTree("CLSID\\" + clsid.str()), failure);
    noteFailure(reg, reg.deleteKeyTree("AppID\\" + clsid.str()), failure);
    return outcome(failure, why);
}

HRESULT SOSrvEntry::registerCategories(std::string* why) {
    const SOCmnString clsid = getClassId();
    if (clsid.isEmpty())
        return unexpected("the server class has no class id", why);
    platform::Registry reg;
    bool ok = true;
    // With an empty category list nothing is written and the result is S_OK. Each category's
    // description goes under the value name "409", and an empty Implemented Categories key is
    // created for the class; the first failure stops every later category.
    for (const auto& [catid, text] : m_categories) {
        ok = ok && reg.setValue("Component Categories\\" + catid, "409", text);
        ok = ok && reg.createKey("CLSID\\" + clsid.str() + "\\Implemented Categories\\" + catid);
    }
    std::string failure;
    noteFailure(reg, ok, failure);
    return outcome(failure, why);
}

HRESULT SOSrvEntry::unregisterCategories(std::string* why) {
    const SOCmnString clsid = getClassId();
    if (clsid.isEmpty())
        return unexpected("the server class has no class id", why);
    platform::Registry reg;
    std::string failure;
    // Only the class's Implemented Categories keys are removed; the descriptions under "Component
    // Categories" stay in the store.
    for (const auto& [catid, text] : m_categories)
        noteFailure(reg, reg.deleteKeyTree("CLSID\\" + clsid.str() + "\\Implemented Categories\\" + catid),
                    failure);
    return outcome(failure, why);
}

std::string socketPathForExecutable(const std::string& exePath) {
    // For example, "/opt/srv/daserver" gives "/opt/srv/daserver.sock". kitipc::findServer falls
    // back to this path when the registration has no "Socket" value.
    return exePath + ".sock";
}
