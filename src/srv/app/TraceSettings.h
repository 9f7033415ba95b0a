#pragma once
// Trace options of the process: the four level masks, the two trace file names with the process
// start time in front, the size at which the trace changes files and whether it writes files at
// all. Start-up creates them with their defaults, config.xml overwrites them, and apply() hands
// them to the kit's trace.
//
// The server's four trace groups (one bit each in the upper byte of a group mask) are named here
// too; the installed CTraceHandler prints them as "SND", "RCV", "CFG" and "MSC".
//
// Thread contract: one process-wide instance, created and deleted by the process entry on the
// main thread; changed only there (start-up) and by the configuration reader on the same thread,
// which also runs apply(). The getters may be called from any thread once start-up is over (the
// handler's save reads the start time from a client thread; nothing changes it then).
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/SOCmnString.h"
#include "platform/Clock.h"

// Trace groups of the server.
constexpr std::uint32_t kTraceGroupSnd = 0x10000000; // OPC server side, tags and outgoing commands
constexpr std::uint32_t kTraceGroupRcv = 0x20000000; // events from the Calvora system, unit state
constexpr std::uint32_t kTraceGroupCfg = 0x40000000; // configuration, start-up, connection set-up
constexpr std::uint32_t kTraceGroupMsc = 0x80000000; // object life cycle, call handling, the rest

class TraceSettings {
public:
    static constexpr const char* kDefaultTraceFile1 = "CFG1.trc";
    static constexpr const char* kDefaultTraceFile2 = "CFG2.trc";
    static constexpr std::uint32_t kDefaultMaxFileSize = 100000000;
    static constexpr std::uint32_t kDefaultMask = 0xFF00000F;

    // Creates the instance with the defaults when there is none (the start time is taken from
    // the process clock now); returns it. Allocation failure raises the kit's "Out of memory".
    static TraceSettings* createInstance();
    static TraceSettings* getInstance();
    static void deleteInstance();

    // Makes the directory of the executable the working directory, so that config.xml and the
    // trace files resolve beside it. A module path without a directory changes nothing.
    void setWorkingDirectory();

    // Puts the process start time in front of name ("YYYYMMDD_hhmmss_mmmm_" + name). 1 when the
    // new name is not empty.
    int makeTimestampedFileName(SOCmnString& name) const;
    // The prefix alone, as makeTimestampedFileName writes it.
    std::string getTimePrefix() const;
    // name without this process's time prefix (name unchanged when it does not start with it).
    std::string_view stripTimePrefix(std::string_view name) const;

    // Hands the settings to the kit's trace: with file output on, the two file names and the
    // maximum size (a file already open under its name keeps its lines; a new name starts an empty
    // file), file output switched on; with file output off, file output switched off and the
    // names and size only noted (no file opened or emptied). Then, in both cases, the masks error,
    // warning, information, debug.
    void apply() const;

    // Setters of the configuration reader. A trace file name (index 1 or 2) is taken as written
    // and given the time prefix; a name that could leave the working directory ('/', '\\' or "..")
    // is refused with a warning and the current name kept: false then.
    bool setTraceFile(unsigned index, const SOCmnString& name);
    void setMaxFileSize(std::uint32_t bytes) { m_maxFileSize = bytes; }
    void setFileEnable(int enable) { m_fileEnable = enable; }
    void setErrorMask(std::uint32_t mask) { m_errorMask = mask; }
    void setWarningMask(std::uint32_t mask) { m_warningMask = mask; }
    void setInfoMask(std::uint32_t mask) { m_infoMask = mask; }
    void setDebugMask(std::uint32_t mask) { m_debugMask = mask; }

    const platform::LocalTime& getStartTime() const { return m_startTime; }
    // Index 1 or 2: the time-prefixed name; any other index gives the empty text.
    const SOCmnString& getTraceFile(unsigned index) const;
    std::uint32_t getMaxFileSize() const { return m_maxFileSize; }
    int getFileEnable() const { return m_fileEnable; }
    std::uint32_t getErrorMask() const { return m_errorMask; }
    std::uint32_t getWarningMask() const { return m_warningMask; }
    std::uint32_t getInfoMask() const { return m_infoMask; }
    std::uint32_t getDebugMask() const { return m_debugMask; }

    // True when a trace file name stays inside the working directory.
    static bool isSafeTraceFileName(std::string_view name);

    // Module instance, set by the process entry.
    void* m_hInstance = nullptr;

private:
    explicit TraceSettings(const platform::LocalTime& startTime);

    platform::LocalTime m_startTime;
    SOCmnString m_traceFile1;
    SOCmnString m_traceFile2;
    std::uint32_t m_maxFileSize = kDefaultMaxFileSize;
    int m_fileEnable = 1;
    std::uint32_t m_errorMask = kDefaultMask;
    std::uint32_t m_warningMask = kDefaultMask;
    std::uint32_t m_infoMask = kDefaultMask;
    std::uint32_t m_debugMask = 0;
};

// Creates the kit's trace when it does not exist, installs a CTraceHandler in it (the trace keeps
// the reference), applies the settings through reloadTraceConfiguration and traces
// "Loaded tracing!".
void installTraceHandler();
// When a handler is installed in the kit's trace: TraceSettings::apply. Then traces
// "Loaded trace configuration".
void reloadTraceConfiguration();
