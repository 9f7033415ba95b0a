#pragma once
// Replacing the contents of a file that must never be seen half written (config.xml holds the
// whole configuration, controller passwords included).
//
// Thread contract: any thread; two replacements of the same file at once are the caller's to
// avoid (the last rename wins).
#include <string>
#include <string_view>

namespace platform {

// Writes data to a new file in the directory of path, flushes it to the disk, gives it the mode
// and owner of the existing file and renames it over that file (through a symbolic link: over
// the file the link names). The file at path must exist. False with the reason in error when a
// step fails; the original file is then unchanged and the new one removed.
bool replaceFileContents(const std::string& path, std::string_view data, std::string& error);

} // namespace platform
