// The server's tag classes: item properties by datapoint type, the data tag's first value and
// property answers, the command tag, alias tags as the request class serves them, property item
// ids, and initAE on every kind of server tag.
#include <atomic>
#include <thread>

#include "OpcFixture.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSNode.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CAliasTag.h"
#include "srv/opc/CCMDTag.h"
#include "srv/opc/CProperty.h"
#include "srv/opc/CTag.h"

using namespace opctest;

namespace {

// Keeps the tag's own order, so comparing with an expected vector checks the order too; every
// property must also have its name as its description.
std::vector<std::pair<std::uint32_t, std::string>> propertiesOf(const SODaSItemTag& tag) {
    std::vector<std::pair<std::uint32_t, std::string>> r;
    for (const auto& p : tag.getPropertyObjects()) {
        EXPECT_EQ(p->getDescription(), p->getName());
        r.emplace_back(p->getPropertyId(), p->getName().str());
    }
    return r;
}

// Setting the type by its name is what gives the tag its numeric datapoint type, as the first test
// checks.
SOCmnPointer<CTag> makeTag(const char* name, const char* type) {
    SOCmnPointer<CTag> t(new CTag());
    t->setName(name);
    t->setDatapointType(type);
    return t;
}

// A leaf added straight to this root is addressed by its bare name, as A1 and CallX are below.
SOCmnPointer<SODaSNameSpaceRoot> root() {
    return SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot();
}

} // namespace

TEST_F(OpcFixture, AliasTagPropertiesFollowTheDatapointType) {
    ASSERT_EQ(opc->init(), 1);
    using P = std::vector<std::pair<std::uint32_t, std::string>>;
    const std::uint32_t cmd = nid::Cmd;
    struct Case {
        const char* type;
        std::uint16_t dpt;
        P properties;
    };
    // Each case gives the expected numeric type and the property list in order: the power
    // amplifier keeps AckTimestamp 10023 before AddTimestamp 10022, so the order is not by id, and
    // Result and Error get no property at all, not even CMD.
    const Case cases[] = {
        {"Call",
         5001,
         {{cmd, "CMD"},
          {10000, "Routing"},
          {10001, "Priority"},
          {10002, "Partial"},
          {10003, "StartChime"},
          {10004, "EndChime"},
          {10005, "LiveSpeech"},
          {10006, "AudioInput"},
          {10008, "Messages"},
          {10009, "Repeat"}}},
        {"Zone group",
         5003,
         {{cmd, "CMD"}, {10010, "Call ID"}, {10011, "Call item ID"}, {10012, "BGM channel"}}},
        {"Fault", 5005, {{cmd, "CMD"}, {10000, "Routing"}}},
        {"BGM channel", 5007, {{cmd, "CMD"}, {10000, "Routing"}}},
        {"Calvora", 5010, {{cmd, "CMD"}}},
        {"Power amplifier",
         5012,
         {{cmd, "CMD"},
          {10020, "EventId"},
          {10021, "EventState"},
          {10023, "AckTimestamp"},
          {10022, "AddTimestamp"},
          {10025, "ResetTimestamp"},
          {10024, "ResolveTimestamp"}}},
        {"Result", 5008, {}},
        {"Error", 5018, {}},
        {"zone", 0, {}}, // names compare exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SOCmnPointer<CTag> t = makeTag("T", c.type);
        EXPECT_EQ(t->getDatapointType(), c.dpt);
        // initProperties builds the property objects from the datapoint type that makeTag set.
        t->initProperties();
        EXPECT_EQ(propertiesOf(*t), c.properties);
    }
    SOCmnPointer<CTag> call = makeTag("T", "Call");
    call->initProperties();
    // The CMD property is write-only with a BSTR native type.
    SOCmnPointer<SODaSProperty> cmdProperty = call->getProperty(cmd);
    EXPECT_EQ(cmdProperty->getAccessRights(), SODaSItemTag::kAccessWrite);
    EXPECT_EQ(cmdProperty->getNativeDatatype(), VT_BSTR);

    // A renamed property reaches tags built afterwards.
    namedId(nid::Routing).setName("Route");
    SOCmnPointer<CTag> fault = makeTag("F", "Fault");
    fault->initProperties();
    // The shared name is restored before the check, so later tags see Routing again; the fault tag
    // still shows Route, so a tag keeps the name its property had when initProperties ran.
    namedId(nid::Routing).setName("Routing");
    EXPECT_EQ(propertiesOf(*fault), (P{{cmd, "CMD"}, {10000, "Route"}}));

    SOCmnString text("x");
    // A value with no text gives 0 and empties the text rather than leaving it as it was.
    EXPECT_EQ(call->findValueText(0xFFFFFFFF, text), 0);
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(OpcFixture, DataTagStartsWithTheResultValueAndRefusesItsPropertyRequests) {
    // With this configuration the zone tag starts at VT_UI4 5 with good quality, while the Result
    // tag starts empty.
    startServer(configWith(stateCells("5") + R"(<addressspace nrcallitems="0"/>)"));
    SOCmnPointer<SODaSNode> node(new SODaSNode());
    node->setName("D1");
    root()->addBranch(node.get());
    SOCmnPointer<CTag> zone = makeTag("Zone1", "Zone");
    SOCmnPointer<CTag> result = makeTag("Res", "Result");
    SOCmnPointer<CTag> late(new CTag());
    late->setName("Late");
    for (CTag* t : {zone.get(), result.get(), late.get()})
        node->addLeaf(t);
    // The type is set only after addLeaf, and this tag's cache stays empty below.
    late->setDatapointType("Fault");
    zone->initProperties();
    EXPECT_EQ(zone->getCache()->getValue(), platform::Variant::fromUI4(5));
    EXPECT_EQ(zone->getCache()->getQuality(), OPC_QUALITY_GOOD);
    EXPECT_TRUE(result->getCache()->getValue().isEmpty());
    EXPECT_TRUE(late->getCache()->getValue().isEmpty());
    // A data tag is queued with the flag mode, read-only, and marked as the data-tag kind in its
    // user data.
    EXPECT_EQ(zone->getIOMode(), SODaSItemTag::kIOModeQueue | SODaSItemTag::kIOModeFlag);
    EXPECT_EQ(zone->getAccessRights(), SODaSItemTag::kAccessRead);
    EXPECT_EQ(zone->getUserData(), CAliasTag::kKindDataTag);

    KitDaClient& c = daClient();
    std::vector<KitItemProperty> props;
    // Asks for the values of the datapoint type and the three resource properties; the first
    // answer is the zone's own datapoint type, 5002.
    c.getItemProperties("D1.Zone1", {5001, 10010, 10011, 10012}, true, props);
    ASSERT_EQ(props.size(), 4u);
    EXPECT_EQ(props[0].value, platform::Variant::fromUI4(5002));
    // The resource properties have no value of their own: their requests reach the tag.
    EXPECT_EQ(props[2].id, 10011u);
    EXPECT_EQ(props[2].result, OPC_E_BADRIGHTS);
    EXPECT_EQ(props[2].itemId, "D1.Zone1#Call item ID");
    // A read-only data tag's write never reaches the tag.
    std::vector<HRESULT> results;
    c.write({{"D1.Zone1", platform::Variant::fromBstr("<x/>"), {}}}, results);
    EXPECT_EQ(results, std::vector<HRESULT>{OPC_E_BADRIGHTS});
}

TEST_F(OpcFixture, CommandTagShape) {
    ASSERT_EQ(opc->init(), 1);
    SOCmnPointer<CCMDTag> cmd(new CCMDTag());
    // A command tag is the command kind, queued without the flag mode, readable and writable,
    // text-typed, and has no datapoint type.
    EXPECT_EQ(cmd->getUserData(), CAliasTag::kKindCommandTag);
    EXPECT_EQ(cmd->getIOMode(), SODaSItemTag::kIOModeQueue);
    EXPECT_EQ(cmd->getAccessRights(), SODaSItemTag::kAccessReadWrite);
    EXPECT_EQ(cmd->getNativeDatatype(), VT_BSTR);
    EXPECT_EQ(cmd->getDatapointType(), 0);
    // The AE client is connected before the AE entry's servers are listed, so the first loop has
    // servers to check.
    aeClient();
    // Hidden from every AE server yet browsable from every DA server.
    for (const auto& s : SOAsSEntry::getInstance()->getAEEntry()->getServers())
        EXPECT_FALSE(cmd->isBrowsable(s.get())) << "hidden from AE area browsing";
    for (const auto& s : SOAsSEntry::getInstance()->getDAEntry()->getServers())
        EXPECT_TRUE(cmd->isBrowsable(s.get()));
}

TEST_F(OpcFixture, AliasTagsAnswerFromTheCacheWithConfigurationErrorQuality) {
    startServer(configWith(stateCells() + R"(<addressspace nrcallitems="0"/>)"));
    SOCmnPointer<CAliasTag> alias(new CAliasTag());
    alias->setName("A1");
    alias->getCache()->set(platform::Variant::fromI4(3), OPC_QUALITY_GOOD);
    root()->addLeaf(alias.get());
    KitDaClient& c = daClient();
    // From the cache and from the device alike, the alias answers S_OK with the value set in its
    // cache, but with configuration-error quality.
    for (KitDataSource source : {KitDataSource::Cache, KitDataSource::Device}) {
        KitItemValue v = read(c, "A1", source);
        EXPECT_EQ(v.result, S_OK);
        EXPECT_EQ(v.quality, OPC_QUALITY_CONFIG_ERROR);
        EXPECT_EQ(v.value, platform::Variant::fromI4(3));
    }
}

TEST_F(OpcFixture, PropertyItemIdsUseTheNameOutsideTheReservedRanges) {
    ASSERT_EQ(opc->init(), 1);
    SOCmnPointer<SODaSNode> node(new SODaSNode());
    node->setName("D1");
    root()->addBranch(node.get());
    SOCmnPointer<CTag> zone = makeTag("Zone1", "Zone");
    node->addLeaf(zone.get());
    // Only 2599 and 5001 get an item id of the form node.tag#name; 99, 2501 and 2550 get an empty
    // one.
    for (auto [id, name, itemId] : {std::tuple<std::uint32_t, const char*, const char*>{2550, "Reserved", ""},
                                    {99, "Standard", ""},
                                    {2501, "Low", ""},
                                    {2599, "High", "D1.Zone1#High"},
                                    {5001, "Datapoint Type", "D1.Zone1#Datapoint Type"}}) {
        SOCmnPointer<SODaSProperty> p = zone->addProperty(id, name);
        // For each of these ids addProperty on a CTag makes a CProperty.
        ASSERT_TRUE(dynamic_cast<CProperty*>(p.get())) << id;
        EXPECT_EQ(p->getItemID(), itemId) << id;
    }
    // A property built without a tag has no item id.
    SOCmnPointer<CProperty> orphan(new CProperty(5001, "x"));
    EXPECT_TRUE(orphan->getItemID().isEmpty());
}

TEST_F(OpcFixture, InitAEIsSafeOnEveryServerTagKind) {
    startServer(configWith(stateCells() + R"(<addressspace nrcallitems="0"/>)"));
    // The subscription comes before any initAE, so every event sent below is caught.
    auto events = subscribe(aeClient());
    SOCmnPointer<CCMDTag> cmd(new CCMDTag());
    SOCmnPointer<CAliasTag> alias(new CAliasTag());
    SOCmnPointer<CTag> system = makeTag("S", "Calvora");
    // The command tag, a plain alias tag and the system tag each go through both modes, and a null
    // tag once; none of these may send an event, which the final wait checks.
    for (CAliasTag* t :
         {static_cast<CAliasTag*>(cmd.get()), alias.get(), static_cast<CAliasTag*>(system.get())})
        for (auto mode : {CTag::InitAEMode::Startup, CTag::InitAEMode::Activation})
            CTag::initAE(t, "Init", mode);
    CTag::initAE(nullptr, "Init", CTag::InitAEMode::Startup);
    // None of them has an AE category; a tag that has one does send, a plain alias tag as well.
    SOCmnPointer<CTag> zone = makeTag("Z", "Zone");
    root()->addLeaf(zone.get());
    // The zone tag, already in the namespace, gives the first event.
    CTag::initAE(zone.get(), "Init", CTag::InitAEMode::Startup);
    SOCmnPointer<CAliasTag> typedAlias(new CAliasTag());
    typedAlias->setName("TA");
    typedAlias->setDatapointType("Fault");
    typedAlias->getCache()->set(platform::Variant::fromUI4(2), OPC_QUALITY_GOOD);
    root()->addLeaf(typedAlias.get());
    CTag::initAE(typedAlias.get(), "OnSetActive", CTag::InitAEMode::Activation);
    // Exactly two events are expected: the zone's first, then the typed alias's.
    ASSERT_TRUE(events->waitFor(2));
    const KitAeEvent e = events->items().at(0);
    EXPECT_EQ(e.source, "Z");
    EXPECT_EQ(e.category, 2u);
    EXPECT_EQ(e.message, "Init");
    EXPECT_EQ(e.attributes.at(0).second, platform::Variant::fromUI4(0)); // "Resource Event" CV is VT_UI4
    const KitAeEvent a = events->items().at(1);
    EXPECT_EQ(a.source, "TA");
    EXPECT_EQ(a.category, 3u);
    // The typed alias's attribute is its cache value, set as VT_UI4 2 and delivered as VT_I4 2.
    EXPECT_EQ(a.attributes.at(0).second, platform::Variant::fromI4(2));
    // No third event arrives within the short wait, so the earlier initAE calls sent nothing.
    EXPECT_FALSE(events->waitFor(3, 100));
}

TEST_F(OpcFixture, TheCallPropertiesOfTwoSharesWrittenAtOnceNeverMix) {
    ASSERT_EQ(opc->init(), 1);
    SOCmnPointer<CTag> call = makeTag("Call_0", "Call");
    call->initProperties();
    // The shares differ only in routing and audio input, so only those two can show a mix, and
    // Repeat and Partial end the same whichever write came last.
    const CTag::CallProperties shares[] = {{"Zone1", 100, -1, "Chime 1", "Chime 2", 0, "CST1Mic", "Evac", 2},
                                           {"Zone3", 100, -1, "Chime 1", "Chime 2", 0, "Mic", "Evac", 2}};
    // Finds a property by the current name of its named id and returns its cached value, or an
    // empty variant when no property has that name.
    const auto value = [&](std::uint32_t id) {
        const SOCmnString name = namedId(id).getName();
        for (const auto& p : call->getPropertyObjects())
            if (p->getName() == name)
                return p->getCache()->getValue();
        return platform::Variant();
    };
    // Both devices' starts return at the same moment, round after round; after each round the
    // routing and the audio input are of one share.
    constexpr int kRounds = 2000;
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (const CTag::CallProperties& share : shares)
        writers.emplace_back([&, share] {
            for (int r = 1; r <= kRounds; ++r) {
                while (round.load() < r)
                    std::this_thread::yield();
                call->setCallProperties(share);
                done.fetch_add(1);
            }
        });
    int mixed = 0;
    for (int r = 1; r <= kRounds; ++r) {
        // Opening round r lets both waiting writers write at nearly the same moment.
        round.store(r);
        // Two writes are counted per round, so the check reads the properties with no write in
        // flight.
        while (done.load() < 2 * r)
            std::this_thread::yield();
        const std::string routing = value(nid::Routing).bstr();
        const std::string input = value(nid::AudioInput).bstr();
        // A mix pairs the routing of one share with the audio input of the other: Zone1 belongs
        // with CST1Mic, Zone3 with Mic.
        if ((routing == "Zone1") != (input == "CST1Mic"))
            ++mixed;
    }
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(mixed, 0);
    // Partial is kept as VT_I2 and Repeat as VT_I4.
    EXPECT_EQ(value(nid::Repeat), platform::Variant::fromI4(2));
    EXPECT_EQ(value(nid::Partial), platform::Variant::fromI2(-1));
}

// A client reads a call tag's nine properties while the shares of two devices are written to them
// by turns: every read is one share whole.
TEST_F(OpcFixture, AReadOfTheCallPropertiesNeverPairsTwoShares) {
    startServer(configWith(R"(<addressspace nrcallitems="0"/>)"));
    SOCmnPointer<CTag> call = makeTag("CallX", "Call");
    root()->addLeaf(call.get());
    call->initProperties();
    // Unlike the previous test, the two shares differ in every field, so a read that pairs any two
    // fields from different shares matches neither.
    const CTag::CallProperties shares[] = {{"Zone1", 100, 0, "ChimeA1", "ChimeA2", 0, "MicA", "EvacA", 1},
                                           {"Zone3", 200, -1, "ChimeB1", "ChimeB2", -1, "MicB", "EvacB", 2}};
    const std::vector<std::uint32_t> ids = {nid::Routing,    nid::Priority, nid::Partial,
                                            nid::StartChime, nid::EndChime, nid::LiveSpeech,
                                            nid::AudioInput, nid::Messages, nid::Repeat};
    // Gives the values a read should return, in the order of ids: partial and live speech as
    // VT_I2, priority and repeat as VT_I4, the rest as BSTR.
    const auto asValues = [](const CTag::CallProperties& s) {
        return std::vector<platform::Variant>{platform::Variant::fromBstr(s.routing.str()),
                                              platform::Variant::fromI4(s.priority),
                                              platform::Variant::fromI2(s.partial),
                                              platform::Variant::fromBstr(s.startChime.str()),
                                              platform::Variant::fromBstr(s.endChime.str()),
                                              platform::Variant::fromI2(s.liveSpeech),
                                              platform::Variant::fromBstr(s.audioInput.str()),
                                              platform::Variant::fromBstr(s.messages.str()),
                                              platform::Variant::fromI4(s.repeat)};
    };
    const std::vector<platform::Variant> whole[] = {asValues(shares[0]), asValues(shares[1])};
    // The first share is written before any reader starts, so even the first read must match a
    // whole share.
    call->setCallProperties(shares[0]);

    constexpr int kReaders = 3;
    constexpr int kReads = 400;
    std::vector<KitDaClient*> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.push_back(&daClient());
    std::atomic<int> finished{0};
    std::atomic<int> mixed{0};
    std::atomic<int> failed{0};
    // The writer alternates the shares without pause until every reader has finished, so writes
    // overlap the reads throughout.
    std::thread writer([&] {
        for (int n = 0; finished.load() < kReaders; ++n)
            call->setCallProperties(shares[n % 2]);
    });
    std::vector<std::thread> threads;
    for (KitDaClient* client : readers)
        threads.emplace_back([&, client] {
            std::vector<KitItemProperty> props;
            for (int n = 0; n < kReads; ++n) {
                // A failed call or a short answer is counted apart and skipped, so mixed counts
                // only complete answers.
                if (FAILED(client->getItemProperties("CallX", ids, true, props)) ||
                    props.size() != ids.size()) {
                    ++failed;
                    continue;
                }
                std::vector<platform::Variant> values;
                for (const KitItemProperty& p : props)
                    values.push_back(p.value);
                // A read is mixed when its nine values equal neither whole share.
                if (values != whole[0] && values != whole[1])
                    ++mixed;
            }
            ++finished;
        });
    for (std::thread& t : threads)
        t.join();
    // The writer is joined last, as it ends only after all readers have raised finished.
    writer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}
