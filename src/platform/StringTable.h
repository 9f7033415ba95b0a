#pragma once
// Stand-in for a module's string-table resources and for LoadString.
//
// On Windows the texts are compiled into the executable's resources and read by id. Here the
// resource module of the executable registers its texts (id -> UTF-8 text) once at start-up, and
// loadString() reads them back by id. The process has one module, so every registered text
// belongs to it; the module handle is accepted so that callers read like the design and is not
// used to choose a table.
//
// Thread contract: any thread. Registration and lookups take one internal lock; texts are
// registered before they are read (at start-up, before any client request).
#include <cstdint>
#include <span>
#include <string>

namespace platform {

struct StringResource {
    std::uint32_t id;
    const char* text;
};

// Adds texts to the table; an id that is present already keeps its first text, since a resource
// id names exactly one text in a module.
void registerStrings(std::span<const StringResource> strings);

// The text of `id`: true and the text in `text`; false and the empty text when the table has no
// such id.
bool loadString(const void* module, std::uint32_t id, std::string& text);
// The text of `id`, or the empty text when the table has none.
std::string loadString(const void* module, std::uint32_t id);

// Number of registered texts (tests).
std::size_t registeredStringCount();

} // namespace platform
