#pragma once
// Comma lists of names: routings, resource reports, zone-unit lists, BGM routings. Every part of
// the server that walks, searches or edits such a list goes through these helpers, so that all of
// them split, skip and compare names the same way.
//
// Names are compared whole and with case: "Z1" is not found in "Z10,Z2".
//
// Two walks exist, because the lists arrive in two shapes:
// - forEachName (routings written by clients): first to last, each item trimmed of white space;
//   an empty text yields one empty item and a trailing comma no further item.
// - forEachNameFromLast (lists reported by controllers or written in config.xml): last to first,
//   untrimmed, in one of three modes (LastToFirst).
//
// Thread contract: pure functions on the caller's texts.
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/SOCmnString.h"

namespace namelist {

// White space trimmed at both ends.
std::string_view trim(std::string_view text);

// How a walk from the last name to the first treats empty names and repeats.
enum class LastToFirst {
    // Empty names are skipped; every other name is visited.
    SkipEmpty,
    // Empty names are skipped; the walk stops after a name when the text still before it equals
    // that name, so "Z1,Z1" visits Z1 once (controller reports).
    SkipEmptyStopAtRepeat,
    // The walk ends at the first empty name ("A,,B" visits B only, "A,B," nothing).
    EndAtEmpty,
};

namespace detail {
template <class F>
bool visit(F& f, std::string_view name) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>)
        return f(name);
    else {
        f(name);
        return true;
    }
}
} // namespace detail

// Calls f(name) for each item, first to last, trimmed. f may return bool: false ends the walk.
template <class F>
void forEachName(std::string_view text, F f) {
    std::size_t start = 0;
    do {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        if (!detail::visit(f, trim(text.substr(start, end - start))))
            return;
        start = end + 1;
    } while (start < text.size());
}

// Calls f(name) for the names from the last to the first, as mode says. f may return bool: false
// ends the walk.
template <class F>
void forEachNameFromLast(std::string_view text, LastToFirst mode, F f) {
    std::string_view rest = text;
    for (;;) {
        const std::size_t comma = rest.rfind(',');
        const std::string_view name = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (name.empty()) {
            if (mode == LastToFirst::EndAtEmpty)
                return;
        } else if (!detail::visit(f, name)) {
            return;
        }
        if (mode == LastToFirst::SkipEmptyStopAtRepeat ? rest == name : comma == std::string_view::npos)
            return;
    }
}

// True when list holds name as a whole item (items trimmed before they are compared); an empty
// name is never found.
bool containsName(std::string_view list, std::string_view name);

// Appends name with a comma in front unless list is empty.
void appendName(SOCmnString& list, std::string_view name);
// Appends name unless list holds it already (whole items); true when appended.
bool addName(SOCmnString& list, std::string_view name);
// Removes every item equal to name (whole items) and the comma that went with it; true when
// anything was removed. The other items keep their order and text.
bool removeName(SOCmnString& list, std::string_view name);

// Drops the trailing comma of a list built by appending "name," items; a result shorter than two
// characters becomes empty.
void finishJoined(SOCmnString& list);

} // namespace namelist
