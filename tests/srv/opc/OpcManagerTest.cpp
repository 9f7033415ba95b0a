// The OPC manager on the kit: identity, the object spaces and the first configuration pass as
// clients see them, the initial events, the request queue served by ioThread, and shutdown.
#include <algorithm>

#include "OpcFixture.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSRequest.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CCMDTag.h"
#include "srv/opc/CTag.h"

using namespace opctest;

namespace {

const std::string kThreeCalls = stateCells() + R"(<addressspace nrcallitems="3"/>)";

} // namespace

TEST_F(OpcFixture, ClientsSeeTheServersIdentityAndStartTraceNamesIt) {
    startServer(configWith(kThreeCalls));
    KitServerStatus da, ae;
    ASSERT_EQ(daClient().getStatus(da), S_OK);
    ASSERT_EQ(aeClient().getStatus(ae), S_OK);
    for (const KitServerStatus& s : {da, ae}) {
        EXPECT_EQ(s.vendor, "Keltra Security Systems");
        EXPECT_EQ(s.majorVersion, 4);
        EXPECT_EQ(s.minorVersion, 513);
        EXPECT_EQ(s.buildNumber, 0);
    }
    EXPECT_TRUE(traceLines->contains("DA Server vendor ID: Keltra.CalvoraProxy30.DA"));
    EXPECT_TRUE(traceLines->contains("AE Server name: Calvora Proxy V3.0"));
    EXPECT_TRUE(traceLines->contains("Version: 4.2.1.0"));
    EXPECT_EQ(SOAsSEntry::getInstance()->getDAEntry()->getScanRate(), 100u);
}

TEST_F(OpcFixture, RootHoldsCommandCallItemsErrorAndSystemTagInOrder) {
    struct Case {
        std::string addressSpace;
        std::vector<std::string> root;
    };
    const Case cases[] = {
        {R"(<addressspace nrcallitems="3"/>)", {"CMD", "Call_0", "Call_1", "Call_2", "Error", "Calvora"}},
        {R"(<addressspace nrcallitems="0"/>)", {"CMD", "Error", "Calvora"}},
        {"", {"Error", "Calvora"}}, // no addressspace: no command tag, no call items
        // Two addressspace elements give one command tag; the second count holds.
        {R"(<addressspace nrcallitems="2"/><addressspace nrcallitems="1"/>)",
         {"CMD", "Call_0", "Error", "Calvora"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addressSpace);
        TearDown();
        SetUp();
        startServer(configWith(stateCells() + c.addressSpace));
        EXPECT_EQ(rootNames(daClient()), c.root);
    }
}

TEST_F(OpcFixture, FirstValuesOfTheSystemPartOfTheNamespace) {
    writeConfig(configWith(stateCells("5") + R"(<addressspace nrcallitems="1"/>)"));
    ASSERT_EQ(opc->init(), 1);
    ASSERT_EQ(opc->createNamespace(), 1);
    SOCmnPointer<SODaSNameSpaceRoot> root = SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot();
    auto valueOf = [&](const char* name) {
        SOCmnPointer<SOCmnElement> e = root->findLeaf(name);
        auto* tag = dynamic_cast<SODaSItemTag*>(e.get());
        return tag ? tag->getCache()->getValue() : platform::Variant::fromBstr("missing");
    };
    // A call-item tag starts with the "Result" cell's value, the command tag shows it as text.
    EXPECT_EQ(valueOf("Call_0"), platform::Variant::fromUI4(5));
    EXPECT_EQ(valueOf("CMD"), platform::Variant::fromBstr("5"));
    // "Error" gets its type only after it is added: no value until the global error state.
    EXPECT_TRUE(valueOf("Error").isEmpty());
    EXPECT_EQ(valueOf("Calvora"), platform::Variant::fromUI4(77));

    ASSERT_EQ(opc->start(), 1);
    opc->signalStartupEvents();
    KitDaClient& c = daClient();
    // After start the call-item tag shows the Call row's "Inactive" cell.
    // Served in the tag's canonical type (VT_I4), whatever the cache holds.
    KitItemValue call = read(c, "Call_0");
    EXPECT_EQ(call.result, S_OK);
    EXPECT_EQ(call.value, platform::Variant::fromI4(10));
    EXPECT_EQ(call.quality, OPC_QUALITY_GOOD);
    KitItemValue system = read(c, "Calvora", KitDataSource::Cache);
    EXPECT_EQ(system.value, platform::Variant::fromI4(77));
    EXPECT_EQ(system.quality, OPC_QUALITY_GOOD);

    std::vector<KitItemProperty> props;
    c.getItemProperties("Call_0", {nid::DatapointType}, true, props);
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].description, "Datapoint Type");
    EXPECT_EQ(props[0].value, platform::Variant::fromUI4(5001));
    c.getItemProperties("Error", {nid::DatapointType}, true, props);
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].value, platform::Variant::fromUI4(5018));

    // Item ids of properties: a property object's own (named) id, the kit's form otherwise, the
    // same that the property lists show.
    std::vector<std::pair<HRESULT, std::string>> ids;
    c.lookupItemIDs("Call_0", {nid::Routing, nid::DatapointType, 1}, ids);
    EXPECT_EQ(ids, (std::vector<std::pair<HRESULT, std::string>>{
                       {S_OK, "Call_0#Routing"}, {S_OK, "Call_0#5001"}, {OPC_E_INVALID_PID, ""}}));
}

TEST_F(OpcFixture, WritesToTheSystemTagsAreTypedAndRightsChecked) {
    startServer(configWith(kThreeCalls));
    KitDaClient& c = daClient();
    std::vector<HRESULT> results;
    c.write({{"Call_0", platform::Variant::fromI4(5), {}},
             {"Error", platform::Variant::fromBstr("x"), {}},
             {"CMD", platform::Variant::fromI4(1), {}}},
            results);
    EXPECT_EQ(results, (std::vector<HRESULT>{OPC_E_BADTYPE, OPC_E_BADRIGHTS, OPC_E_BADTYPE}));
    // The refused write left the call tag's value as it was.
    EXPECT_EQ(read(c, "Call_0").value, platform::Variant::fromI4(10));
    // A device read of the command tag goes through its handler: "0".
    KitItemValue cmd = read(c, "CMD");
    EXPECT_EQ(cmd.value, platform::Variant::fromBstr("0"));
    EXPECT_EQ(cmd.quality, OPC_QUALITY_GOOD);
}

TEST_F(OpcFixture, EventSpaceHoldsTheSevenCategoriesWithTheirAttributes) {
    startServer(configWith(kThreeCalls));
    KitAeClient& c = aeClient();
    std::vector<KitAeCategory> categories;
    ASSERT_EQ(c.queryEventCategories(OPC_ALL_EVENTS, categories), S_OK);
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& k : categories) {
        EXPECT_EQ(k.eventType, OPC_SIMPLE_EVENT);
        got.emplace_back(k.id, k.description);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "Call Event"},
                                                                       {2, "Resource Event"},
                                                                       {3, "Alarm Event"},
                                                                       {5, "Network Controller Event"},
                                                                       {6, "Command Result Event"},
                                                                       {7, "Unit Event"},
                                                                       {8, "Global Error Event"}}));
    auto attributes = [&](std::uint32_t category) {
        std::vector<KitAeAttribute> out;
        EXPECT_EQ(c.queryEventAttributes(category, out), S_OK);
        std::vector<std::tuple<std::uint32_t, std::string, VARTYPE>> r;
        for (const auto& a : out)
            r.emplace_back(a.id, a.description, a.dataType);
        return r;
    };
    using A = std::vector<std::tuple<std::uint32_t, std::string, VARTYPE>>;
    const A cvOnly = {{5550, "CV", VT_I4}};
    for (std::uint32_t id : {1u, 3u, 5u, 6u, 8u})
        EXPECT_EQ(attributes(id), cvOnly) << id;
    EXPECT_EQ(attributes(2), (A{{5550, "CV", VT_UI4},
                                {10010, "Call ID", VT_I4},
                                {10011, "Call item ID", VT_BSTR},
                                {10012, "BGM channel", VT_BSTR}}));
    EXPECT_EQ(attributes(7), (A{{5550, "CV", VT_I4},
                                {10014, "Description", VT_BSTR},
                                {10015, "AudioInput", VT_BSTR},
                                {10016, "Routing", VT_BSTR},
                                {10017, "Priority", VT_I4},
                                {10018, "UnitName", VT_BSTR},
                                {10019, "SerialNumber", VT_BSTR},
                                {10020, "InputContactName", VT_BSTR},
                                {10021, "UnitType", VT_BSTR}}));
}

TEST_F(OpcFixture, StartSendsOneInitEventPerCallItemTagAndNoOther) {
    writeConfig(configWith(kThreeCalls));
    ASSERT_EQ(opc->init(), 1);
    ASSERT_EQ(opc->createNamespace(), 1);
    opc->signalStartupEvents(); // let the subscriber in before start
    auto events = subscribe(aeClient());
    ASSERT_EQ(opc->start(), 1);
    ASSERT_TRUE(events->waitFor(3));
    std::vector<std::string> sources;
    for (const KitAeEvent& e : events->items()) {
        sources.push_back(e.source);
        EXPECT_EQ(e.category, 1u);
        EXPECT_EQ(e.message, "Inactive");
        ASSERT_EQ(e.attributes.size(), 1u);
        EXPECT_EQ(e.attributes[0].first, 5550u);
        EXPECT_EQ(e.attributes[0].second, platform::Variant::fromI4(10));
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"Call_0", "Call_1", "Call_2"}));
    EXPECT_FALSE(events->waitFor(4, 100)) << "Error, system or command tag sent an event";
}

TEST_F(OpcFixture, SubscribingDuringARunningCallReportsTheCallToThatSubscriberAlone) {
    startServer(configWith(kThreeCalls));
    auto first = subscribe(aeClient());
    ASSERT_TRUE(first->waitFor(3)); // its own activation
    // The call on Call_1 runs ("Start", 11) when a second client subscribes.
    SOCmnPointer<SOCmnElement> leaf =
        SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot()->findLeaf("Call_1");
    dynamic_cast<CTag*>(leaf.get())->updateValue(platform::Variant::fromUI4(11));
    auto second = subscribe(aeClient());
    ASSERT_TRUE(second->waitFor(3));
    for (const KitAeEvent& e : second->items()) {
        if (e.source == "Call_1") {
            EXPECT_EQ(e.message, "Start");
            EXPECT_EQ(e.attributes.at(0).second, platform::Variant::fromI4(11));
        } else {
            EXPECT_EQ(e.message, "Inactive");
        }
    }
    // The second activation's snapshot went to the second subscription alone (sent to every active
    // one, n activations would cost n squared events), and Call_1's value stayed.
    EXPECT_FALSE(first->waitFor(4, 200));
    EXPECT_EQ(second->items().size(), 3u);
    EXPECT_EQ(read(daClient(), "Call_1", KitDataSource::Cache).value, platform::Variant::fromI4(11));
}

TEST_F(OpcFixture, FirstPassReadsOnlyTheCommandTagCallItemsAndStateCells) {
    const std::string config = configWith(R"(
<initcomonstartup>false</initcomonstartup>
<trace traceInfo="0x0"/>
<identifier>
  <datapointtype name="Call">
    <state id="Inactive" message="Idle"/>
    <property id="Routing" name="Route"/>
    <item id="Call" name="Ruf"/>
    <cv cv="3" stateid="Inactive" additionalattributes="true"/>
  </datapointtype>
  <datapointtype name="Fault"><item id="Fault" name="Stoerung"/></datapointtype>
  <datapointtype name="Power amplifier">
    <cv cv="0"/><cv/><cv stateid=""/><cv/><cv/><cv cv="9" stateid="Input" additionalattributes="true"/>
  </datapointtype>
</identifier>
<addressspace nrcallitems="1">
  <communicationunit name="SYC1" ipaddress="127.0.0.1" ipport="7001" username="u" password="p"/>
  <device name="D1" communicationunitname="SYC1"><datapoint datapointtypeid="Zone" name="Z1"/></device>
  <datapoint datapointtypeid="Zone" name="RootZone"/>
  <datapoint datapointtypeid="Fault" name="Alarm"/>
</addressspace>
<datapointtype name="Result"><cv cv="42" stateid="R"/></datapointtype>
)");
    writeConfig(config);
    ASSERT_EQ(opc->init(), 1);
    ASSERT_EQ(opc->createNamespace(), 1);
    SOCmnPointer<SODaSNameSpaceRoot> root = SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot();
    // Reached: the command tag, the call items, the cells (with their texts as the cv elements
    // gave them: the state messages are not read).
    std::vector<std::string> names;
    for (const auto& e : root->getLeafList().snapshot())
        names.push_back(e->getName().str());
    EXPECT_EQ(names, (std::vector<std::string>{"CMD", "Call_0", "Error", "Calvora"}));
    EXPECT_TRUE(root->getBranchList().isEmpty()) << "devices belong to the full pass";
    SOCmnString id;
    EXPECT_EQ(opc->Translate_OI2CurrentValue(5001, 7, id), 3u);
    EXPECT_EQ(id, "Inactive");
    // An empty stateid takes the type's default name.
    EXPECT_EQ(opc->getStateTable().cell(5012, 2)->StateID, "PowerBackupSupply");
    // Not reached: additional attributes, property and tag renames.
    std::uint8_t flag = 7;
    EXPECT_EQ(opc->Translate_OI2CurrentValue(5012, 0x46731B, id, flag), 9u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(namedId(nid::Routing).getName(), "Routing");
    EXPECT_EQ(opc->getFaultName(), "Fault");
    // The trace element switched nothing off: this line is written after the parse.
    EXPECT_TRUE(traceLines->contains("Parsing Xml successful"));
    // The "Result" cell after the end of addressspace: the command tag kept the initial value,
    // the cell has the value for the full pass.
    EXPECT_EQ(opc->getResultValue(), 42u);
    auto* cmd = dynamic_cast<CCMDTag*>(root->findLeaf("CMD").get());
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->getCache()->getValue(), platform::Variant::fromBstr("0"));
}

TEST_F(OpcFixture, UnreadableOrForeignConfigurationFailsTheNamespace) {
    ASSERT_EQ(opc->init(), 1);
    EXPECT_EQ(opc->createNamespace(), 0); // no config.xml at all
    EXPECT_TRUE(traceLines->contains("!!! Could not read config file !!!"));
    writeConfig(
        "<?xml version=\"1.0\"?><configuration20><addressspace nrcallitems=\"2\"/></configuration20>");
    EXPECT_EQ(opc->createNamespace(), 0);
    EXPECT_TRUE(traceLines->contains("The version of the XML file configuration is not 3.0"));
    // A count no client can address, or a document broken inside its root element, builds no
    // call-item tag.
    for (const char* broken :
         {R"(<addressspace nrcallitems="65536"/>)", R"(<addressspace nrcallitems="2">)"}) {
        SCOPED_TRACE(broken);
        writeConfig(configWith(broken));
        EXPECT_EQ(opc->createNamespace(), 0);
        SOCmnPointer<SODaSNameSpaceRoot> root = SOAsSEntry::getInstance()->getDAEntry()->getNameSpaceRoot();
        EXPECT_FALSE(root->findLeaf("Call_0"));
    }
}

// ---- request queue and ioThread -------------------------------------------------------------

namespace {

// A data tag whose handler records the order it sees requests in and leaves chosen writes open
// the first time.
class RecordingTag : public CTag {
public:
    void handleRequest(SODaSRequest* r) override {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(getName().str() +
                           (r->getOperation() == SODaSRequest::kOperationRead ? ":r" : ":w"));
            if (r->getOperation() == SODaSRequest::kOperationWrite && leaveOpen > 0) {
                --leaveOpen;
                handled.set();
                return;
            }
        }
        if (r->getOperation() == SODaSRequest::kOperationWrite)
            r->complete(S_OK);
        handled.set();
    }
    std::vector<std::string> seenNow() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<std::string> seen;
    int leaveOpen = 0;
    platform::Event handled{platform::Event::Reset::Automatic};

protected:
    ~RecordingTag() override = default;
};

SOCmnPointer<SODaSRequest> makeRequest(std::uint8_t op, SODaSItemTag* item) {
    SOCmnPointer<SODaSRequest> r(new SODaSRequest(op, SODaSRequest::kTypeDevice));
    if (item)
        r->setItem(item, nullptr, 0);
    if (op == SODaSRequest::kOperationWrite)
        r->setWriteValue(platform::Variant::fromBstr("x"), false, 0);
    return r;
}

} // namespace

TEST_F(OpcFixture, QueuedRequestsAreServedInOrderAndOpenWritesOfferedAgain) {
    startServer(configWith(kThreeCalls));
    SOCmnPointer<RecordingTag> a(new RecordingTag());
    a->setName("A");
    a->leaveOpen = 1;
    SOCmnPointer<RecordingTag> b(new RecordingTag());
    b->setName("B");
    auto w1 = makeRequest(SODaSRequest::kOperationWrite, a.get());
    auto r1 = makeRequest(SODaSRequest::kOperationRead, b.get());
    auto w2 = makeRequest(SODaSRequest::kOperationWrite, b.get());
    auto orphan = makeRequest(SODaSRequest::kOperationWrite, nullptr);
    auto orphanRead = makeRequest(SODaSRequest::kOperationRead, nullptr);
    SODaSRequestQueue* queue = opc->getRequestQueue();
    ASSERT_NE(queue, nullptr);
    {
        // Queued as one batch, as the kit would while ioThread is busy.
        SODaSRequestQueue::Guard g(*queue);
        for (auto* r : {&w1, &orphan, &r1, &w2, &orphanRead})
            queue->add(*r);
        opc->getRequestEvent()->set();
    }
    for (auto* r : {&r1, &w2, &orphan, &orphanRead})
        ASSERT_TRUE((*r)->waitForCompletion(kGenerousMs));
    EXPECT_EQ(a->seenNow(), (std::vector<std::string>{"A:w"}));
    EXPECT_EQ(b->seenNow(), (std::vector<std::string>{"B:r", "B:w"}));
    EXPECT_FALSE(w1->isCompleted());
    EXPECT_EQ(r1->getResult(), S_OK);
    EXPECT_EQ(orphan->getResult(), E_FAIL); // a write without an item does not stay queued
    EXPECT_EQ(orphanRead->getResult(), S_OK);
    EXPECT_EQ(queue->size(), 1u) << "only the open write stays";

    // The next request event offers the open write again.
    opc->getRequestEvent()->set();
    ASSERT_TRUE(w1->waitForCompletion(kGenerousMs));
    EXPECT_EQ(w1->getResult(), S_OK);
    EXPECT_EQ(a->seenNow(), (std::vector<std::string>{"A:w", "A:w"}));
    for (int i = 0; i < 100 && !queue->isEmpty(); ++i)
        a->handled.wait(10);
    EXPECT_TRUE(queue->isEmpty());
}

// ---- shutdown -----------------------------------------------------------------------------------

TEST_F(OpcFixture, ShutdownWithoutClientsSendsNothingAndDoesNotPause) {
    startServer(configWith(kThreeCalls));
    opc->shutdown();
    EXPECT_TRUE(pauses.empty());
    EXPECT_FALSE(opc->isIoThreadRunning());
    EXPECT_FALSE(SOAsSEntry::getInstance()->isRunning());
}

TEST_F(OpcFixture, ShutdownAsksEveryClientToGoAndPausesOnce) {
    struct Case {
        bool ae, da;
        std::vector<std::string> reasons;
    };
    const Case cases[] = {{true, false, {"AE Server shutdown"}},
                          {false, true, {"DA Server shutdown"}},
                          {true, true, {"AE Server shutdown", "DA Server shutdown"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ae ? "AE " : "") + (c.da ? "DA" : ""));
        TearDown();
        SetUp();
        startServer(configWith(kThreeCalls));
        Collector<std::string> reasons;
        // The pause is what lets the requests reach the clients before the kit stops.
        opc->m_shutdownPauseHook = [&](std::uint32_t ms) {
            pauses.push_back(ms);
            reasons.waitFor(c.reasons.size());
        };
        if (c.ae)
            aeClient().setShutdownCallback([&](const std::string& r) { reasons.add("AE " + r); });
        if (c.da)
            daClient().setShutdownCallback([&](const std::string& r) { reasons.add("DA " + r); });
        opc->shutdown();
        EXPECT_EQ(pauses, (std::vector<std::uint32_t>{10000}));
        ASSERT_TRUE(reasons.waitFor(c.reasons.size()));
        auto got = reasons.items();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.reasons);
    }
}

TEST_F(OpcFixture, RequestsStillQueuedAtShutdownFailAndIoThreadNeverOutlivesTheManager) {
    startServer(configWith(kThreeCalls));
    SOCmnPointer<RecordingTag> a(new RecordingTag());
    a->setName("A");
    a->leaveOpen = 1;
    auto open = makeRequest(SODaSRequest::kOperationWrite, a.get());
    opc->getRequestQueue()->add(open);
    opc->getRequestEvent()->set();
    ASSERT_TRUE(a->handled.wait(kGenerousMs));
    auto late = makeRequest(SODaSRequest::kOperationWrite, a.get());
    opc->getRequestQueue()->add(late); // queued, never signalled
    opc->shutdown();
    EXPECT_EQ(open->getResult(), E_FAIL);
    EXPECT_EQ(late->getResult(), E_FAIL);
    EXPECT_TRUE(opc->getRequestQueue()->isEmpty());
    EXPECT_EQ(opc->getRequestEvent(), nullptr);

    // A manager destroyed while serving (no shutdown on that path) stops its thread first.
    TearDown();
    SetUp();
    startServer(configWith(kThreeCalls));
    ASSERT_TRUE(opc->isIoThreadRunning());
    OpcManager::destroyInstance();
    opc = OpcManager::createInstance(); // for TearDown
}
