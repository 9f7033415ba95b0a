// The kit's keyed list, element tree, item property records and shared texts.
#include <gtest/gtest.h>

#include <thread>

#include "kit/KitList.h"
#include "kit/SOCmnElement.h"
#include "kit/SOCmnException.h"
#include "kit/SOCmnPointer.h"
#include "kit/SODaSTag.h"
#include "platform/Event.h"

namespace {

class Counted : public SOCmnObject {
public:
    explicit Counted(int* live) : m_live(live) { ++*m_live; }
    ~Counted() override { --*m_live; }

private:
    int* m_live;
};

TEST(KitListTest, KeyedInsertionOrderAndReferences) {
    int live = 0;
    {
        KitList<SOCmnPointer<Counted>> l;
        SOCmnPointer<Counted> a(new Counted(&live));
        EXPECT_TRUE(l.add("b", a));
        EXPECT_TRUE(l.add("a", SOCmnPointer<Counted>(new Counted(&live))));
        EXPECT_FALSE(l.add("b", a)) << "keys are unique";
        l.add(a); // no key
        EXPECT_EQ(a->getRefCount(), 3);
        EXPECT_EQ(l.find("b"), a);
        EXPECT_FALSE(l.find("zz"));
        {
            std::vector<SOCmnPointer<Counted>> snap = l.snapshot();
            ASSERT_EQ(snap.size(), 3u);
            EXPECT_EQ(snap[0], a);
            EXPECT_EQ(snap[2], a);
        }
        EXPECT_TRUE(l.remove("b"));
        EXPECT_FALSE(l.contains("b"));
        EXPECT_TRUE(l.add("b", a)) << "a removed key can be used again, at the end";
        EXPECT_EQ(l.snapshot().back(), a);
        EXPECT_EQ(l.removeIf([&](const SOCmnPointer<Counted>& x) { return x == a; }), 2u);
        EXPECT_EQ(a->getRefCount(), 1);
        EXPECT_EQ(live, 2);
    }
    EXPECT_EQ(live, 0);
}

// The walker holds the lock across the whole walk; an adder on another thread waits for it.
TEST(KitListTest, LockHeldAcrossAWalk) {
    KitList<std::uint32_t, std::uint32_t> l;
    l.add(1u, 10u);
    l.add(2u, 20u);
    platform::Event added(platform::Event::Reset::Manual);
    std::thread adder;
    {
        KitList<std::uint32_t, std::uint32_t>::Guard g(l);
        adder = std::thread([&] {
            l.add(3u, 30u);
            added.set();
        });
        EXPECT_FALSE(added.wait(30));
        std::uint32_t sum = 0;
        for (auto it = l.begin(); it != l.end();) {
            sum += it->value;
            it = it->key == 1u ? l.erase(it) : std::next(it); // removal during the walk
        }
        EXPECT_EQ(sum, 30u);
    }
    ASSERT_TRUE(added.wait(10000));
    adder.join();
    EXPECT_EQ(l.snapshot(), (std::vector<std::uint32_t>{20, 30}));
    EXPECT_EQ(l.find(1u), 0u);
}

TEST(KitExceptionTest, OutOfMemory) {
    try {
        kitThrowOutOfMemory();
        FAIL();
    } catch (const SOCmnException& e) {
        EXPECT_EQ(e.getCode(), 1u);
        EXPECT_STREQ(e.what(), "Out of memory");
    }
}

SOCmnPointer<SOCmnElement> element(const char* name, std::uint32_t type = kKitObjTypeElement) {
    SOCmnPointer<SOCmnElement> e(new SOCmnElement(type));
    e->setName(name);
    return e;
}

TEST(ElementTest, TreeLookupsAndItemIds) {
    SOCmnPointer<SOCmnElement> root = element("root", kKitObjTypeRoot);
    SOCmnPointer<SOCmnElement> d1 = element("D1", kKitObjTypeBranch);
    SOCmnPointer<SOCmnElement> zone = element("Zone1");
    SOCmnPointer<SOCmnElement> dotted = element("a.b");
    ASSERT_TRUE(root->addBranch(d1.get()));
    ASSERT_TRUE(d1->addLeaf(zone.get()));
    ASSERT_TRUE(d1->addLeaf(dotted.get()));
    EXPECT_FALSE(d1->addLeaf(element("Zone1").get())) << "a name is taken";
    EXPECT_FALSE(root->addLeaf(element("D1").get())) << "also across leaves and branches";
    EXPECT_FALSE(root->addLeaf(zone.get())) << "an element has one parent";
    EXPECT_FALSE(zone->setName("Other")) << "no renaming under a parent";

    EXPECT_EQ(zone->getItemID(), "D1.Zone1");
    EXPECT_EQ(d1->getItemID(), "D1");
    EXPECT_EQ(root->getItemID(), "");
    EXPECT_EQ(root->findLeaf("D1.Zone1", true), zone);
    EXPECT_FALSE(root->findLeaf("D1.Zone1", false));
    EXPECT_EQ(root->findLeaf("D1.a.b", true), dotted);
    EXPECT_EQ(root->findBranch("D1", true), d1);
    EXPECT_FALSE(root->findBranch("D1.Zone1", true));
    EXPECT_EQ(root->findChild("D1", false), d1);
    EXPECT_EQ(zone->getParentBranch(), d1);

    // A child outlives its parent: its back link goes with the parent.
    root->removeAllBranches();
    EXPECT_FALSE(d1->getParentBranch());
    d1.reset();
    EXPECT_FALSE(zone->getParentBranch());
    EXPECT_EQ(zone->getItemID(), "Zone1");
    EXPECT_EQ(zone->getRefCount(), 1);
}

// Removals leave the others findable by name and in their order, also once the list has closed
// its holes; a removed child can be renamed and added again, and is found by its new name only.
TEST(ElementTest, ChildrenFoundByNameAfterRemovals) {
    SOCmnPointer<SOCmnElement> root = element("root", kKitObjTypeRoot);
    std::vector<SOCmnPointer<SOCmnElement>> leaves;
    for (int i = 0; i < 300; ++i) {
        leaves.push_back(element(("L" + std::to_string(i)).c_str()));
        ASSERT_TRUE(root->addLeaf(leaves.back().get()));
    }
    SOCmnPointer<SOCmnElement> branch = element("B", kKitObjTypeBranch);
    ASSERT_TRUE(root->addBranch(branch.get()));
    EXPECT_FALSE(root->removeBranch(leaves[0].get())) << "a leaf is not among the branches";
    EXPECT_FALSE(root->removeLeaf(branch.get()));

    std::vector<SOCmnPointer<SOCmnElement>> kept;
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0)
            kept.push_back(leaves[static_cast<std::size_t>(i)]);
        else
            ASSERT_TRUE(root->removeLeaf(leaves[static_cast<std::size_t>(i)].get())) << i;
    }
    EXPECT_FALSE(root->removeLeaf(leaves[1].get())) << "removed already";
    EXPECT_EQ(root->getLeafList().snapshot(), kept);
    for (int i = 0; i < 300; ++i) {
        const std::string name = "L" + std::to_string(i);
        EXPECT_EQ(root->findLeaf(name), i % 3 == 0 ? leaves[static_cast<std::size_t>(i)] : nullptr) << name;
    }
    EXPECT_EQ(root->findBranch("B"), branch);

    ASSERT_TRUE(leaves[1]->setName("Renamed"));
    ASSERT_TRUE(root->addLeaf(leaves[1].get()));
    EXPECT_EQ(root->findLeaf("Renamed"), leaves[1]);
    EXPECT_FALSE(root->findLeaf("L1"));
    EXPECT_EQ(root->getLeafList().snapshot().back(), leaves[1]) << "added again at the end";
    EXPECT_TRUE(root->addLeaf(element("L2").get())) << "a removed child's name is free again";

    kept.clear();
    root->removeAllLeaves();
    EXPECT_TRUE(root->getLeafList().isEmpty());
    EXPECT_FALSE(root->findLeaf("L0"));
    EXPECT_EQ(leaves[0]->getRefCount(), 1);
    EXPECT_FALSE(leaves[0]->getParentBranch());
    ASSERT_TRUE(root->addLeaf(leaves[0].get()));
    EXPECT_EQ(root->findChild("L0"), leaves[0]);
}

// Item ids come from clients: an id of a megabyte, nearly all delimiters, is answered at once
// (a lookup per delimiter of ever longer front parts would take minutes), and branch names that
// hold the delimiter are still found.
TEST(ElementTest, LongItemIdsAreCheap) {
    SOCmnPointer<SOCmnElement> root = element("root", kKitObjTypeRoot);
    SOCmnPointer<SOCmnElement> d1 = element("D1", kKitObjTypeBranch);
    SOCmnPointer<SOCmnElement> dotted = element("a.b", kKitObjTypeBranch);
    SOCmnPointer<SOCmnElement> zone = element("Zone1");
    SOCmnPointer<SOCmnElement> x = element("x");
    ASSERT_TRUE(root->addBranch(d1.get()));
    ASSERT_TRUE(root->addBranch(dotted.get()));
    ASSERT_TRUE(d1->addLeaf(zone.get()));
    ASSERT_TRUE(dotted->addLeaf(x.get()));

    const std::string dots(1u << 20, SOCmnElement::kTreeDelimiter);
    for (const std::string& id : {dots, "D1" + dots, "D1." + dots + "Zone1", dots + "x"}) {
        EXPECT_FALSE(root->findChild(id, true));
        EXPECT_FALSE(root->findBranch(id, true));
    }
    EXPECT_EQ(root->findLeaf("D1.Zone1", true), zone);
    EXPECT_EQ(root->findLeaf("a.b.x", true), x);
    EXPECT_EQ(x->getItemID(), "a.b.x");
}

// A child added while its parent's list is walked on another thread does not disturb the walk.
TEST(ElementTest, ConcurrentAddsAndLookups) {
    SOCmnPointer<SOCmnElement> root = element("root", kKitObjTypeRoot);
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i)
            root->addLeaf(element(("t" + std::to_string(i)).c_str()).get());
    });
    std::size_t seen = 0;
    for (int i = 0; i < 500; ++i) {
        seen = std::max(seen, root->getLeafList().snapshot().size());
        root->findLeaf("t" + std::to_string(i));
    }
    writer.join();
    EXPECT_EQ(root->getLeafList().size(), 500u);
    EXPECT_EQ(root->findLeaf("t499")->getItemID(), "t499");
}

// Properties are records of their item: one per id, found by id, kept in the order added, with a
// back link that goes when the item goes, while whoever holds a property (a group, a request)
// keeps its value.
TEST(ItemPropertyTest, RecordsOfTheirItem) {
    SOCmnPointer<SODaSTag> tag(new SODaSTag());
    tag->setName("Zone1");
    SOCmnPointer<SODaSProperty> cmd = tag->addProperty(5000, "CMD");
    SOCmnPointer<SODaSProperty> routing = tag->addProperty(10000, "Routing");
    ASSERT_TRUE(cmd && routing);
    EXPECT_FALSE(tag->addProperty(5000, "again")) << "one per id";
    EXPECT_EQ(tag->getProperty(10000), routing);
    EXPECT_FALSE(tag->getProperty(1));
    {
        const auto all = tag->getPropertyObjects();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], cmd);
    }
    EXPECT_EQ(routing->getItemID(), "Zone1#10000");
    EXPECT_EQ(routing->getParentItem(), tag);
    EXPECT_FALSE(routing->setName("Other")) << "no renaming while held by an item";
    EXPECT_EQ(routing->getAccessRights(), SODaSItemTag::kAccessRead);
    EXPECT_EQ(routing->getIOModeKind(), SODaSItemTag::kIOModeDirect);

    // The cache is made on first use and stays the same object.
    SOCmnPointer<SODaSCache> cache = routing->getCache();
    EXPECT_EQ(cache->getQuality(), OPC_QUALITY_BAD);
    EXPECT_FALSE(cache->hasValue());
    routing->setConstantValue(platform::Variant::fromBstr("Z1"));
    EXPECT_EQ(routing->getCache(), cache);
    EXPECT_EQ(routing->getIOModeKind(), SODaSItemTag::kIOModeConstant);
    EXPECT_EQ(cache->getQuality(), OPC_QUALITY_GOOD);

    EXPECT_TRUE(tag->removeAdditionalElement(cmd.get()));
    EXPECT_FALSE(tag->removeProperty(cmd.get())) << "gone already";
    EXPECT_FALSE(cmd->getParentItem());
    EXPECT_EQ(cmd->getItemID(), "");

    tag.reset();
    EXPECT_FALSE(routing->getParentItem()) << "the item went";
    EXPECT_EQ(routing->getCache()->getValue().bstr(), "Z1");
    EXPECT_EQ(routing->getRefCount(), 1);
}

// Clients on several threads reach a property whose cache does not exist yet: all get the one
// cache, and the back link is read while the item goes.
TEST(ItemPropertyTest, ConcurrentFirstUse) {
    SOCmnPointer<SODaSTag> tag(new SODaSTag());
    SOCmnPointer<SODaSProperty> p = tag->addProperty(10010, "CallId");
    std::vector<SODaSCache*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            seen[i] = p->getCache().get();
            (void)p->getParentItem();
        });
    tag.reset();
    for (std::thread& t : threads)
        t.join();
    for (SODaSCache* c : seen)
        EXPECT_EQ(c, p->getCache().get());
    EXPECT_FALSE(p->getParentItem());
}

// A set of properties added in one step keeps the order given, skips ids the item holds (or that
// come twice in the set), sets each up as the set describes it and shares the set's texts.
TEST(ItemPropertyTest, SetAddedInOneStep) {
    SOCmnPointer<SODaSTag> tag(new SODaSTag());
    tag->setName("Zone1");
    ASSERT_TRUE(tag->addProperty(10011, "CallItemId"));
    const SODaSPropertyTexts cmdTexts("CMD", "CMD");
    SODaSPropertySpec specs[4];
    specs[0] = {0x00434D44, cmdTexts, SODaSItemTag::kAccessWrite, VT_BSTR};
    specs[1] = {10010, SODaSPropertyTexts("CallId", "CallId"), SODaSItemTag::kAccessRead, VT_EMPTY};
    specs[2] = {10011, SODaSPropertyTexts("CallItemId", "other"), SODaSItemTag::kAccessRead, VT_EMPTY};
    specs[3] = {10010, SODaSPropertyTexts("again", ""), SODaSItemTag::kAccessRead, VT_EMPTY};
    EXPECT_EQ(tag->addProperties(specs), 2u);

    const auto all = tag->getPropertyObjects();
    ASSERT_EQ(all.size(), 3u);
    const std::uint32_t order[] = {10011, 0x00434D44, 10010};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->getPropertyId(), order[i]);
        EXPECT_EQ(all[i]->getParentItem(), tag);
    }
    EXPECT_EQ(all[0]->getDescription(), "") << "the one held before stays as it was";
    EXPECT_EQ(all[1]->getName(), "CMD");
    EXPECT_EQ(all[1]->getDescription(), "CMD");
    EXPECT_EQ(all[1]->getAccessRights(), SODaSItemTag::kAccessWrite);
    EXPECT_EQ(all[1]->getNativeDatatype(), VT_BSTR);
    EXPECT_EQ(all[2]->getName(), "CallId");
    EXPECT_EQ(all[2]->getAccessRights(), SODaSItemTag::kAccessRead);
    EXPECT_EQ(all[2]->getNativeDatatype(), VT_EMPTY);
    EXPECT_EQ(all[2]->getItemID(), "Zone1#10010");
    EXPECT_FALSE(all[2]->setName("Other")) << "no renaming while held by an item";

    // A second tag given the same set holds the same text records.
    const std::size_t records = SODaSPropertyTexts::poolSize();
    SOCmnPointer<SODaSTag> other(new SODaSTag());
    EXPECT_EQ(other->addProperties(specs), 3u);
    EXPECT_EQ(SODaSPropertyTexts::poolSize(), records);
}

// A property's name and description are one shared record: equal pairs share it, it goes with
// its last holder, and a name and a description changed at the same time on two threads both hold.
TEST(ItemPropertyTest, TextsSharedAndChangedTogether) {
    const std::size_t before = SODaSPropertyTexts::poolSize();
    {
        SODaSPropertyTexts a("Routing", "Routing"), b(std::string("Rout") + "ing", "Routing");
        SODaSPropertyTexts c("Routing", "");
        EXPECT_EQ(a, b);
        EXPECT_FALSE(a == c);
        EXPECT_EQ(SODaSPropertyTexts("", "").name(), "");
        EXPECT_EQ(SODaSPropertyTexts::poolSize(), before + 2);
    }
    EXPECT_EQ(SODaSPropertyTexts::poolSize(), before);

    for (int round = 0; round < 100; ++round) {
        SOCmnPointer<SODaSProperty> p(new SODaSProperty(10000, "Routing"));
        std::thread namer([&] { EXPECT_TRUE(p->setName("Name" + std::to_string(round % 3))); });
        std::thread describer([&] { p->setDescription("Description" + std::to_string(round % 3)); });
        namer.join();
        describer.join();
        EXPECT_EQ(p->getName(), "Name" + std::to_string(round % 3));
        EXPECT_EQ(p->getDescription(), "Description" + std::to_string(round % 3));
    }
    EXPECT_EQ(SODaSPropertyTexts::poolSize(), before);
}

// Equal texts are one allocation, dropped with their last holder, also when holders come and go
// on several threads at once.
TEST(SharedStringTest, EqualTextsShareOneAllocation) {
    const std::size_t before = SOCmnSharedString::poolSize();
    {
        SOCmnSharedString a("CallItemId");
        SOCmnSharedString b(std::string("CallItem") + "Id");
        SOCmnSharedString c("BgmChannel");
        EXPECT_EQ(a, b);
        EXPECT_FALSE(a == c);
        EXPECT_EQ(a.view(), "CallItemId");
        EXPECT_TRUE(SOCmnSharedString("").isEmpty());
        EXPECT_EQ(SOCmnSharedString::poolSize(), before + 2);
        SOCmnSharedString moved(std::move(a));
        a = c;
        EXPECT_EQ(a.view(), "BgmChannel");
        EXPECT_EQ(moved.str(), "CallItemId");
    }
    EXPECT_EQ(SOCmnSharedString::poolSize(), before);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                SOCmnSharedString s("Name" + std::to_string(i % 3));
                SOCmnSharedString copy = s;
                EXPECT_EQ(copy.view().substr(0, 4), "Name");
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(SOCmnSharedString::poolSize(), before);
}

} // namespace
