#pragma once
// Trace settings of the process (first-form stub; filled in by the trace work).
//
// Thread contract: created and deleted by the process entry on the main thread.

class TraceSettings {
public:
    static TraceSettings* createInstance();
    static TraceSettings* getInstance();
    static void deleteInstance();

    // Makes the executable's directory the working directory.
    void setWorkingDirectory();

    void* m_hInstance = nullptr;

private:
    TraceSettings() = default;
};

// Creates the kit trace if needed, installs the server's trace handler and applies the settings.
void installTraceHandler();
// Applies the current settings to the kit trace again.
void reloadTraceConfiguration();
