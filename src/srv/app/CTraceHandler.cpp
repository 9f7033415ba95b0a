#include "srv/app/CTraceHandler.h"

#include <cstring>
#include <mutex>
#include <string>

#include "srv/app/CXmlConfigTraceWriter.h"
#include "srv/app/TraceSettings.h"

void CTraceHandler::getUserGroupName(std::uint32_t groupMask, char (&name)[kGroupNameSize]) {
    const char* tag = nullptr;
    switch (groupMask) {
    case kTraceGroupSnd:
        tag = "SND";
        break;
    case kTraceGroupRcv:
        tag = "RCV";
        break;
    case kTraceGroupCfg:
        tag = "CFG";
        break;
    case kTraceGroupMsc:
        tag = "MSC";
        break;
    default:
        return;
    }
    std::memcpy(name, tag, kGroupNameSize);
}

HRESULT CTraceHandler::saveTraceOptions() {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    if (!trace)
        return E_FAIL;
    CXmlConfigTraceOptions options;
    options.errorMask = trace->getLevelMask(SOCmnTrace::kLevelError);
    options.warningMask = trace->getLevelMask(SOCmnTrace::kLevelWarning);
    options.infoMask = trace->getLevelMask(SOCmnTrace::kLevelInfo);
    options.debugMask = trace->getLevelMask(SOCmnTrace::kLevelDebug);
    options.fileEnable = trace->getFileEnable();
    options.traceFile1 = trace->getFileName(1);
    options.traceFile2 = trace->getFileName(2);
    options.maxFileSize = trace->getMaxFileSize();
    // The names go back as configured: the next start puts its own start time in front, so a
    // prefix written back here would pile up with every restart.
    if (const TraceSettings* settings = TraceSettings::getInstance()) {
        options.traceFile1 = std::string(settings->stripTimePrefix(options.traceFile1));
        options.traceFile2 = std::string(settings->stripTimePrefix(options.traceFile2));
    }
    // Two clients saving at once would each replace the file with their own copy; one at a time.
    static std::mutex saveLock;
    std::lock_guard lock(saveLock);
    return writeTraceOptionsToConfig(kConfigFileName, options);
}
