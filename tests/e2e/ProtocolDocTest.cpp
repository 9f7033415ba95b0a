// Every example of docs/protocol.md, sent in document order to the server with the example
// configuration: each reply must carry the documented fields with values of the same JSON types
// and the documented result.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/Subprocess.h"

using nlohmann::json;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct Example {
    std::string kind; // request, reply, event
    std::string text;
};

std::vector<Example> examples() {
    std::ifstream in(std::string(CALVORA_SOURCE_DIR) + "/docs/protocol.md");
    std::vector<Example> out;
    std::string line, kind, body;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (!inBlock && line.rfind("```", 0) == 0 && line.size() > 3) {
            kind = line.substr(3);
            body.clear();
            inBlock = true;
        } else if (inBlock && line == "```") {
            out.push_back({kind, body});
            inBlock = false;
        } else if (inBlock) {
            body += line;
        }
    }
    return out;
}

// The shape of the documented value must be found in the actual one: same keys (at least),
// same JSON types; arrays are compared by their first element.
void expectShape(const json& doc, const json& got, const std::string& path) {
    auto kind = [](const json& j) {
        if (j.is_number())
            return std::string("number");
        return std::string(j.type_name());
    };
    ASSERT_EQ(kind(doc), kind(got)) << path << ": documented " << doc.dump() << ", got " << got.dump();
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            ASSERT_TRUE(got.contains(it.key())) << path << ": missing '" << it.key() << "' in " << got.dump();
            expectShape(it.value(), got[it.key()], path + "." + it.key());
        }
    } else if (doc.is_array() && !doc.empty()) {
        ASSERT_FALSE(got.empty()) << path << ": empty array, documented " << doc.dump();
        expectShape(doc[0], got[0], path + "[0]");
    }
}

class RawSession {
public:
    explicit RawSession(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawSession() { ::close(m_fd); }
    bool ok() const { return m_ok; }
    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::send(m_fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
    }
    // The next line that is not an unsolicited one.
    json reply() {
        for (;;) {
            std::string line = readLine();
            if (line.empty())
                return json();
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("event"))
                continue;
            return j;
        }
    }

private:
    std::string readLine() {
        for (;;) {
            auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return l;
            }
            char c[4096];
            ssize_t n = ::recv(m_fd, c, sizeof c, 0);
            if (n <= 0)
                return {};
            m_buf.append(c, static_cast<std::size_t>(n));
        }
    }
    int m_fd;
    bool m_ok;
    std::string m_buf;
};

} // namespace

TEST(ProtocolDoc, EveryExampleMatchesTheServer) {
    auto ex = examples();
    ASSERT_GT(ex.size(), 20u);
    TempDir dir;
    std::string exe = dir.file("calvora-proxy");
    fs::copy_file(binPath("calvora-proxy"), exe);
    fs::copy_file(std::string(CALVORA_SOURCE_DIR) + "/examples/config.xml", dir.file("config.xml"));
    Subprocess::Options o;
    o.args = {exe};
    Subprocess server(o);
    ASSERT_TRUE(server.waitForLine("calvora-proxy: serving")) << server.output();
    RawSession s(exe + ".sock");
    ASSERT_TRUE(s.ok());
    int checked = 0;
    for (std::size_t i = 0; i + 1 < ex.size(); ++i) {
        if (ex[i].kind != "request" || ex[i + 1].kind != "reply")
            continue;
        SCOPED_TRACE(ex[i].text);
        json doc = json::parse(ex[i + 1].text);
        s.send(ex[i].text);
        json got = s.reply();
        ASSERT_TRUE(got.is_object()) << "no reply";
        EXPECT_EQ(got["hr"], doc["hr"]) << got.dump();
        EXPECT_EQ(got["id"], doc["id"]);
        expectShape(doc, got, "reply");
        ++checked;
    }
    EXPECT_GT(checked, 20);
    // The unsolicited examples must at least be well-formed objects with their event name.
    for (const auto& e : ex)
        if (e.kind == "event") {
            json j = json::parse(e.text, nullptr, false);
            EXPECT_TRUE(j.is_object() && j.contains("event")) << e.text;
        }
}
