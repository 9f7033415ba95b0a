#pragma once
// The executable's own file name and the working directory.
//
// Thread contract: any thread; setWorkingDirectory changes the process-wide directory and is
// called once by the process entry before other threads run.
#include <string>

namespace platform {

// Full path of the running executable (/proc/self/exe), or "" when it cannot be read.
std::string moduleFileName();
// Makes moduleFileName() answer `path` instead ("" returns to the real one): a test that runs the
// process entry in its own process places the server's files in a directory of its choosing.
void setModuleFileNameForTests(const std::string& path);
// The directory part of a path: everything before its last '/', or "" when it has none.
std::string directoryOf(const std::string& path);
// Makes `dir` the working directory; false when that fails (the directory stays as it was).
bool setWorkingDirectory(const std::string& dir);
// The current working directory.
std::string workingDirectory();

} // namespace platform
