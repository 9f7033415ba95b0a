#pragma once
// Stand-in for the registry: a small key store in one text file. Keys are paths with '\' between
// their parts ("CLSID\{...}\ProgID"), compared without regard to case as the registry does; each
// key holds named text values (the empty name is the key's default value). A key exists while it
// or a key below it holds a value or was created.
//
// The file's location: the environment variable CALVORA_REGISTRY names it (tests point it at a
// temporary file); otherwise $XDG_CONFIG_HOME/calvora/registry, or ~/.config/calvora/registry.
// Every change rewrites the file whole through a temporary file and a rename, under an advisory
// lock on a lock file beside it, so concurrent processes see either the old or the new store.
//
// Thread contract: every operation may be called from any thread; each reads the file anew and
// changes it under the lock (one process-wide mutex besides the file lock), which also guards the
// reason of the last failed change.
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Registry {
public:
    // The store at path; an empty path takes the default location above.
    explicit Registry(std::string path = {});

    static std::string defaultPath();
    const std::string& getPath() const { return m_path; }

    // Creates the key (and the keys above it); false when the store cannot be written.
    bool createKey(const std::string& key);
    // Sets a value (creating the key); false when the store cannot be written.
    bool setValue(const std::string& key, const std::string& name, const std::string& value);
    // Reads a value; false when the key or the value does not exist.
    bool getValue(const std::string& key, const std::string& name, std::string& out) const;
    bool keyExists(const std::string& key) const;
    // Removes the key with its values and every key below it. True when the store was written
    // (also when the key did not exist).
    bool deleteKeyTree(const std::string& key);
    // Removes one value; true when the store was written.
    bool deleteValue(const std::string& key, const std::string& name);
    // Names of the keys directly below key (last part only), in the order of the file.
    std::vector<std::string> enumSubKeys(const std::string& key) const;
    // The values of key as (name, value) pairs.
    std::vector<std::pair<std::string, std::string>> enumValues(const std::string& key) const;

    // Why the last change through this object failed, as the system tells it ("Not a directory");
    // empty when it succeeded.
    std::string lastError() const;

private:
    bool refuseEmptyKey();
    // Set by each change while it holds the process-wide mutex.
    std::string m_path;
    std::string m_lastError;
};

} // namespace platform
