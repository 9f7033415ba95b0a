// How calvora-opc prints what the server sends (see Output.h).
#include "Output.h"

#include <time.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

namespace opctool {

namespace {

// An OLE date (days since 1899-12-30, local time) in the same form as isoTime; "-" for a date
// outside the years 100 to 9999 or one that local time cannot hold.
std::string isoTimeOfDate(double days) {
    constexpr double kUnixEpochAsDate = 25569.0;
    if (!(days >= -657434.0 && days < 2958466.0))
        return "-";
    // The date's fields are local time: break them down as if they were UTC, then ask local time
    // for the offset that holds at that moment.
    const long long msTotal = static_cast<long long>((days - kUnixEpochAsDate) * 86400000.0 + 0.5);
    const long long secs = msTotal >= 0 ? msTotal / 1000 : (msTotal - 999) / 1000;
    const unsigned ms = static_cast<unsigned>(msTotal - secs * 1000);
    const time_t asUtc = static_cast<time_t>(secs);
    tm fields{};
    if (!::gmtime_r(&asUtc, &fields))
        return "-";
    tm probe = fields;
    probe.tm_isdst = -1;
    const time_t real = ::mktime(&probe);
    tm local{};
    if (real == static_cast<time_t>(-1) || !::localtime_r(&real, &local))
        return "-";
    const long offsetMin = local.tm_gmtoff / 60;
    const long absOffset = offsetMin < 0 ? -offsetMin : offsetMin;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03u%c%02ld:%02ld", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, ms,
                  offsetMin < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return buf;
}

} // namespace

std::string hex(std::uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
    return buf;
}

// "0xC0040007 OPC_E_UNKNOWNITEMID", or the number alone for a code without a name.
std::string resultText(HRESULT hr) {
    std::string text = hex(static_cast<std::uint32_t>(hr), 8);
    if (const char* name = kitipc::hresultName(hr); *name)
        text += std::string(" ") + name;
    return text;
}

HRESULT resultOf(const json& j) {
    auto it = j.find("hr");
    if (it == j.end())
        return E_FAIL;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<HRESULT>(it->get<std::uint32_t>());
    // An unsigned number beyond the signed range would wrap into it when read as signed.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= INT32_MIN &&
        it->get<std::int64_t>() <= INT32_MAX)
        return it->get<HRESULT>();
    throw BadReply("\"hr\" is no 32-bit integer");
}

HRESULT requiredResultOf(const json& j) {
    if (!j.contains("hr"))
        throw BadReply("\"hr\" is missing");
    return resultOf(j);
}

// ISO 8601 in local time with its offset from UTC, so that a script can compare times taken in
// different zones: 2026-03-01T14:05:09.250+01:00. A FILETIME of 0 (no time) prints as "-".
std::string isoTime(const json& fileTimeField) {
    if (!fileTimeField.is_number_unsigned() || fileTimeField.get<std::uint64_t>() == 0)
        return "-";
    constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    const std::uint64_t ft = fileTimeField.get<std::uint64_t>();
    if (ft < kUnixEpochAsFileTime)
        return "-";
    const std::uint64_t ms = (ft - kUnixEpochAsFileTime) / 10000;
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    if (!::localtime_r(&seconds, &local))
        return "-";
    const long offsetMin = local.tm_gmtoff / 60;
    const long absOffset = offsetMin < 0 ? -offsetMin : offsetMin;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03u%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>(ms % 1000), offsetMin < 0 ? '-' : '+', absOffset / 60,
                  absOffset % 60);
    return buf;
}

// A value as one field of a tab-separated line: texts as they are, with tabs and line breaks
// escaped so that one value stays one field; dates in ISO 8601 like the time stamps.
std::string valueText(const json& v) {
    if (v.is_null())
        return "";
    if (!v.is_object())
        throw BadReply("\"value\" is no object");
    if (!v.contains("value") || v["value"].is_null())
        return "";
    const json& x = v["value"];
    if (x.is_number() && textField(v, "type") == "VT_DATE")
        return isoTimeOfDate(x.get<double>());
    if (x.is_string()) {
        std::string out;
        for (char c : x.get<std::string>()) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\\')
                out += "\\\\";
            else
                out += c;
        }
        return out;
    }
    if (x.is_boolean())
        return x.get<bool>() ? "true" : "false";
    return x.dump();
}

namespace {

[[noreturn]] void badField(const char* name, const std::string& is) {
    throw BadReply(std::string("\"") + name + "\" " + is);
}

const char* kindOf(json::value_t t) {
    switch (t) {
    case json::value_t::object:
        return "objects";
    case json::value_t::string:
        return "texts";
    default:
        return "numbers";
    }
}

} // namespace

bool nestedDeeperThan(const json& j, std::size_t most) {
    // Without recursion: the value's own depth is what is in question.
    std::vector<std::pair<const json*, std::size_t>> open{{&j, 0}};
    while (!open.empty()) {
        auto [v, depth] = open.back();
        open.pop_back();
        if (!v->is_structured())
            continue;
        if (depth == most)
            return true;
        for (const auto& child : *v)
            open.emplace_back(&child, depth + 1);
    }
    return false;
}

std::string textField(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return std::string();
    if (!it->is_string())
        badField(name, "is no text");
    return it->get<std::string>();
}

std::uint64_t numberField(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return 0;
    if (!it->is_number_unsigned())
        badField(name, "is no whole number of 0 or more");
    return it->get<std::uint64_t>();
}

const json& arrayField(const json& j, const char* name, json::value_t elements) {
    auto it = j.find(name);
    if (it == j.end())
        badField(name, "is missing");
    if (!it->is_array())
        badField(name, "is no array");
    if (elements != json::value_t::discarded) {
        for (const auto& e : *it) {
            // The protocol's numbers are whole numbers of 0 or more or negative results: both do.
            const bool fits =
                elements == json::value_t::number_integer ? e.is_number_integer() : e.type() == elements;
            if (!fits)
                badField(name, std::string("holds other elements than ") + kindOf(elements));
        }
    }
    return *it;
}

const json& objectField(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end())
        badField(name, "is missing");
    if (!it->is_object())
        badField(name, "is no object");
    return *it;
}

std::uint64_t requiredNumberField(const json& j, const char* name, std::uint64_t most) {
    auto it = j.find(name);
    if (it == j.end())
        badField(name, "is missing");
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > most)
        badField(name, most == UINT32_MAX   ? "is no 32-bit whole number of 0 or more"
                       : most == UINT64_MAX ? "is no whole number of 0 or more"
                                            : "is no whole number from 0 to " + std::to_string(most));
    return it->get<std::uint64_t>();
}

std::string requiredTextField(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end())
        badField(name, "is missing");
    if (!it->is_string())
        badField(name, "is no text");
    return it->get<std::string>();
}

std::string timeField(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return "-";
    if (!it->is_number_unsigned())
        badField(name, "is no time (a whole number of 0 or more)");
    return isoTime(*it);
}

void requireCount(const json& list, const char* name, std::size_t asked, const char* what) {
    if (list.size() != asked)
        badField(name, "holds " + std::to_string(list.size()) + " entries for " + std::to_string(asked) +
                           " " + what);
}

void printJson(const json& line) {
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

} // namespace opctool
