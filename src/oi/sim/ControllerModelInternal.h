#pragma once
// What the controller model's source files share and nothing else includes: the names they use for
// the JSON arguments and the client's sink, and the small helpers on lists of names.
#include "oi/sim/ControllerModel.h"

#include <algorithm>
#include <string>
#include <vector>

namespace oi::sim::detail {

using nlohmann::json;
using Sink = ICalvoraOpenInterfaceEvents_V0300;

inline bool on(VariantBool v) {
    return v != kVariantFalse;
}

inline std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) {
            out += ',';
        }
        out += n;
    }
    return out;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace oi::sim::detail
