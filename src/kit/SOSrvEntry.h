#pragma once
// What the DA and the AE entry share: the server's identity (class id, registration texts,
// vendor, version words), its object root with the server objects, the registration in the
// registry store and the shutdown request to the clients.
//
// Registration writes, for the entry's class id C, ProgID P and version-independent ProgID V:
//   P                      default: description;  P\CLSID: C
//   V                      default: description;  V\CLSID: C;  V\CurVer: P
//   CLSID\C                default: description;  values "AppID" C, "Vendor" the vendor text
//   CLSID\C\ProgID         default: P;  CLSID\C\VersionIndependentProgID: V
//   CLSID\C\LocalServer32  default: the executable's path
//   AppID\C                default: description;  value "LocalService" when a service name is set
// and the component categories CLSID\C\Implemented Categories\<category id> (with the category's
// description under "Component Categories\<category id>"). Unregistration removes them again.
//
// Thread contract: setters run on the main thread before the kit starts; getters, the shutdown
// request and the registration may be called from any thread (one lock guards the texts).
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "kit/SOSrvObjectRoot.h"
#include "platform/FileTime.h"
#include "platform/HResult.h"

class SOSrvServer;

class SOSrvEntry : public SOCmnObject {
public:
    void setRegistrationTexts(const SOCmnString& progId, const SOCmnString& versionIndependentProgId,
                              const SOCmnString& description, const SOCmnString& serviceName);
    SOCmnString getProgId() const;
    SOCmnString getVersionIndependentProgId() const;
    SOCmnString getDescription() const;
    SOCmnString getServiceName() const;
    void setVendorInfo(const SOCmnString& vendor);
    SOCmnString getVendorInfo() const;
    void setVersionInfo(std::uint16_t major, std::uint16_t minor, std::uint16_t build);
    void getVersionInfo(std::uint16_t& major, std::uint16_t& minor, std::uint16_t& build) const;
    void setClassId(const SOCmnString& classId);
    SOCmnString getClassId() const;

    SOCmnPointer<SOSrvObjectRoot> getObjectRoot() const { return m_objectRoot; }
    // The server objects of the object root, in order.
    std::vector<SOCmnPointer<SOSrvServer>> getServers() const;
    // Sends the shutdown request with its reason to every server object bound to a client;
    // true when at least one was sent. Returns at once; the clients get it on their threads.
    bool sendShutdownRequest(const SOCmnString& reason);

    // A failure gives its reason to `why` when it is asked for: the store's file and the
    // system's reason ("<file>: Not a directory") when the store cannot be written.
    HRESULT registerServer(std::string* why = nullptr);
    HRESULT unregisterServer(std::string* why = nullptr);
    HRESULT registerCategories(std::string* why = nullptr);
    HRESULT unregisterCategories(std::string* why = nullptr);

    platform::FileTime getStartTime() const;
    void setStartTime(platform::FileTime t);

protected:
    // categories: (category id, description) pairs the server class implements.
    SOSrvEntry(std::uint32_t objectType, std::vector<std::pair<std::string, std::string>> categories);
    ~SOSrvEntry() override = default;

private:
    const std::vector<std::pair<std::string, std::string>> m_categories;
    const SOCmnPointer<SOSrvObjectRoot> m_objectRoot;
    mutable std::mutex m_lock;
    SOCmnString m_progId;
    SOCmnString m_versionIndependentProgId;
    SOCmnString m_description;
    SOCmnString m_serviceName;
    SOCmnString m_vendor;
    SOCmnString m_classId;
    std::uint16_t m_major = 0;
    std::uint16_t m_minor = 0;
    std::uint16_t m_build = 0;
    platform::FileTime m_startTime;
};

// The session socket of a server whose executable is exePath: beside it, ".sock" appended.
std::string socketPathForExecutable(const std::string& exePath);
