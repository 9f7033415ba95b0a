// calvora-opc: a command-line OPC client of the Calvora Proxy (and of any server on the kit's
// session socket): the command line, its help and the run of one verb (see Tool.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tool.h"
#include "Verb.h"
#include "kit/ipc/IpcCodec.h"

using namespace opctool;

namespace {

// The table of verbs, in the order the usage text lists them.
std::vector<std::unique_ptr<Verb>> makeVerbs() {
    std::vector<std::unique_ptr<Verb>> v;
    v.push_back(makeStatusVerb());
    v.push_back(makeBrowseVerb());
    v.push_back(makeReadVerb());
    v.push_back(makeWriteVerb());
    v.push_back(makePropsVerb());
    v.push_back(makeWatchVerb());
    v.push_back(makeEventsVerb());
    v.push_back(makeAreaBrowseVerb(true));
    v.push_back(makeAreaBrowseVerb(false));
    return v;
}

// ---- the command line ----------------------------------------------------------------------------

constexpr const char* kDaProgId = "Keltra.CalvoraProxy30.DA";
constexpr const char* kAeProgId = "Keltra.CalvoraProxy30.AE";

// The options every verb takes; they may stand before or after the verb. `progId` is the
// default ProgID of the verb (or of the verbs in general, for the top-level help).
void addCommonOptions(CLI::App& cmd, Options& o, const std::string& progId) {
    cmd.add_option("--socket", o.socket,
                   "Path of the server's session socket (default: found through --progid)")
        ->type_name("PATH");
    cmd.add_option("--progid", o.progId, "ProgID of the server to reach or start (default: " + progId + ")")
        ->type_name("PROGID");
    cmd.add_flag("--json", o.json, "One JSON object per line instead of text (fields: docs/protocol.md)");
}

constexpr const char* kExitCodes =
    "Exit codes: 0 success, 1 the server answered with a failure (any result other than S_OK, printed\n"
    "as its code and name; an item that read or watch could not serve is named, the others are\n"
    "served), 2 usage error, 3 no server could be reached or started, the connection ended, or a\n"
    "reply did not come within the reply wait, 4 the server sent its shutdown request, 5 the server\n"
    "sent a reply or line the tool could not read: a field missing or of another type, entries\n"
    "missing, a line that is no JSON object or not UTF-8, longer than 32 MiB, or whose id answers\n"
    "no request (the message names the reply and what it lacks), 130 stopped by Ctrl-C (128 + n for\n"
    "signal n: 143 for SIGTERM). watch and events run until --count (items or events, not lines of\n"
    "the server) or --timeout is reached (0: no limit), or until stopped (Ctrl-C).\n\n"
    "Reply wait: each reply may take 60 s (a server that is starting answers once it has started);\n"
    "the environment variable CALVORA_OPC_REPLY_MS sets another wait, 1 to 86400000 ms.";

// The reply wait from CALVORA_OPC_REPLY_MS; nullopt (with a message) for a value that is no
// number of milliseconds in range.
std::optional<std::chrono::milliseconds> replyWait() {
    const char* text = std::getenv("CALVORA_OPC_REPLY_MS");
    if (!text)
        return kDefaultReplyWait;
    const std::string_view t(text);
    std::uint64_t ms = 0;
    bool ok = !t.empty() && t.size() <= 9;
    for (char c : t) {
        ok = ok && c >= '0' && c <= '9';
        ms = ms * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || ms < 1 || ms > kMaxReplyWaitMs) {
        std::cerr << "calvora-opc: CALVORA_OPC_REPLY_MS is \"" << t
                  << "\": it takes a wait for each reply of 1 to 86400000 ms\n";
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

constexpr const char* kTimeFormat =
    "TIME is ISO 8601 in local time with its offset from UTC (2026-03-01T14:05:09.250+01:00), or -\n"
    "when there is none.";

// Indents every line of text by `by` blanks.
std::string indented(const std::string& text, const char* by) {
    std::string out = by;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += by;
    }
    return out;
}

std::string verbList(const std::vector<std::unique_ptr<Verb>>& verbs) {
    std::string out;
    for (const auto& v : verbs)
        out += (out.empty() ? "" : ", ") + std::string(v->name());
    return out;
}

// Edit distance with adjacent transpositions ("stauts" is one step from "status").
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The verb closest to a mistyped word, when one is close enough to be meant.
const Verb* closestVerb(const std::string& word, const std::vector<std::unique_ptr<Verb>>& verbs) {
    std::string lower;
    for (char c : word)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Verb* best = nullptr;
    std::size_t bestDistance = 3; // at most two edits
    for (const auto& v : verbs) {
        const std::string name = v->name();
        const std::size_t d = editDistance(lower, name);
        if (d < bestDistance && d < name.size() / 2 + 1) {
            best = v.get();
            bestDistance = d;
        }
    }
    return best;
}

// The first word that is not an option (nor an option's value) before any verb: the verb the
// user meant. Empty when there is none, or when help was asked for first.
std::string verbWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help" || a == "--version" || a == "--")
            return {};
        if (a == "--socket" || a == "--progid") {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] == '-')
            continue;
        return a;
    }
    return {};
}

void usageHint(const std::string& verb) {
    std::cerr << "calvora-opc: 'calvora-opc " << (verb.empty() ? "" : verb + " ") << "--help' describes the "
              << (verb.empty() ? "commands" : "arguments and options") << "\n";
}

} // namespace

namespace opctool {

int runTool(int argc, char** argv, LineSource lines) {
    // Texts travel as UTF-8: bytes of another encoding would reach the server as other text (a
    // Latin-1 "S\xfcd" as "S\uFFFDd"), so they are refused here rather than replaced.
    for (int i = 1; i < argc; ++i) {
        if (!kitipc::isValidUtf8(argv[i])) {
            std::cerr << "calvora-opc: argument " << i
                      << " is not UTF-8 text; convert it first (for example with iconv)\n";
            return kExitUsage;
        }
    }
    const auto verbs = makeVerbs();
    CLI::App app{"calvora-opc: command-line OPC client of the Calvora Proxy", "calvora-opc"};
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->label("SUBCOMMAND", "COMMAND");
    formatter->column_width(24);
    app.formatter(formatter);
    // The common options may also follow the verb.
    app.fallthrough();
    Options o;
    addCommonOptions(app, o, std::string(kDaProgId) + ", " + kAeProgId + " for events");
    app.require_subcommand(1);
    app.set_version_flag("--version", "calvora-opc " CALVORA_VERSION);

    std::string columns =
        "Output of each command, one line per result (with --json: one JSON object per line):\n";
    for (const auto& v : verbs)
        columns += "  " + std::string(v->name()) + "\n" + indented(v->output(), "    ") + "\n";
    app.footer(columns + indented(kTimeFormat, "  ") + "\n\n" +
               "'calvora-opc COMMAND --help' lists the arguments and options of a command.\n\n" + kExitCodes);

    std::vector<CLI::App*> commands;
    for (const auto& v : verbs) {
        CLI::App* cmd = app.add_subcommand(v->name(), v->summary());
        v->addOptions(*cmd);
        cmd->group("Commands");
        addCommonOptions(*cmd, o, std::string_view(v->serverKind()) == "AE" ? kAeProgId : kDaProgId);
        const bool timed = std::string_view(v->output()).find("TIME") != std::string_view::npos;
        cmd->footer(std::string("Output (with --json: one JSON object per line):\n") +
                    indented(v->output(), "  ") + "\n" +
                    (timed ? indented(kTimeFormat, "  ") + "\n" : std::string()) + "\n" + kExitCodes);
        commands.push_back(cmd);
    }

    // A word that names no verb is told as such, with the verbs there are, before the parser
    // would report only that one is missing.
    const std::string word = verbWord(argc, argv);
    if (!word.empty()) {
        bool known = false;
        for (const auto& v : verbs)
            known = known || word == v->name();
        if (!known) {
            std::cerr << "calvora-opc: unknown command '" << word << "'";
            if (const Verb* near = closestVerb(word, verbs))
                std::cerr << "; did you mean '" << near->name() << "'?";
            std::cerr << "\ncalvora-opc: the commands are " << verbList(verbs) << "\n";
            usageHint("");
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (word.empty() && dynamic_cast<const CLI::RequiredError*>(&e) && app.get_subcommands().empty()) {
            std::cerr << "calvora-opc: no command given; the commands are " << verbList(verbs) << "\n";
        } else {
            std::cerr << "calvora-opc: " << (word.empty() ? "" : word + ": ") << e.what() << "\n";
        }
        usageHint(word);
        return kExitUsage;
    }
    if (!o.socket.empty() && !o.progId.empty()) {
        std::cerr << "calvora-opc: give --socket or --progid, not both\n";
        return kExitUsage;
    }
    Verb* verb = nullptr;
    for (std::size_t i = 0; i < verbs.size(); ++i) {
        if (commands[i]->parsed())
            verb = verbs[i].get();
    }
    if (!verb)
        return kExitUsage; // the parser requires one
    if (int rc = verb->checkOptions())
        return rc;
    if (auto wait = replyWait())
        o.replyWait = *wait;
    else
        return kExitUsage;

    const bool ae = std::string_view(verb->serverKind()) == "AE";
    Session s(o, std::move(lines));
    const auto unreadable = [&s](const std::exception& e) {
        std::cout.flush();
        std::cerr << "calvora-opc: cannot read the server's " << s.reading() << ": " << e.what() << "\n";
        return kExitBadReply;
    };
    try {
        if (int rc = s.open(ae ? kAeProgId : kDaProgId, verb->serverKind()))
            return rc;
        return verb->run(s);
    } catch (const BadReply& e) {
        return unreadable(e);
    } catch (const nlohmann::json::exception& e) {
        // A field the checks above overlook still ends the run as a reply it cannot read.
        return unreadable(e);
    }
}

} // namespace opctool
