#pragma once
// The kit's trace: every diagnostic line of the process goes through one SOCmnTrace.
//
// A line is written when the mask of its level (error 0, warning 1, information 2, debug 3) holds
// the line's group bit. Groups are bits of a 32-bit mask: the kit keeps the low byte for itself,
// the application names its own groups through the installed trace handler. A written line has
// the layout
//   "%c %s %5.5d %2.2d.%2.2d %2.2d:%2.2d:%2.2d.%3.3d %-35.35s %-1.400s\r\n"
// (level letter E/W/I or a blank for debug, three-letter group tag or three blanks, thread id
// modulo 100000, day.month, hh:mm:ss.mmm of the local time, the trace id padded or cut to 35
// characters, the text cut to 400 characters) and goes to the debugger output (when switched on),
// to the handler's line receiver and to the current trace file. Control characters in the id and
// the text, except tab, are written escaped ("\n", "\r", "\xHH", "\u00HH" for the C1 controls):
// one trace call is one line, whatever text from outside it carries.
//
// Trace files: two files written alternately. Every 256 lines written to a file the current file's
// size is checked; past the maximum size the other file becomes the current one and is emptied
// (with only one file name, that file is emptied). A file is created or emptied only when a name
// that is not yet open is opened; handing over the names that are already open keeps the lines
// written so far. File output can be switched off while the masks stay in force.
//
// Thread contract: every operation may be called from any thread. The masks and the file-output
// flag are atomics, so a call whose mask bit is off costs two loads and formats nothing. One
// recursive lock guards everything else (files, names, counters, handler, clock, debugger
// output); the handler's hooks run under it, so a handler may trace again from its hooks but must
// not wait for another thread that traces.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/SOCmnObject.h"
#include "platform/Clock.h"
#include "platform/HResult.h"

// Receives every line the trace writes (after the mask check), already laid out and ending in
// "\r\n". The default receiver does nothing.
class SOCmnTraceReceiver : public SOCmnObject {
public:
    virtual void onTrace(std::uint32_t level, std::uint32_t groupMask, std::string_view line);

protected:
    ~SOCmnTraceReceiver() override = default;
};

// The application's trace handler: names the application's groups and saves the trace options
// where the application keeps them.
class SOCmnTraceHandler : public SOCmnTraceReceiver {
public:
    // Size of a group tag buffer: three characters and the terminating zero.
    static constexpr std::size_t kGroupNameSize = 4;

    // Writes the three-letter tag of a group (with the terminating zero) into name; a group the
    // handler does not know leaves name unchanged. Default: knows no group.
    virtual void getUserGroupName(std::uint32_t groupMask, char (&name)[kGroupNameSize]);
    // Saves the trace's current options. Default: E_NOTIMPL.
    virtual HRESULT saveTraceOptions();

protected:
    ~SOCmnTraceHandler() override = default;
};

class SOCmnTrace {
public:
    static constexpr std::uint32_t kLevelError = 0;
    static constexpr std::uint32_t kLevelWarning = 1;
    static constexpr std::uint32_t kLevelInfo = 2;
    static constexpr std::uint32_t kLevelDebug = 3;
    static constexpr std::uint32_t kLevelCount = 4;

    // The kit's own groups (low byte of the group mask).
    static constexpr std::uint32_t kGroupKitServer = 0x00000001; // entries, server objects
    static constexpr std::uint32_t kGroupKitClient = 0x00000002; // client calls and callbacks
    static constexpr std::uint32_t kGroupKitData = 0x00000004;   // tags, requests, events
    static constexpr std::uint32_t kGroupKitCommon = 0x00000008; // threads, XML, lists

    static constexpr std::uint32_t kDefaultMaxFileSize = 100000000;
    static constexpr std::uint32_t kLinesPerSizeCheck = 256;
    static constexpr std::size_t kMaxTextChars = 400;
    static constexpr std::size_t kIdWidth = 35;

    // A trace with all masks 0, no files, file output switched on, no handler, and the process
    // clock (platform::clock()) for the time stamps.
    SOCmnTrace();
    ~SOCmnTrace();
    SOCmnTrace(const SOCmnTrace&) = delete;
    SOCmnTrace& operator=(const SOCmnTrace&) = delete;

    // The process-wide trace. createInstance creates it when it does not exist and returns it;
    // getInstance returns it or null; destroyInstance deletes it (call it only when no other
    // thread traces any more).
    static SOCmnTrace* createInstance();
    static SOCmnTrace* getInstance();
    static void destroyInstance();

    // True when a line of this level and group would be written.
    bool isEnabled(std::uint32_t level, std::uint32_t groupMask) const noexcept {
        return level < kLevelCount && (m_levelMask[level].load(std::memory_order_relaxed) & groupMask) != 0;
    }

    // Checks the mask first and formats only when the line is written. The text is cut to 400
    // characters. Outside input goes in as an argument of "%s", never as the format.
    void trace(std::uint32_t level, std::uint32_t groupMask, const char* id, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void vtrace(std::uint32_t level, std::uint32_t groupMask, const char* id, const char* format,
                va_list args) __attribute__((format(printf, 5, 0)));
    // The same for a text that needs no formatting.
    void traceText(std::uint32_t level, std::uint32_t groupMask, std::string_view id, std::string_view text);

    void setLevelMask(std::uint32_t level, std::uint32_t mask);
    std::uint32_t getLevelMask(std::uint32_t level) const;

    // Hands over the two file names (file2 may be empty for a single file) and the maximum size.
    // A name that differs from the file open in its slot opens that file anew and empties it; an
    // unchanged name keeps its file and its lines. When file 1 is opened anew it becomes the
    // current file. Files are opened only while file output is switched on (otherwise when it is
    // switched on). False when a file could not be opened (its slot stays closed).
    bool setFiles(std::string_view file1, std::string_view file2, std::uint32_t maxFileSize);
    // Switches writing to the files on or off; the masks, the handler and the debugger output are
    // not affected. Switching on opens the named files that are not open yet.
    bool setFileEnable(bool enable);
    bool getFileEnable() const { return m_fileEnable.load(std::memory_order_relaxed); }
    // The names handed over by setFiles (index 1 or 2), the maximum size.
    std::string getFileName(unsigned index) const;
    std::uint32_t getMaxFileSize() const;
    // 1 or 2: the file the next line goes to; 0 when no file is open.
    unsigned getCurrentFile() const;

    // Installs the handler (the trace keeps its own reference; null removes it). The previous
    // handler is released.
    void setTraceHandler(SOCmnTraceHandler* handler);
    // The handler with a reference for the caller, or null.
    SOCmnTraceHandler* getTraceHandler() const;
    bool hasTraceHandler() const;
    // Asks the handler to save the trace options: its result, or E_FAIL without a handler.
    HRESULT saveTraceOptions();

    // Clock for the time stamps; null returns to the process clock. The clock must outlive its
    // use by the trace.
    void setClock(platform::Clock* clock);
    // Stand-in for the debugger output: when on, every written line also goes to standard error.
    void setDebuggerOutput(bool on);

    // "YYYYMMDD_hhmmss_mmmm_" followed by name: the prefix that puts the process start time in
    // front of trace file names.
    static std::string makeTimePrefixedName(const platform::LocalTime& startTime, std::string_view name);

private:
    void writeLine(std::uint32_t level, std::uint32_t groupMask, std::string_view id, std::string_view text);
    bool openMissingFilesLocked();
    void closeFileLocked(unsigned slot);
    void writeToFileLocked(std::string_view line);

    std::atomic<std::uint32_t> m_levelMask[kLevelCount];
    std::atomic<bool> m_fileEnable{true};

    mutable std::recursive_mutex m_lock;
    std::string m_fileName[2]; // names handed over
    std::string m_openName[2]; // full paths of the files open in the slots
    std::FILE* m_file[2] = {nullptr, nullptr};
    std::uint64_t m_fileSize[2] = {0, 0};
    unsigned m_current = 0; // slot index of the current file
    std::uint32_t m_maxFileSize = kDefaultMaxFileSize;
    std::uint32_t m_linesSinceCheck = 0;
    SOCmnTraceHandler* m_handler = nullptr;
    platform::Clock* m_clock = nullptr;
    bool m_debuggerOutput = false;
};

// Traces through the process-wide trace when it exists; nothing otherwise.
void kitTrace(std::uint32_t level, std::uint32_t groupMask, const char* id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
