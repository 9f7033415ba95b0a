/*
 * Keeps the registered texts in one function-local static table guarded by its own mutex.
 * registerStrings fills it and both loadString overloads read from it, the returning overload
 * going through the out-parameter one.
 */
#include "platform/StringTable.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<std::uint32_t, std::string> texts;
};

Table& table() {
    static Table t;
    return t;
}

} // namespace

void registerStrings(std::span<const StringResource> strings) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // try_emplace leaves an existing id untouched, so registering id 7 twice keeps the first text;
    // a null text is stored as empty.
    for (const StringResource& s : strings)
        t.texts.try_emplace(s.id, s.text ? s.text : "");
}

bool loadString(const void* /*module*/, std::uint32_t id, std::string& text) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.texts.find(id);
    if (it == t.texts.end()) {
        text.clear();
        return false;
    }
    text = it->second;
    return true;
}

std::string loadString(const void* module, std::uint32_t id) {
    std::string text;
    loadString(module, id, text);
    return text;
}

std::size_t registeredStringCount() {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.texts.size();
}

} // namespace platform
