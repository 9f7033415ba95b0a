// The verb write: one value, typed from the command line or standard input, to an item.
#include "Verb.h"

#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace opctool {

namespace {

// Sends a write request carrying one item and turns the reply into an exit code: the call's own
// result first, then, only if that succeeded, the item's result.
int runWrite(Session& s, const std::string& item, const json& value) {
    auto r = s.call({{"op", "write"}, {"items", json::array({{{"itemId", item}, {"value", value}}})}});
    if (!r)
        return kExitUnreachable;
    HRESULT hr = resultOf(*r);
    // The item's own result, when the call as a whole did not fail.
    if (SUCCEEDED(hr)) {
        const json& results = arrayField(*r, "results");
        requireCount(results, "results", 1, "item");
        // Wraps the item's entry as an "hr" field so that resultOf reads it the same way it reads
        // the whole reply's result.
        hr = resultOf(json{{"hr", results[0]}});
    }
    if (s.jsonOut())
        printJson(json{{"itemId", item}, {"hr", hr}, {"name", kitipc::hresultName(hr)}});
    else
        std::cout << resultText(hr) << "\n";
    // An "error" text in the reply goes to standard error after the result line; it does not
    // change the exit code.
    if (auto e = r->find("error"); e != r->end() && e->is_string())
        std::cerr << "calvora-opc: " << e->get<std::string>() << "\n";
    // Any result other than S_OK, even another success code, gives kExitFailed.
    return hr == S_OK ? kExitOk : kExitFailed;
}

// The value of `write` as the protocol carries it; nullopt (with a message) for a number that
// does not fit its type.
std::optional<json> writeValue(const std::string& text, const std::string& type) {
    if (type == "bstr")
        return json{{"type", "VT_BSTR"}, {"value", text}};
    try {
        std::size_t used = 0;
        // Base 0 lets stoll take decimal, 0x hex or leading-0 octal: "0x10" gives 16 and "010"
        // gives 8.
        const long long n = std::stoll(text, &used, 0);
        // "12abc" parses as 12 with used 2, so it is refused here rather than cut short.
        if (used != text.size())
            throw std::invalid_argument("trailing characters");
        if (type == "i4") {
            if (n < INT32_MIN || n > INT32_MAX)
                throw std::out_of_range("i4");
            return json{{"type", "VT_I4"}, {"value", n}};
        }
        // For ui4, "-1" is refused and "4294967295" is accepted.
        if (n < 0 || n > static_cast<long long>(UINT32_MAX))
            throw std::out_of_range("ui4");
        return json{{"type", "VT_UI4"}, {"value", static_cast<std::uint64_t>(n)}};
    } catch (const std::exception&) {
        std::cerr << "calvora-opc: \"" << text << "\" is no " << type << " number\n";
        return std::nullopt;
    }
}

class WriteVerb : public Verb {
public:
    const char* name() const override { return "write"; }
    const char* summary() const override { return "Writes one value to an item (command XML to CMD)"; }
    const char* output() const override {
        return "One line: the result of the write, 0x00000000 S_OK or the code and its name\n"
               "(0xC0040004 OPC_E_BADTYPE).";
    }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("ITEM", m_item, "Item id")->required()->type_name("");
        cmd.add_option("VALUE", m_text, "Value, or - to read it from standard input")
            ->required()
            ->type_name("");
        cmd.add_option("--type", m_type, "Type of the value: bstr (text), i4 or ui4 (default: bstr)")
            ->type_name("TYPE")
            ->check(CLI::IsMember({"bstr", "i4", "ui4"}));
    }
    // Runs before connecting, so a bad value ends with the usage exit before any server is
    // reached.
    int checkOptions() override {
        if (m_text == "-") {
            // Standard input is read whole, trailing newline included: with i4, "42\n" is refused,
            // while a bstr value keeps the newline.
            m_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            if (!kitipc::isValidUtf8(m_text)) {
                std::cerr << "calvora-opc: the value on standard input is not UTF-8 text; convert it first "
                             "(for example with iconv)\n";
                return kExitUsage;
            }
        }
        auto v = writeValue(m_text, m_type);
        if (!v)
            return kExitUsage;
        m_value = std::move(*v);
        return kExitOk;
    }
    int run(Session& s) override { return runWrite(s, m_item, m_value); }

private:
    // m_type stays bstr when --type is not given.
    std::string m_item, m_text, m_type = "bstr";
    json m_value;
};

} // namespace

std::unique_ptr<Verb> makeWriteVerb() {
    return std::make_unique<WriteVerb>();
}

} // namespace opctool
