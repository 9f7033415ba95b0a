#include "srv/app/TraceSettings.h"

#include "kit/SOCmnException.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "platform/ModulePath.h"
#include "srv/app/CTraceHandler.h"

namespace {
TraceSettings* g_instance = nullptr;
const SOCmnString g_noName;
} // namespace

TraceSettings::TraceSettings(const platform::LocalTime& startTime)
    : m_startTime(startTime), m_traceFile1(kDefaultTraceFile1), m_traceFile2(kDefaultTraceFile2) {
    makeTimestampedFileName(m_traceFile1);
    makeTimestampedFileName(m_traceFile2);
}

TraceSettings* TraceSettings::createInstance() {
    if (!g_instance) {
        try {
            g_instance = new TraceSettings(platform::clock().localTime());
        } catch (const std::bad_alloc&) {
            kitThrowOutOfMemory();
        }
    }
    return g_instance;
}

TraceSettings* TraceSettings::getInstance() {
    return g_instance;
}

void TraceSettings::deleteInstance() {
    delete g_instance;
    g_instance = nullptr;
}

void TraceSettings::setWorkingDirectory() {
    // directoryOf gives "" for a path without '/', and an empty directory is never entered.
    platform::setWorkingDirectory(platform::directoryOf(platform::moduleFileName()));
}

int TraceSettings::makeTimestampedFileName(SOCmnString& name) const {
    name = SOCmnString(SOCmnTrace::makeTimePrefixedName(m_startTime, name.str()));
    return name.isEmpty() ? 0 : 1;
}

std::string TraceSettings::getTimePrefix() const {
    return SOCmnTrace::makeTimePrefixedName(m_startTime, {});
}

std::string_view TraceSettings::stripTimePrefix(std::string_view name) const {
    const std::string prefix = getTimePrefix();
    if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix)
        name.remove_prefix(prefix.size());
    return name;
}

bool TraceSettings::isSafeTraceFileName(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

bool TraceSettings::setTraceFile(unsigned index, const SOCmnString& name) {
    if (index != 1 && index != 2)
        return false;
    SOCmnString& target = index == 1 ? m_traceFile1 : m_traceFile2;
    if (!isSafeTraceFileName(name.str())) {
        // A trace file is created and emptied under this name: it must not reach another directory.
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupCfg, "CLV_TRC",
                 "Trace file name '%s' refused (it must not hold '/', '\\' or \"..\"); keeping '%s'",
                 name.c_str(), target.c_str());
        return false;
    }
    SOCmnString prefixed = name;
    makeTimestampedFileName(prefixed);
    target = prefixed;
    return true;
}

const SOCmnString& TraceSettings::getTraceFile(unsigned index) const {
    if (index == 1)
        return m_traceFile1;
    if (index == 2)
        return m_traceFile2;
    return g_noName;
}

void TraceSettings::apply() const {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    if (!trace)
        return;
    bool opened = true;
    if (m_fileEnable) {
        opened = trace->setFiles(m_traceFile1.str(), m_traceFile2.str(), m_maxFileSize);
        opened = trace->setFileEnable(true) && opened;
    } else {
        // Without file output the masks still decide what reaches the debugger output and the
        // handler; no file is opened or emptied. The names are handed over all the same, so that
        // a save of the trace options writes back the configured ones.
        trace->setFileEnable(false);
        trace->setFiles(m_traceFile1.str(), m_traceFile2.str(), m_maxFileSize);
    }
    trace->setLevelMask(SOCmnTrace::kLevelError, m_errorMask);
    trace->setLevelMask(SOCmnTrace::kLevelWarning, m_warningMask);
    trace->setLevelMask(SOCmnTrace::kLevelInfo, m_infoMask);
    trace->setLevelMask(SOCmnTrace::kLevelDebug, m_debugMask);
    // Reported once the masks are in force, so the line is not swallowed at start-up.
    if (!opened)
        trace->trace(SOCmnTrace::kLevelError, kTraceGroupCfg, "CLV_TRC",
                     "Could not open trace file '%s' or '%s'", m_traceFile1.c_str(), m_traceFile2.c_str());
}

void installTraceHandler() {
    SOCmnTrace* trace = SOCmnTrace::createInstance();
    SOCmnPointer<CTraceHandler> handler(kitNew<CTraceHandler>());
    trace->setTraceHandler(handler.get());
    reloadTraceConfiguration();
    trace->trace(SOCmnTrace::kLevelDebug, kTraceGroupCfg, "CLV_TRC", "Loaded tracing!");
}

void reloadTraceConfiguration() {
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    if (!trace)
        return;
    if (trace->hasTraceHandler()) {
        if (TraceSettings* settings = TraceSettings::getInstance())
            settings->apply();
    }
    trace->trace(SOCmnTrace::kLevelDebug, kTraceGroupCfg, "CLV_TRC", "Loaded trace configuration");
}
