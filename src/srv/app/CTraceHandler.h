#pragma once
// The server's handler in the kit's trace: names the server's four trace groups in every trace
// line and writes the trace's current options back into config.xml when a client asks the kit to
// save them. Its line receiver is the kit's (it receives every line and does nothing).
//
// Thread contract: getUserGroupName runs on whatever thread traces, under the kit trace's lock;
// saveTraceOptions runs on the client's call thread, touches only config.xml in the working
// directory (saves are serialised among themselves) and reads the trace's options.
#include <cstdint>

#include "kit/SOCmnTrace.h"
#include "platform/HResult.h"

class CTraceHandler : public SOCmnTraceHandler {
public:
    static constexpr const char* kConfigFileName = "config.xml";

    CTraceHandler() = default;

    // "SND", "RCV", "CFG" or "MSC" for exactly the masks 0x10000000, 0x20000000, 0x40000000 and
    // 0x80000000; any other mask leaves name unchanged.
    void getUserGroupName(std::uint32_t groupMask, char (&name)[kGroupNameSize]) override;
    // Rewrites the trace section of config.xml with the kit trace's current masks, file output
    // flag, file names (without this process's time prefix) and maximum size. S_OK when written;
    // E_FAIL, with an error trace saying why, when the file cannot be read, holds no trace element,
    // or cannot be replaced.
    HRESULT saveTraceOptions() override;

protected:
    ~CTraceHandler() override = default;
};
