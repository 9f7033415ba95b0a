/*
 * Builds, in memory, the XML text of a configuration with 100,000 datapoints spread over 100
 * devices, for the load benchmarks to read. makeConfig appends everything to one string and
 * returns it. It first writes an identifier section that takes the datapoint types and their order
 * from the server's type table. It then writes an address space of communication units, and of
 * devices that hold their datapoints and aliases.
 */
#pragma once
// The generated config.xml of the load benchmarks: 100,000 datapoints on 100 devices and
// controllers, in the example configuration's shape.
#include <cstdio>
#include <string>
#include <string_view>

#include "srv/app/NamedId.h"

namespace bench {

// Must divide evenly by kDevices: each device gets kDatapoints / kDevices datapoints, here 1000.
constexpr int kDatapoints = 100000;
constexpr int kDevices = 100;

// The example configuration's shape: state cells per datapoint type, then controllers, devices
// with their datapoints (mostly resource tags, a tenth units) and aliases.
// traced: with the example configuration's trace elements.
inline std::string makeConfig(bool traced) {
    std::string x;
    // Reserves 12 MiB up front so that the many appends below rarely grow and copy the string.
    x.reserve(12 << 20);
    x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration30>\n";
    x += "  <initcomonstartup>true</initcomonstartup>\n";
    if (traced)
        x += "  <trace traceError=\"0xFF00000F\" traceWarning=\"0xFF00000F\" traceInfo=\"0xFF00000F\" "
             "traceDebug=\"0x0\"/>\n  <traceFile traceFile1=\"CFG1.trc\" traceFile2=\"CFG2.trc\" "
             "traceFileMaxSize=\"10000000\" traceFileEnable=\"true\"/>\n";
    x += "  <ReconnectSyc WaitTimeSpan=\"30000\"/>\n"
         "  <ParallelReconnect WaitTimeSpan=\"10000\"/>\n  <identifier>\n";
    // Each formatted element must fit in these 512 bytes, because snprintf truncates anything
    // longer.
    char line[512];
    // Every datapoint type of the server but the BGM channel, in the server's order.
    for (std::uint32_t index = 0; index < kDatapointTypeCount; ++index) {
        const char* type = DatapointIndex2Name(index);
        if (std::string_view(type) == "BGM channel")
            continue;
        std::snprintf(line, sizeof line, "    <datapointtype name=\"%s\">\n", type);
        x += line;
        // A Result type gets one state cell and every other type gets 40, numbered 0 to 39.
        const int cells = std::string_view(type) == "Result" ? 1 : 40;
        for (int c = 0; c < cells; ++c) {
            std::snprintf(line, sizeof line, "      <cv cv=\"%d\" stateid=\"State %d\"/>\n", c, c);
            x += line;
        }
        x += "    </datapointtype>\n";
    }
    x += "  </identifier>\n  <addressspace nrcallitems=\"3\" callendfaultytoinactiveperiod=\"10000\" "
         "waitforlastexistingevent=\"5000\">\n";
    for (int d = 0; d < kDevices; ++d) {
        // Each communication unit gets its own port from its index, for example SYC42 on 7042.
        std::snprintf(line, sizeof line,
                      "    <communicationunit name=\"SYC%d\" ipaddress=\"127.0.0.1\" ipport=\"%d\" "
                      "username=\"operator\" password=\"calvora-sim\" backupsyc=\"false\"/>\n",
                      d, 7000 + d);
        x += line;
    }
    const char* const unitTypes[] = {"Power amplifier", "Call station", "Audio expander", "Fiber interface",
                                     "Multichannel interface"};
    // 1000 per device: the network controller plus i = 1 to 999 below.
    const int perDevice = kDatapoints / kDevices;
    for (int d = 0; d < kDevices; ++d) {
        std::snprintf(line, sizeof line, "    <device name=\"Building%d\" communicationunitname=\"SYC%d\">\n",
                      d, d);
        x += line;
        std::snprintf(line, sizeof line,
                      "      <datapoint datapointtypeid=\"Network controller\" name=\"SYC%d\"/>\n", d);
        x += line;
        for (int i = 1; i < perDevice; ++i) {
            // The last digit of i picks the kind. 0 gives a unit, 1 to 5 a zone, 6 a zone group, 7
            // and 8 a control output, and 9 a BGM channel.
            const int kind = i % 10;
            if (kind == 0) {
                // The unit type cycles every ten indices through the five types, for example i =
                // 20 takes index 2, "Audio expander".
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"%s\" name=\"Unit%d_%d\"/>\n",
                              unitTypes[(i / 10) % 5], d, i);
            } else if (kind <= 5) {
                // A zone names the unit at the multiple of ten below it, for example i = 23 names
                // Unit d_20.
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"Zone\" name=\"Zone%d_%d\" "
                              "zoneunits=\"Unit%d_%d\"/>\n",
                              d, i, d, i - kind);
            } else if (kind == 6) {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"Zone group\" name=\"ZoneGroup%d_%d\"/>\n",
                              d, i);
            } else if (kind <= 8) {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"Control output\" name=\"Out%d_%d\"/>\n", d,
                              i);
            } else {
                std::snprintf(line, sizeof line,
                              "      <datapoint datapointtypeid=\"BGM channel\" name=\"BGM%d_%d\"/>\n", d, i);
            }
            x += line;
        }
        // Both aliases go into one buffer. With the indices formatted in, the text stays well
        // under 512 bytes.
        std::snprintf(
            line, sizeof line,
            "      <inputalias name=\"Mic%d\" aliasid=\"Mic\" backupname=\"In%d\" unit=\"Unit%d_20\"/>\n"
            "      <outputalias name=\"Zone%d_1\" aliasid=\"Hall\" visible=\"true\" unit=\"Unit%d_0\"/>\n",
            d, d, d, d, d);
        x += line;
        x += "    </device>\n";
    }
    x += "  </addressspace>\n</configuration30>\n";
    return x;
}

} // namespace bench
