/*
 * Keeps the one process-wide TraceSettings, made on the first createInstance and freed by
 * deleteInstance, and makes the executable's directory the working directory.
 */
#include "srv/core/TraceSettings.h"

#include "platform/ModulePath.h"

namespace {
TraceSettings* g_instance = nullptr;
}

TraceSettings* TraceSettings::createInstance() {
    if (!g_instance)
        g_instance = new TraceSettings();
    return g_instance;
}

TraceSettings* TraceSettings::getInstance() { return g_instance; }

void TraceSettings::deleteInstance() {
    delete g_instance;
    g_instance = nullptr;
}

void TraceSettings::setWorkingDirectory() {
    platform::setWorkingDirectory(platform::directoryOf(platform::moduleFileName()));
}

void installTraceHandler() {}
void reloadTraceConfiguration() {}
