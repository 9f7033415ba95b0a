// P8/command_parse: command texts per second read the way the command tags read a written text (a
// parser leased for the text, the parse, the command object) and handed to a sink that records
// them, beside a bare Expat parse of the same texts. Both sides keep one parser and reset it
// between texts: the command parser's lease hands out the parser kept from the text before, whose
// parse resets it (XML_ParserReset, then salt, user data and handlers set again); the bare parse
// keeps its one parser the same way, made as the command parser makes its own (namespace-aware,
// read as UTF-8, salted from a per-process sequence, with the element, text, namespace,
// document-type and entity handlers), and its handlers do nothing. A baseline that made and freed a
// parser per text did more work than the subject and flattered the ratio. The texts are the
// documented examples: a full Start command and the short commands. The two run batch by batch in
// turn, each batch timed on its own.
#include <benchmark/benchmark.h>

#include "BenchExpat.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "srv/app/CommandTables.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CXmlParseCMD.h"
#include "srv/res/ResourceIds.h"

namespace {

constexpr int kRounds = 500; // passes over the texts per batch
constexpr int kBatches = 20;

const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = {
        "<command name=\"Start\" adresse=\"Call_0\">\n"
        "  <parameter Name=\"Routing\">Zone 1,Zone 2</parameter>\n"
        "  <parameter Name=\"Priority\">100</parameter>\n"
        "  <parameter Name=\"Partial\">1</parameter>\n"
        "  <parameter Name=\"StartChime\">Chime 1</parameter>\n"
        "  <parameter Name=\"EndChime\">Chime 2</parameter>\n"
        "  <parameter Name=\"LiveSpeech\">0</parameter>\n"
        "  <parameter Name=\"AudioInput\">Mic 1</parameter>\n"
        "  <parameter Name=\"Messages\">Evacuation</parameter>\n"
        "  <parameter Name=\"Repeat\">3</parameter>\n"
        "</command>",
        "<command name=\"Stop\" adresse=\"Call_0\"/>",
        "<command name=\"Reset call\" adresse=\"Call_0\"><parameter "
        "Name=\"ForceReset\">1</parameter></command>",
        "<command name=\"Add to\" adresse=\"Call_0\"><parameter Name=\"Routing\">Zone "
        "3</parameter></command>",
        "<command name=\"Acknowledge\" adresse=\"NC1.Fault\"/>",
        "<command name=\"Set routing\" adresse=\"NC1.BGM 1\"><parameter Name=\"Routing\">Zone 1,Zone "
        "2</parameter></command>",
        "<command name=\"Set volume\" adresse=\"NC1.BGM 1\"><parameter "
        "Name=\"Volume\">-12</parameter></command>",
        "<command name=\"Reset fault\" adresse=\"NC1.NC1\"><parameter "
        "Name=\"EventId\">4711</parameter></command>",
    };
    return t;
}

// What the dispatch receives: the address and the command object, which it lets go once it has
// been carried out, as the command tag's dispatch does. The sink keeps the code and a digest of
// the fields.
struct RecordingSink {
    std::vector<std::uint32_t> codes;
    std::uint64_t digest = 0;
    void dispatch(const CXmlParseCMD& parser) {
        SOCmnPointer<CCommandObject> command(parser.createCommandObject());
        codes.push_back(command->getCode());
        digest +=
            parser.getAddress().getLength() + command->getRouting().getLength() +
            static_cast<std::uint64_t>(command->getPriority() + command->getVolume() + command->getEventId());
    }
    void clear() { codes.clear(); }
};

template <class Body>
double timed(Body&& body) {
    const auto begin = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void commandParse(benchmark::State& state) {
    registerStringResources();
    SOCmnTrace* trace = SOCmnTrace::createInstance();
    trace->setFileEnable(false);
    for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
        trace->setLevelMask(level, 0);
    CommandTables tables;
    tables.load(nullptr);
    const std::vector<std::string>& all = texts();
    RecordingSink sink;
    sink.codes.reserve(all.size() * kRounds);
    long elements = 0;

    auto subjectBatch = [&] {
        for (int r = 0; r < kRounds; ++r) {
            for (const std::string& text : all) {
                CXmlParseCMD::Lease parser(tables);
                if (SUCCEEDED(parser->parseCommand(text, "bench")))
                    sink.dispatch(*parser);
            }
        }
    };
    // Made once and kept across batches, as the command parser is kept across leases; like the
    // command parser's first parse, the bare parser's first text needs no reset.
    XML_Parser bare = bench::makeReaderLikeParser("UTF-8", &elements);
    bool bareUsed = false;
    int bareFailures = 0;
    auto baselineBatch = [&] {
        for (int r = 0; r < kRounds; ++r) {
            for (const std::string& text : all) {
                if (std::exchange(bareUsed, true))
                    bench::resetReaderLikeParser(bare, "UTF-8", &elements);
                if (XML_Parse(bare, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
                    ++bareFailures;
            }
        }
    };

    double subjectSeconds = 0;
    double baselineSeconds = 0;
    for (auto _ : state) {
        const double s = timed(subjectBatch);
        const double b = timed(baselineBatch);
        if (sink.codes.size() != all.size() * kRounds) {
            state.SkipWithError("a command text was not read");
            break;
        }
        if (bareFailures != 0) {
            state.SkipWithError("the bare parser refused a command text");
            break;
        }
        sink.clear();
        subjectSeconds += s;
        baselineSeconds += b;
        state.SetIterationTime(s + b);
    }
    CXmlParseCMD::releaseKept();
    XML_ParserFree(bare);
    benchmark::DoNotOptimize(elements);
    benchmark::DoNotOptimize(sink.digest);
    const double n = static_cast<double>(state.iterations()) * kRounds * static_cast<double>(all.size());
    if (subjectSeconds == 0 || baselineSeconds == 0)
        return;
    const double value = n / subjectSeconds;
    const double baseline = n / baselineSeconds;
    state.counters["value"] = value;
    state.counters["baseline"] = baseline;
    state.counters["ratio"] = value / baseline;
    state.SetLabel("commands/s");
}

BENCHMARK(commandParse)
    ->Name("P8/command_parse")
    ->Iterations(kBatches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
