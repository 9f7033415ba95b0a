// Every example of docs/protocol.md, sent in document order to the server with the example
// configuration: each reply must carry the documented fields with values of the same JSON types
// and the documented result, and each documented data change and event line must arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e/E2eSupport.h"

using nlohmann::json;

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

// The first unsolicited line, in the order they came, that is of the documented event, has every
// documented field and was not taken before; null when none comes in time.
json nextEvent(e2e::LineSession& s, const json& doc, std::set<std::size_t>& matched) {
    const auto deadline = std::chrono::steady_clock::now() + e2e::kGenerous;
    for (;;) {
        for (std::size_t i = 0; i < s.events.size(); ++i) {
            const json& e = s.events[i];
            bool fits = !matched.count(i) && e.value("event", "") == doc["event"];
            for (auto it = doc.begin(); fits && it != doc.end(); ++it)
                fits = e.contains(it.key());
            if (fits) {
                matched.insert(i);
                return e;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return json();
        auto l = s.line(left);
        if (!l)
            return json();
        json j = json::parse(*l, nullptr, false);
        if (j.is_object() && j.contains("event"))
            s.events.push_back(std::move(j));
    }
}

} // namespace

TEST(ProtocolDoc, EveryExampleMatchesTheServer) {
    auto ex = examples();
    ASSERT_GT(ex.size(), 20u);
    e2e::StagedServer staged;
    auto server = staged.start();
    e2e::LineSession s(staged.socket());
    ASSERT_TRUE(s.ok());
    int checked = 0, eventsSeen = 0, eventsDocumented = 0;
    std::set<std::size_t> matched; // the lines of s.events already taken for an example
    for (std::size_t i = 0; i < ex.size(); ++i) {
        SCOPED_TRACE(ex[i].text);
        if (ex[i].kind == "event") {
            json doc = json::parse(ex[i].text, nullptr, false);
            ASSERT_TRUE(doc.is_object() && doc.contains("event"));
            // The shutdown request comes only when the server ends; the kit's transport tests
            // check it against this document.
            if (doc["event"] == "shutdown")
                continue;
            ++eventsDocumented;
            // An event documented after a request comes once that request has been answered: the
            // first line of that event not matched before that has every documented field (a
            // refresh's aeEvents line, say, rather than an earlier live one).
            json got = nextEvent(s, doc, matched);
            ASSERT_TRUE(got.is_object()) << "no " << doc["event"] << " line";
            expectShape(doc, got, "event");
            ++eventsSeen;
            continue;
        }
        if (ex[i].kind != "request" || i + 1 >= ex.size() || ex[i + 1].kind != "reply")
            continue;
        json doc = json::parse(ex[i + 1].text);
        ASSERT_TRUE(s.sendRaw(ex[i].text + "\n"));
        json got = s.reply();
        ASSERT_TRUE(got.is_object()) << "no reply";
        EXPECT_EQ(got["hr"], doc["hr"]) << got.dump();
        EXPECT_EQ(got["id"], doc["id"]);
        expectShape(doc, got, "reply");
        ++checked;
    }
    EXPECT_GT(checked, 20);
    EXPECT_GE(eventsDocumented, 4);
    EXPECT_EQ(eventsSeen, eventsDocumented);
}
