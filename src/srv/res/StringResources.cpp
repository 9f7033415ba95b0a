// The server's string table. The texts stand exactly as the clients have always seen them,
// spelling included: scripts and HMI projects compare them.
#include <mutex>

#include "platform/StringTable.h"
#include "srv/res/ResourceIds.h"

namespace {

// Opening fragment of a command that takes parameters; it leaves a Parameters element open for the
// parameter fragments and the closing texts 32767 and 8191. The two %s take the command's name and
// description.
#define CMD_WITH_PARAMS "<nsPV:Command Name='%s' Description='%s' Adresse='0'><nsPV:Parameters>"
// Opening fragment of a command with no parameters, so only the 8191 close has to follow it.
#define CMD_PLAIN "<nsPV:Command Name='%s' Description='%s' Adresse='0'>"
// Builds each parameter fragment at compile time by joining string literals. For example,
// PARAM("long", "Volume") gives ValueType='long' and <nsMakroNotPV:Volume/>. The three %s take the
// parameter's name, description and display name.
#define PARAM(type, macro)                                                                                   \
    "<nsPV:Parameter Name='%s' ValueType='" type "' Description='%s' Anzeigename='%s'><nsMakroNotPV:" macro  \
    "/></nsPV:Parameter>"

// Each entry pairs a resource id with its text, following the bases in res::. For example, command
// code 9 (Set volume) has fragment 4096 + 8 = 4104, identifier 8192 + 8 = 8200 and description
// 8448 + 8 = 8456. Parameter index 9 (Volume) has fragment 16393, identifier 32777, description
// 33033 and display name 33289.
constexpr platform::StringResource kStrings[] = {
    // Command-list fragments, one per command code (4096 + code - 1).
    {4096, CMD_WITH_PARAMS}, // 1 Start
    {4097, CMD_PLAIN},       // 2 Stop
    {4098, CMD_PLAIN},       // 3 Abort
    {4099, CMD_WITH_PARAMS}, // 4 Add to
    {4100, CMD_WITH_PARAMS}, // 5 Remove from
    {4101, CMD_WITH_PARAMS}, // 6 Set routing
    {4102, CMD_WITH_PARAMS}, // 7 Add routing
    {4103, CMD_WITH_PARAMS}, // 8 Remove routing
    {4104, CMD_WITH_PARAMS}, // 9 Set volume
    {4105, CMD_PLAIN},       // 10 Increment volume
    {4106, CMD_PLAIN},       // 11 Decrement volume
    {4107, CMD_PLAIN},       // 12 Acknowledge
    {4108, CMD_PLAIN},       // 13 Reset
    {4109, CMD_PLAIN},       // 14 Set time
    {4110, CMD_PLAIN},       // 15 initComunication
    {4111, CMD_WITH_PARAMS}, // 16 Reset call
    {4112, CMD_WITH_PARAMS}, // 17 Reset fault
    {4113, CMD_WITH_PARAMS}, // 18 Resolve fault
    {4114, CMD_PLAIN},       // 19 Enable
    {4115, CMD_PLAIN},       // 20 Disable
    {4116, CMD_PLAIN},       // 21 Reconnect
    {8191, "</nsPV:Command>"},

    // Command identifiers (default names).
    {8192, "Start"},
    {8193, "Stop"},
    {8194, "Abort"},
    {8195, "Add to"},
    {8196, "Remove from"},
    {8197, "Set routing"},
    {8198, "Add routing"},
    {8199, "Remove routing"},
    {8200, "Set volume"},
    {8201, "Increment volume"},
    {8202, "Decrement volume"},
    {8203, "Acknowledge"},
    {8204, "Reset"},
    {8205, "Set time"},
    {8206, "initComunication"},
    {8207, "Reset call"},
    {8208, "Reset fault"},
    {8209, "Resolve fault"},
    {8210, "Enable"},
    {8211, "Disable"},
    {8212, "Reconnect"},

    // Command descriptions; "Reconnect" (8468) has none.
    {8448, "Starts a call"},
    {8449, "Stops a call"},
    {8450, "Aborts a call"},
    {8451, "Add additonal routing to a call"},
    {8452, "Remove from routing of a call"},
    {8453, "Set routing"},
    {8454, "Add routing"},
    {8455, "Remove routing"},
    {8456, "Set volume"},
    {8457, "Increments sound volume"},
    {8458, "Decrements sound volume"},
    {8459, "Acknowledges an alarm"},
    {8460, "Resets an alarm"},
    {8461, "Sets time to the Calvora system"},
    {8462, "Starts the communication to a Network Controler"},
    {8463, "Resets a call"},
    {8464, "Resets a fault"},
    {8465, "Resolvs a fault"},
    {8466, "Enable Cobranet unit"},
    {8467, "Disable Cobranet unit"},

    // Parameter fragments (16384 + index).
    {16384, PARAM("string", "Routing")},
    {16385, PARAM("long", "Priority")},
    {16386, PARAM("bool", "Partial")},
    {16387, PARAM("string", "StartChime")},
    {16388, PARAM("string", "EndChime")},
    {16389, PARAM("bool", "LiveSpeech")},
    {16390, PARAM("string", "AudioInput")},
    {16391, PARAM("string", "Messages")},
    {16392, PARAM("long", "Repeat")},
    {16393, PARAM("long", "Volume")},
    {16394, PARAM("long", "EventId")},
    {16395, PARAM("bool", "ForceReset")},
    {32767, "</nsPV:Parameters>"},

    // Parameter identifiers (default names).
    {32768, "Routing"},
    {32769, "Priority"},
    {32770, "Partial"},
    {32771, "StartChime"},
    {32772, "EndChime"},
    {32773, "LiveSpeech"},
    {32774, "AudioInput"},
    {32775, "Messages"},
    {32776, "Repeat"},
    {32777, "Volume"},
    {32778, "EventId"},
    {32779, "ForceReset"},

    // Parameter descriptions.
    {33024, "Routing"},
    {33025, "Priority"},
    {33026, "Partial:1, not Partial:0"},
    {33027, "Start chime"},
    {33028, "End chime"},
    {33029, "LiveSpeech:1, not LiveSpeech:0"},
    {33030, "Audio input source of Calvora system"},
    {33031, "Messages"},
    {33032, "Repeat"},
    {33033, "Volume to be set"},
    {33034, "EventId"},
    {33035, "ForceReset:1, not ForceReset:0"},

    // Parameter display names.
    {33280, "Routing"},
    {33281, "Priority"},
    {33282, "Partial"},
    {33283, "StartChime"},
    {33284, "EndChime"},
    {33285, "LiveSpeech"},
    {33286, "AudioInput"},
    {33287, "Messages"},
    {33288, "Repeat"},
    {33289, "Volume"},
    {33290, "EventId"},
    {33291, "ForceReset"},
};

#undef CMD_WITH_PARAMS
#undef CMD_PLAIN
#undef PARAM

} // namespace

// Registers the table at most once per process, however many threads call. Concurrent callers
// block until the first registration has finished, so no caller returns before the texts are in
// place.
void registerStringResources() {
    // Function-local static flag, initialised once and shared by every call.
    static std::once_flag once;
    // If registerStrings throws, std::call_once leaves the flag unset, so a later call tries the
    // registration again.
    std::call_once(once, [] { platform::registerStrings(kStrings); });
}
