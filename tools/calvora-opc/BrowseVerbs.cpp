// The verbs that browse: browse (the item ids of the address space), areas and sources (the
// alarm and event area space).
#include "Verb.h"

namespace opctool {

namespace {

// Without --flat, two browse requests are made, leaves then branches, and the output keeps that
// order. With --flat, a single request asks for every leaf below the branch.
int runBrowse(Session& s, const std::string& branch, bool flat, const std::string& filter) {
    std::vector<json> found;
    const std::vector<const char*> types =
        flat ? std::vector<const char*>{"flat"} : std::vector<const char*>{"leaves", "branches"};
    for (const char* type : types) {
        auto r = s.call({{"op", "browse"}, {"branch", branch}, {"type", type}, {"filter", filter}});
        if (!r)
            return kExitUnreachable;
        // An empty branch is the root, so a failure at the root carries no branch name in its
        // message.
        if (int rc = Session::check(*r, branch.empty() ? std::string() : "branch " + branch))
            return rc;
        for (const auto& e : arrayField(*r, "elements", json::value_t::object)) {
            // Each element's itemId is checked while the elements are collected, and nothing is
            // printed until both requests have succeeded. A bad reply or a failure in the second
            // request therefore leaves no partial list.
            requiredTextField(e, "itemId");
            found.push_back(e);
        }
    }
    for (const auto& e : found) {
        if (s.jsonOut())
            printJson(e);
        else
            std::cout << e["itemId"].get<std::string>() << "\n";
    }
    return kExitOk;
}

// The names of the areas (or sources) of an area, one per line. Sources are named as events
// --source takes them: with the area in front (BuildingB.Zone3), as the address space names them.
int runAreas(Session& s, const std::string& area, bool areas, const std::string& filter) {
    auto r = s.call(
        {{"op", "browseAreas"}, {"path", area}, {"type", areas ? "areas" : "sources"}, {"filter", filter}});
    if (!r)
        return kExitUnreachable;
    if (int rc = Session::check(*r, area.empty() ? std::string() : "area " + area))
        return rc;
    // Only sources of a named area get the prefix: area BuildingB with source Zone3 prints as
    // BuildingB.Zone3. Areas, and sources of the root, print as the server names them.
    const std::string prefix = areas || area.empty() ? std::string() : area + ".";
    for (const auto& n : arrayField(*r, "names", json::value_t::string)) {
        const std::string name = prefix + n.get<std::string>();
        if (s.jsonOut())
            printJson(name);
        else
            std::cout << name << "\n";
    }
    return kExitOk;
}

class BrowseVerb : public Verb {
public:
    const char* name() const override { return "browse"; }
    const char* summary() const override { return "The item ids of a branch of the address space"; }
    const char* output() const override {
        return "One item id per line: the branch's leaves, then its branches; with --flat every leaf\n"
               "below the branch.";
    }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("BRANCH", m_branch, "Branch to browse (default: the root)")->type_name("");
        cmd.add_flag("--flat", m_flat, "Every leaf below the branch instead of its own leaves and branches");
        cmd.add_option("--filter", m_filter,
                       "Wildcard pattern for the names: * ? # [list] (default: every name)")
            ->type_name("PATTERN");
    }
    int run(Session& s) override { return runBrowse(s, m_branch, m_flat, m_filter); }

private:
    std::string m_branch, m_filter;
    bool m_flat = false;
};

class AreaBrowseVerb : public Verb {
public:
    // One class serves both the areas verb and the sources verb; m_areas picks the request type,
    // the verb name and the help texts.
    explicit AreaBrowseVerb(bool areas) : m_areas(areas) {}
    const char* name() const override { return m_areas ? "areas" : "sources"; }
    const char* summary() const override {
        return m_areas ? "The alarm and event areas (device nodes) below an area"
                       : "The alarm and event sources (tags) of an area";
    }
    const char* output() const override {
        return m_areas ? "One area name per line."
                       : "One source name per line, as events --source takes it: with its area in front\n"
                         "(BuildingB.Zone3).";
    }
    const char* serverKind() const override { return "AE"; }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("AREA", m_area, "Area to browse (default: the root)")->type_name("");
        cmd.add_option("--filter", m_filter,
                       "Wildcard pattern for the names: * ? # [list] (default: every name)")
            ->type_name("PATTERN");
    }
    int run(Session& s) override { return runAreas(s, m_area, m_areas, m_filter); }

private:
    const bool m_areas;
    std::string m_area, m_filter;
};

} // namespace

std::unique_ptr<Verb> makeBrowseVerb() {
    return std::make_unique<BrowseVerb>();
}
std::unique_ptr<Verb> makeAreaBrowseVerb(bool areas) {
    return std::make_unique<AreaBrowseVerb>(areas);
}

} // namespace opctool
