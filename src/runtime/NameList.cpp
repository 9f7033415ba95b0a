/*
 * Implements the list helpers on plain text. Searches go through forEachName, so both sides are
 * trimmed. removeName splits the text itself instead, because it must keep each surviving item's
 * original spacing.
 */
#include "runtime/NameList.h"

#include <vector>

namespace namelist {

namespace {
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
} // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool containsName(std::string_view list, std::string_view name) {
    name = trim(name);
    if (name.empty())
        return false;
    bool found = false;
    // The walk stops at the first match: returning false ends it, so found keeps the true it got.
    forEachName(list, [&](std::string_view item) {
        found = item == name;
        return !found;
    });
    return found;
}

void appendName(SOCmnString& list, std::string_view name) {
    if (!list.isEmpty())
        list += ',';
    list += name;
}

bool addName(SOCmnString& list, std::string_view name) {
    if (name.empty() || containsName(list, name))
        return false;
    appendName(list, name);
    return true;
}

bool removeName(SOCmnString& list, std::string_view name) {
    name = trim(name);
    if (name.empty())
        return false;
    const std::string& text = list.str();
    std::vector<std::string_view> kept;
    bool removed = false;
    std::size_t start = 0;
    // Unlike forEachName, every slice is kept untrimmed and only the comparison trims. Example:
    // removing "A" from "A, B ,A" keeps " B ", so the list becomes " B ".
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        const std::string_view item = std::string_view(text).substr(start, end - start);
        if (trim(item) == name)
            removed = true;
        else
            kept.push_back(item);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // When nothing matched, the list is left exactly as it was, including its spacing.
    if (!removed)
        return false;
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i)
            joined += ',';
        joined += kept[i];
    }
    list = SOCmnString(std::move(joined));
    return true;
}

void finishJoined(SOCmnString& list) {
    // Example: "A," has length 2 and loses its comma to become "A"; "," has length 1 and becomes
    // empty.
    if (list.getLength() < 2)
        list.empty();
    else if (list.str().back() == ',')
        list.str().pop_back();
}

} // namespace namelist
