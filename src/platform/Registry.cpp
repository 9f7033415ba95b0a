/*
 * Keeps a small registry as one text file of tab-separated lines: "K" with a key, and "V" with
 * key, value name and value. Each operation takes a StoreLock (the process mutex plus a flock on
 * "<path>.lock", shared for reads and exclusive for writes), loads the whole file and works on the
 * copy. When writing, it saves the copy whole through a temporary file and a rename. Keys and
 * value names compare without regard to case. m_lastError is written through save and
 * refuseEmptyKey and read by lastError, all under the same mutex.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {

namespace {

std::mutex g_registryLock;

struct KeyRecord {
    std::string name;
    // Value pairs in file order; each name appears once, compared without case.
    std::vector<std::pair<std::string, std::string>> values;
};
using Store = std::vector<KeyRecord>;

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Keys are compared without regard to case and without leading, trailing or doubled separators.
std::string normalizeKey(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

bool sameKey(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

bool isBelow(const std::string& key, const std::string& parent) {
    if (parent.empty())
        return !key.empty();
    // The separator check keeps out a sibling that shares a prefix: A\BC is not below A\B, while
    // A\B\C is.
    return key.size() > parent.size() + 1 && key[parent.size()] == '\\' &&
           lower(key.substr(0, parent.size())) == lower(parent);
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Tab, newline and return are escaped so that a name or value can never add a field or a
        // line. Backslash is escaped so that unescape can tell them apart.
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An unknown escape yields the character itself, so a doubled backslash reads as one; a
        // lone backslash at the end is kept.
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : line) {
        if (c == '\t') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last field is pushed even when empty, so a line always yields at least one part.
    parts.push_back(cur);
    return parts;
}

KeyRecord* findKey(Store& store, const std::string& key) {
    for (KeyRecord& r : store)
        if (sameKey(r.name, key))
            return &r;
    return nullptr;
}

KeyRecord& keyRecord(Store& store, const std::string& key) {
    if (KeyRecord* r = findKey(store, key))
        return *r;
    // push_back may move the records, so a reference or pointer from an earlier call is valid only
    // until a key is added.
    store.push_back(KeyRecord{key, {}});
    return store.back();
}

// A file written by hand or by another tool may spell a key with leading, trailing or doubled
// separators: it is read as the key every lookup normalizes to, so that what is listed can be
// read. Spellings that meet in one key are merged; of a value named twice the first stands, as
// a lookup would have found it.
Store load(const std::string& path) {
    Store store;
    // A missing or unreadable file yields an empty store; lines of any other shape or field count
    // are skipped.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        auto parts = splitTabs(line);
        if (parts.size() == 2 && parts[0] == "K") {
            keyRecord(store, normalizeKey(unescape(parts[1])));
        } else if (parts.size() == 4 && parts[0] == "V") {
            // A V line also creates its key, so a value's key exists even without a K line.
            KeyRecord& r = keyRecord(store, normalizeKey(unescape(parts[1])));
            std::string name = unescape(parts[2]);
            const bool named = std::any_of(r.values.begin(), r.values.end(),
                                           [&](const auto& v) { return lower(v.first) == lower(name); });
            if (!named)
                r.values.emplace_back(std::move(name), unescape(parts[3]));
        }
    }
    return store;
}

bool makeDirectories(const std::string& dir) {
    if (dir.empty())
        return true;
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    if (dir.front() == '/')
        cur = "/";
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += part;
        // Directories are made owner-only, and one that already exists is passed over; for /a/b it
        // tries /a, then /a/b.
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        cur += '/';
    }
    return true;
}

// The system's reason for the failure that errno tells of.
std::string errnoText() {
    return errno != 0 ? std::strerror(errno) : "an unknown error";
}

// Writes the store whole; false, with the reason in `why`, when the file cannot be written.
bool save(const std::string& path, const Store& store, std::string& why) {
    why.clear();
    // The temporary has a fixed name; the exclusive lock that every writer holds keeps two writers
    // from sharing it.
    const std::string tmp = path + ".tmp";
    {
        // errno is cleared so that a failure which sets none is reported as unknown, not with a
        // stale reason.
        errno = 0;
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            why = errnoText();
            return false;
        }
        for (const KeyRecord& r : store) {
            out << "K\t" << escape(r.name) << '\n';
            for (const auto& [name, value] : r.values)
                out << "V\t" << escape(r.name) << '\t' << escape(name) << '\t' << escape(value) << '\n';
        }
        errno = 0;
        out.flush();
        if (!out) {
            why = "cannot write " + tmp + ": " + errnoText();
            return false;
        }
    }
    // The stream was closed at the end of the block above, so the written temporary replaces the
    // file in one rename.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + tmp + " to it: " + errnoText();
        return false;
    }
    return true;
}

// Holds the file lock (shared or exclusive) on "<path>.lock" and the process-wide mutex.
class StoreLock {
public:
    // m_guard is declared before m_fd, so the mutex is taken before the file lock, and the
    // destructor releases the file lock before the mutex.
    StoreLock(const std::string& path, bool exclusive) : m_guard(g_registryLock) {
        const auto slash = path.rfind('/');
        // Only writers create the directories. For a reader whose directory is missing, the open
        // fails and the reader goes on under the mutex alone, finding an empty store.
        if (slash != std::string::npos && exclusive)
            makeDirectories(path.substr(0, slash));
        m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            ::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH);
    }
    ~StoreLock() {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    std::lock_guard<std::mutex> m_guard;
    int m_fd = -1;
};

} // namespace

bool Registry::refuseEmptyKey() {
    std::lock_guard<std::mutex> guard(g_registryLock);
    // The mutex is taken because lastError() reads m_lastError under it.
    m_lastError = "the key is empty";
    return false;
}

std::string Registry::lastError() const {
    std::lock_guard<std::mutex> guard(g_registryLock);
    return m_lastError;
}

Registry::Registry(std::string path) : m_path(path.empty() ? defaultPath() : std::move(path)) {}

std::string Registry::defaultPath() {
    // The order is CALVORA_REGISTRY as it stands, then XDG_CONFIG_HOME, then HOME's .config, then
    // /tmp; with HOME=/home/u the path is /home/u/.config/calvora/registry.
    if (const char* p = std::getenv("CALVORA_REGISTRY"); p && *p)
        return p;
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::string(h) + "/.config";
    else
        base = "/tmp";
    return base + "/calvora/registry";
}

bool Registry::createKey(const std::string& key) {
    const std::string k = normalizeKey(key);
    if (k.empty())
        return refuseEmptyKey();
    StoreLock lock(m_path, true);
    Store store = load(m_path);
    keyRecord(store, k);
    return save(m_path, store, m_lastError);
}

bool Registry::setValue(const std::string& key, const std::string& name, const std::string& value) {
    const std::string k = normalizeKey(key);
    if (k.empty())
        return refuseEmptyKey();
    StoreLock lock(m_path, true);
    Store store = load(m_path);
    KeyRecord* r = &keyRecord(store, k);
    bool replaced = false;
    for (auto& [n, v] : r->values) {
        // A matched name keeps its stored spelling; only the value is replaced.
        if (lower(n) == lower(name)) {
            v = value;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        r->values.emplace_back(name, value);
    return save(m_path, store, m_lastError);
}

bool Registry::getValue(const std::string& key, const std::string& name, std::string& out) const {
    StoreLock lock(m_path, false);
    Store store = load(m_path);
    // An empty key is not refused here; it is looked up like any other.
    const KeyRecord* r = findKey(store, normalizeKey(key));
    if (!r)
        return false;
    for (const auto& [n, v] : r->values) {
        if (lower(n) == lower(name)) {
            out = v;
            return true;
        }
    }
    return false;
}

bool Registry::keyExists(const std::string& key) const {
    const std::string k = normalizeKey(key);
    StoreLock lock(m_path, false);
    Store store = load(m_path);
    // For an empty key, isBelow accepts every non-empty name, so any stored key makes the answer
    // true.
    for (const KeyRecord& r : store)
        if (sameKey(r.name, k) || isBelow(r.name, k))
            return true;
    return false;
}

bool Registry::deleteKeyTree(const std::string& key) {
    const std::string k = normalizeKey(key);
    if (k.empty())
        return refuseEmptyKey();
    StoreLock lock(m_path, true);
    Store store = load(m_path);
    Store kept;
    // The key and every key below it are dropped; the file is rewritten even when nothing matched.
    for (KeyRecord& r : store)
        if (!sameKey(r.name, k) && !isBelow(r.name, k))
            kept.push_back(std::move(r));
    return save(m_path, kept, m_lastError);
}

bool Registry::deleteValue(const std::string& key, const std::string& name) {
    StoreLock lock(m_path, true);
    Store store = load(m_path);
    if (KeyRecord* r = findKey(store, normalizeKey(key))) {
        // Only the first match is erased, since load and setValue keep each name once. The store
        // is saved even when the key or value was absent.
        for (auto it = r->values.begin(); it != r->values.end(); ++it) {
            if (lower(it->first) == lower(name)) {
                r->values.erase(it);
                break;
            }
        }
    }
    return save(m_path, store, m_lastError);
}

std::vector<std::string> Registry::enumSubKeys(const std::string& key) const {
    const std::string k = normalizeKey(key);
    StoreLock lock(m_path, false);
    Store store = load(m_path);
    std::vector<std::string> out;
    for (const KeyRecord& r : store) {
        if (!isBelow(r.name, k))
            continue;
        // Only the next path component is taken: under A, the records A\B\C and a\b both give B,
        // listed once in the spelling met first.
        const std::size_t start = k.empty() ? 0 : k.size() + 1;
        const std::size_t end = r.name.find('\\', start);
        std::string part = r.name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool seen = false;
        for (const std::string& o : out)
            seen = seen || lower(o) == lower(part);
        if (!seen)
            out.push_back(part);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Registry::enumValues(const std::string& key) const {
    StoreLock lock(m_path, false);
    Store store = load(m_path);
    const KeyRecord* r = findKey(store, normalizeKey(key));
    // The pairs are returned as a copy in file order; a missing key gives an empty list.
    return r ? r->values : std::vector<std::pair<std::string, std::string>>{};
}

} // namespace platform
