// The verbs of calvora-opc: the interface each verb implements and the makers of the verbs,
// one per verb (the table of verbs is main's).
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

#include "Session.h"

namespace opctool {

// A verb is one class: its name, what it does, the columns it prints, its own arguments and
// options, a check of their values and its run. A new verb is a file
// with its class, a maker below and a line in makeVerbs() (main.cpp).
class Verb {
public:
    virtual ~Verb() = default;
    // The word on the command line.
    virtual const char* name() const = 0;
    // One line for the list of verbs.
    virtual const char* summary() const = 0;
    // What one text output line holds (without --json); lines of at most 100 characters.
    virtual const char* output() const = 0;
    // The kind of server object the verb works on: "DA" or "AE".
    virtual const char* serverKind() const { return "DA"; }
    virtual void addOptions(CLI::App& cmd) = 0;
    // After parsing, before connecting: kExitOk, or kExitUsage with the message printed.
    virtual int checkOptions() { return kExitOk; }
    virtual int run(Session& s) = 0;
};

std::unique_ptr<Verb> makeStatusVerb();
std::unique_ptr<Verb> makeBrowseVerb();
// `areas` (true) or `sources` (false).
std::unique_ptr<Verb> makeAreaBrowseVerb(bool areas);
std::unique_ptr<Verb> makeReadVerb();
std::unique_ptr<Verb> makeWatchVerb();
std::unique_ptr<Verb> makeWriteVerb();
std::unique_ptr<Verb> makePropsVerb();
std::unique_ptr<Verb> makeEventsVerb();

} // namespace opctool
