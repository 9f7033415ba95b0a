// The verb props: the properties of an item with their values.
#include "Verb.h"

namespace opctool {

namespace {

int runProps(Session& s, const std::string& item) {
    auto r = s.call({{"op", "properties"}, {"itemId", item}, {"values", true}});
    if (!r)
        return kExitUnreachable;
    if (const HRESULT hr = resultOf(*r); FAILED(hr)) {
        std::cerr << "calvora-opc: " << item << ": " << resultText(hr);
        if (auto e = r->find("error"); e != r->end() && e->is_string())
            std::cerr << ": " << e->get<std::string>();
        std::cerr << "\n";
        return kExitFailed;
    }
    // A property that is not readable by design (OPC_E_BADRIGHTS: a command item's command lists
    // on a call item, say) shows that instead of a value and fails nothing; any other property
    // without a value shows its result, is named on standard error and ends the run with 1, after
    // every property was printed.
    int rc = kExitOk;
    for (const auto& p : arrayField(*r, "properties", json::value_t::object)) {
        const HRESULT phr = resultOf(p);
        const std::uint64_t id = requiredNumberField(p, "id");
        const std::string description = requiredTextField(p, "description");
        const std::string value = phr == OPC_E_BADRIGHTS ? "(not readable) " + resultText(phr)
                                  : phr != S_OK          ? resultText(phr)
                                                         : valueText(p.value("value", json()));
        if (s.jsonOut())
            printJson(p);
        else
            std::cout << id << "\t" << description << "\t" << value << "\n";
        if (phr != S_OK && phr != OPC_E_BADRIGHTS) {
            std::cout.flush();
            std::cerr << "calvora-opc: " << item << ": property " << id << " \"" << description
                      << "\" cannot be read: " << resultText(phr) << "\n";
            rc = kExitFailed;
        }
    }
    return rc;
}

class PropsVerb : public Verb {
public:
    const char* name() const override { return "props"; }
    const char* summary() const override { return "The properties of an item with their values"; }
    const char* output() const override {
        return "One line per property, fields separated by tabs: ID DESCRIPTION VALUE; dates as TIME. A\n"
               "property that is not readable by design shows \"(not readable) 0xC0040006 "
               "OPC_E_BADRIGHTS\";\n"
               "any other property without a value shows its result and ends the run with exit code 1.";
    }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("ITEM", m_item, "Item id")->required()->type_name("");
    }
    int run(Session& s) override { return runProps(s, m_item); }

private:
    std::string m_item;
};

} // namespace

std::unique_ptr<Verb> makePropsVerb() {
    return std::make_unique<PropsVerb>();
}

} // namespace opctool
