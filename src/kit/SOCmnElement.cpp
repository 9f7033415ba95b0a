/*
 * Implements a tree of named elements: each element gets a Children block on first use, holding a
 * leaf list, a branch list, an additional list and a recursive lock that serializes changes to
 * them. SOCmnElementList keeps its children in insertion order in m_entries, with null holes left
 * by removals, and finds them by name through m_index, an open-addressed power-of-two table of
 * hash and position probed linearly; its m_lock guards both. A child records its parent in
 * m_parent under its own tiny lock: addChild claims that link first, which freezes the name
 * because setName refuses while a parent is set, and removal or the parent's destruction clears
 * it. Lookups walk item-id paths split at kTreeDelimiter through the branch lists.
 */
#include "kit/SOCmnElement.h"

#include "kit/SOCmnException.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>
#include <vector>

// ---- SOCmnElementList ----------------------------------------------------------------------------

std::uint32_t SOCmnElementList::hashOf(std::string_view name) {
    // The size_t hash is cut to 32 bits; the index uses only its low bits, through the mask.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
}

std::vector<SOCmnPointer<SOCmnElement>> SOCmnElementList::snapshot() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<SOCmnPointer<SOCmnElement>> v;
    // m_live counts the non-null entries, so the reservation is exact; holes are skipped.
    v.reserve(m_live);
    for (const SOCmnPointer<SOCmnElement>& e : m_entries)
        if (e)
            v.push_back(e);
    return v;
}

std::size_t SOCmnElementList::size() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_live;
}

std::size_t SOCmnElementList::findSlot(std::string_view name, std::uint32_t hash,
                                       const SOCmnElement* child) const {
    // No index exists while the list is empty, so no name is found.
    if (m_index.empty())
        return kFree;
    // The index size is a power of two (emptyIndex), so masking wraps the probe; the loop ends
    // because add keeps at least a quarter of the slots free.
    const std::size_t mask = m_index.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = m_index[i];
        // A free slot ends the probe sequence, so the name is absent; eraseSlot keeps the
        // sequences unbroken for this to hold.
        if (s.pos == kFree)
            return kFree;
        if (s.hash != hash)
            continue;
        const SOCmnElement* e = m_entries[s.pos].get();
        // The name of a child in the list does not change (it has a parent), so it is read
        // without the child's lock.
        if (child ? e == child : e->m_name.str() == name)
            return i;
    }
}

SOCmnPointer<SOCmnElement> SOCmnElementList::find(std::string_view name) const {
    const std::uint32_t hash = hashOf(name);
    std::lock_guard<std::mutex> g(m_lock);
    const std::size_t slot = findSlot(name, hash, nullptr);
    // kFree doubles as the not-found result.
    return slot == kFree ? nullptr : m_entries[m_index[slot].pos];
}

bool SOCmnElementList::contains(std::string_view name) const {
    const std::uint32_t hash = hashOf(name);
    std::lock_guard<std::mutex> g(m_lock);
    return findSlot(name, hash, nullptr) != kFree;
}

void SOCmnElementList::insertSlot(std::uint32_t hash, std::uint32_t pos) {
    const std::size_t mask = m_index.size() - 1;
    std::size_t i = hash & mask;
    // Called only with room to spare: add grows the index first, so a free slot is reached.
    while (m_index[i].pos != kFree)
        i = (i + 1) & mask;
    m_index[i] = Slot{hash, pos};
}

void SOCmnElementList::eraseSlot(std::size_t slot) {
    // Linear probing without tombstones: the slots behind the freed one move up where their
    // probe sequence allows it.
    const std::size_t mask = m_index.size() - 1;
    std::size_t hole = slot;
    for (std::size_t i = (slot + 1) & mask; m_index[i].pos != kFree; i = (i + 1) & mask) {
        const std::size_t home = m_index[i].hash & mask;
        // The slot at i may fill the hole when its home is not in (hole, i] (cyclically).
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (!stays) {
            m_index[hole] = m_index[i];
            hole = i;
        }
    }
    // The last hole left after the moves is freed.
    m_index[hole].pos = kFree;
}

std::vector<SOCmnElementList::Slot> SOCmnElementList::emptyIndex(std::size_t children) {
    // At most three quarters full.
    return std::vector<Slot>(std::max<std::size_t>(8, std::bit_ceil(children + children / 3 + 1)),
                             Slot{0, kFree});
}

void SOCmnElementList::rebuildIndex(std::vector<Slot> index) {
    m_index.swap(index);
    // Every live entry is re-inserted with the hash of its name and its position in m_entries as
    // it stands now, after any compaction.
    for (std::size_t pos = 0; pos < m_entries.size(); ++pos)
        if (const SOCmnElement* e = m_entries[pos].get())
            insertSlot(hashOf(e->m_name.str()), static_cast<std::uint32_t>(pos));
}

void SOCmnElementList::add(SOCmnPointer<SOCmnElement> child) {
    // The name is hashed before the lock is taken; addChild has claimed the child by then, so its
    // name no longer changes.
    const std::uint32_t hash = hashOf(child->m_name.str());
    std::lock_guard<std::mutex> g(m_lock);
    // Positions must stay below kFree, the value that marks a free slot.
    if (m_entries.size() >= kFree - 1)
        kitThrowOutOfMemory();
    // Whatever may fail to allocate does so before the list changes.
    std::vector<Slot> grown;
    // Grows once one more child would pass three quarters: with 8 slots and 6 children, (6 + 1) *
    // 4 = 28 > 24, so the seventh child gets a 16-slot index. An empty index of size 0 always
    // grows, so the first add builds one.
    if ((std::size_t{m_live} + 1) * 4 > m_index.size() * 3)
        grown = emptyIndex(std::size_t{m_live} + 1);
    m_entries.push_back(std::move(child));
    ++m_live;
    if (!grown.empty())
        rebuildIndex(std::move(grown));
    else
        insertSlot(hash, static_cast<std::uint32_t>(m_entries.size() - 1));
}

bool SOCmnElementList::remove(const SOCmnElement* child, std::string_view name,
                              SOCmnPointer<SOCmnElement>& gone) {
    const std::uint32_t hash = hashOf(name);
    std::lock_guard<std::mutex> g(m_lock);
    // Found by identity; the hash of `name` must be the one the child was added with.
    const std::size_t slot = findSlot(name, hash, child);
    if (slot == kFree)
        return false;
    const std::uint32_t pos = m_index[slot].pos;
    eraseSlot(slot);
    // The entry becomes a null hole; the order of the others is unchanged.
    gone = std::move(m_entries[pos]);
    --m_live;
    if (m_live == 0) {
        // Removing the last child frees both vectors; the next add starts from an empty index.
        std::vector<SOCmnPointer<SOCmnElement>>().swap(m_entries);
        std::vector<Slot>().swap(m_index);
        return true;
    }
    // The holes are closed once they outnumber the children: the order stays, the positions
    // change, so the index is made anew (each removal pays for it in turn).
    const std::size_t holes = m_entries.size() - m_live;
    // Example: 10 entries with 4 live leave 6 holes, more than 4, so the entries shrink to 4 and
    // get a new 8-slot index.
    if (holes > m_live) {
        std::vector<Slot> index = emptyIndex(m_live);
        std::erase_if(m_entries, [](const SOCmnPointer<SOCmnElement>& e) { return !e; });
        m_entries.shrink_to_fit();
        rebuildIndex(std::move(index));
    }
    return true;
}

std::vector<SOCmnPointer<SOCmnElement>> SOCmnElementList::takeAll() {
    std::vector<SOCmnPointer<SOCmnElement>> all;
    std::lock_guard<std::mutex> g(m_lock);
    // All entries leave at once; the holes are dropped from the result, and the next add starts
    // from an empty index.
    all.swap(m_entries);
    std::vector<Slot>().swap(m_index);
    m_live = 0;
    std::erase_if(all, [](const SOCmnPointer<SOCmnElement>& e) { return !e; });
    return all;
}

// ---- SOCmnElement --------------------------------------------------------------------------------

SOCmnElement::SOCmnElement(std::uint32_t objectType) : SOCmnObject(objectType | kKitObjTypeElement) {}

SOCmnElement::~SOCmnElement() {
    // No Children block: nothing was ever added.
    Children* c = children();
    if (!c)
        return;
    // The children may outlive this element (a client may hold one); their back links must not
    // point at freed memory.
    for (SOCmnElementList* l : {&c->leaves, &c->branches})
        for (const SOCmnPointer<SOCmnElement>& e : l->takeAll())
            e->clearParentLink(this);
    for (const SOCmnPointer<SOCmnElement>& e : c->additional.snapshot())
        e->clearParentLink(this);
    // Emptied only after every additional element's link is cleared.
    c->additional.removeAll();
    delete c;
}

SOCmnElement::Children& SOCmnElement::makeChildren() {
    // Once made, the block is returned without the lock; the check under m_lock makes two racing
    // threads create only one block, published with a release store so a thread that sees the
    // pointer sees the block constructed.
    if (Children* c = children())
        return *c;
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    Children* c = m_children.load(std::memory_order_relaxed);
    if (!c) {
        c = new Children();
        m_children.store(c, std::memory_order_release);
    }
    return *c;
}

namespace {

// Never changed, never freed.
const SOCmnElementList& noChildren() {
    // A shared empty list for elements without children, so the getters can always return a
    // reference.
    static const SOCmnElementList* empty = new SOCmnElementList();
    return *empty;
}
const SOCmnAdditionalList& noAdditional() {
    static const SOCmnAdditionalList* empty = new SOCmnAdditionalList();
    return *empty;
}

} // namespace

const SOCmnElementList& SOCmnElement::getLeafList() const {
    Children* c = children();
    return c ? c->leaves : noChildren();
}

const SOCmnElementList& SOCmnElement::getBranchList() const {
    Children* c = children();
    return c ? c->branches : noChildren();
}

const SOCmnAdditionalList& SOCmnElement::getAdditionalList() const {
    Children* c = children();
    return c ? c->additional : noAdditional();
}

bool SOCmnElement::hasChildren() const {
    Children* c = children();
    // Additional elements do not count.
    return c && (!c->leaves.isEmpty() || !c->branches.isEmpty());
}

SOCmnString SOCmnElement::getName() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_name;
}

bool SOCmnElement::setName(const SOCmnString& name) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    // A named child's name keys its parent's index and is read there without this lock, so
    // renaming is refused while a parent is set.
    if (m_parent)
        return false;
    m_name = name;
    return true;
}

SOCmnElement* SOCmnElement::parentLink() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_parent;
}

SOCmnPointer<SOCmnElement> SOCmnElement::getParentBranch() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    // The parent clears this link (under this lock) before its memory goes, so the pointer is
    // valid here; tryAddRef fails while it is being destroyed.
    if (m_parent && m_parent->tryAddRef())
        return SOCmnPointer<SOCmnElement>(m_parent);
    return nullptr;
}

bool SOCmnElement::setParentBranch(SOCmnElement* parent) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    // Overwrites without checks: addChild sets the link it has claimed, removal sets null.
    m_parent = parent;
    return true;
}

bool SOCmnElement::claimParent(SOCmnElement* parent) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    // The claim fails while any parent holds the child, this one included, so the same element is
    // never added twice.
    if (m_parent)
        return false;
    m_parent = parent;
    return true;
}

void SOCmnElement::clearParentLink(const SOCmnElement* parent) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    // Only while the link still points at `parent`, so a link to a newer parent stays.
    if (m_parent == parent)
        m_parent = nullptr;
}

SOCmnString SOCmnElement::getItemID() const {
    // A root has an empty item id.
    if (is(kKitObjTypeRoot))
        return SOCmnString();
    std::string id = getName().str();
    SOCmnPointer<SOCmnElement> p = getParentBranch();
    // Example: under a root, branch "A" holds branch "B" holding "C": the id grows from "C" to
    // "B", kTreeDelimiter, "C" and then to "A", kTreeDelimiter, "B", kTreeDelimiter, "C"; the walk
    // also ends at an element whose parent is gone.
    while (p && !p->is(kKitObjTypeRoot)) {
        id = p->getName().str() + kTreeDelimiter + id;
        p = p->getParentBranch();
    }
    return id;
}

bool SOCmnElement::addChild(SOCmnElement* child, ListKind kind) {
    if (!child || child == this)
        return false;
    Children& c = makeChildren();
    // c.lock makes the duplicate check and the insertion one step against other adds and removals
    // on this element.
    std::lock_guard<std::recursive_mutex> g(c.lock);
    // Claimed before its name is read: from here on the name cannot change, and no other parent
    // can take the child at the same time.
    if (!child->claimParent(this))
        return false;
    SOCmnPointer<SOCmnElement> ref = SOCmnPointer<SOCmnElement>::addRefed(child);
    try {
        // Names are not checked for the additional list.
        if (kind == ListKind::Additional) {
            c.additional.add(ref);
        } else {
            const std::string_view name = child->m_name.str();
            // A name is either a leaf or a branch under one parent, never both.
            if (c.leaves.contains(name) || c.branches.contains(name)) {
                child->clearParentLink(this);
                return false;
            }
            c.named(kind).add(ref);
            // The bound only grows (removals leave it), so it stays an upper bound on every branch
            // name for findPath.
            if (kind == ListKind::Branch && name.size() > c.longestBranchName.load(std::memory_order_relaxed))
                c.longestBranchName.store(name.size(), std::memory_order_relaxed); // under c.lock
        }
    } catch (...) {
        child->clearParentLink(this); // out of memory: not added
        throw;
    }
    if (!child->setParentBranch(this)) {
        SOCmnPointer<SOCmnElement> gone;
        if (kind == ListKind::Additional)
            c.additional.removeValue(ref);
        else
            c.named(kind).remove(child, child->m_name.str(), gone);
        child->clearParentLink(this);
        return false;
    }
    return true;
}

bool SOCmnElement::removeChild(SOCmnElement* child, ListKind kind) {
    Children* c = children();
    if (!child || !c)
        return false;
    // The reference keeps the child alive to the end, even when the removal drops the list's
    // reference.
    SOCmnPointer<SOCmnElement> ref = SOCmnPointer<SOCmnElement>::addRefed(child);
    // A copy taken under the child's lock: an element that is not a child here may be renamed
    // meanwhile (then it is not found, as it is not here).
    const SOCmnString name = kind == ListKind::Additional ? SOCmnString() : child->getName();
    {
        std::lock_guard<std::recursive_mutex> g(c->lock);
        SOCmnPointer<SOCmnElement> gone;
        const bool removed = kind == ListKind::Additional ? c->additional.removeValue(ref)
                                                          : c->named(kind).remove(child, name.str(), gone);
        if (!removed)
            return false;
    }
    // The links are cleared after c->lock is released.
    child->setParentBranch(nullptr);
    child->clearParentLink(this);
    return true;
}

void SOCmnElement::removeAll(ListKind kind) {
    Children* c = children();
    if (!c)
        return;
    // The taken references keep the children alive while their links are cleared outside the lock.
    std::vector<SOCmnPointer<SOCmnElement>> gone;
    {
        std::lock_guard<std::recursive_mutex> g(c->lock);
        if (kind == ListKind::Additional) {
            gone = c->additional.snapshot();
            c->additional.removeAll();
        } else {
            gone = c->named(kind).takeAll();
        }
    }
    for (const SOCmnPointer<SOCmnElement>& e : gone) {
        e->setParentBranch(nullptr);
        e->clearParentLink(this);
    }
}

bool SOCmnElement::addLeaf(SOCmnElement* leaf) {
    return addChild(leaf, ListKind::Leaf);
}
bool SOCmnElement::addBranch(SOCmnElement* branch) {
    return addChild(branch, ListKind::Branch);
}
bool SOCmnElement::addAdditionalElement(SOCmnElement* element) {
    return addChild(element, ListKind::Additional);
}
bool SOCmnElement::removeLeaf(SOCmnElement* leaf) {
    return removeChild(leaf, ListKind::Leaf);
}
bool SOCmnElement::removeBranch(SOCmnElement* branch) {
    return removeChild(branch, ListKind::Branch);
}
bool SOCmnElement::removeAdditionalElement(SOCmnElement* element) {
    return removeChild(element, ListKind::Additional);
}
void SOCmnElement::removeAllLeaves() {
    removeAll(ListKind::Leaf);
}
void SOCmnElement::removeAllBranches() {
    removeAll(ListKind::Branch);
}
void SOCmnElement::removeAllAdditionalElements() {
    removeAll(ListKind::Additional);
}

SOCmnPointer<SOCmnElement> SOCmnElement::findPath(std::string_view path, ListKind kind,
                                                  bool recursive) const {
    Children* c = children();
    if (!c)
        return nullptr;
    auto direct = [&](std::string_view name) -> SOCmnPointer<SOCmnElement> {
        if (kind == ListKind::Leaf)
            return c->leaves.find(name);
        if (kind == ListKind::Branch)
            return c->branches.find(name);
        // The Additional kind (findChild) searches leaves, then branches, not the additional list.
        SOCmnPointer<SOCmnElement> e = c->leaves.find(name);
        return e ? e : c->branches.find(name);
    };
    // The whole path is first tried as one name.
    if (SOCmnPointer<SOCmnElement> e = direct(path))
        return e;
    if (!recursive)
        return nullptr;
    // A front part longer than every branch name names no branch: the walk ends there.
    const std::size_t longest = c->longestBranchName.load(std::memory_order_relaxed);
    // Example: "A.B.C" (with "." as delimiter) tries branch "A" with "B.C", then branch "A.B" with
    // "C"; the first hit wins. A prefix of pos characters longer than the longest branch name ends
    // the loop.
    for (std::size_t pos = path.find(kTreeDelimiter); pos != std::string_view::npos && pos <= longest;
         pos = path.find(kTreeDelimiter, pos + 1)) {
        SOCmnPointer<SOCmnElement> b = c->branches.find(path.substr(0, pos));
        if (!b)
            continue;
        if (SOCmnPointer<SOCmnElement> e = b->findPath(path.substr(pos + 1), kind, true))
            return e;
    }
    return nullptr;
}

SOCmnPointer<SOCmnElement> SOCmnElement::findLeaf(std::string_view name, bool recursive) const {
    return findPath(name, ListKind::Leaf, recursive);
}

SOCmnPointer<SOCmnElement> SOCmnElement::findBranch(std::string_view name, bool recursive) const {
    return findPath(name, ListKind::Branch, recursive);
}

SOCmnPointer<SOCmnElement> SOCmnElement::findChild(std::string_view name, bool recursive) const {
    return findPath(name, ListKind::Additional, recursive);
}

SOCmnPointer<SOCmnElement> SOCmnElement::findAdditionalElement(std::string_view name) const {
    Children* c = children();
    if (!c)
        return nullptr;
    // The additional list is searched one element at a time by each element's name, read under
    // that element's lock.
    return c->additional.findIf(
        [&](const SOCmnPointer<SOCmnElement>& e) { return e->getName().str() == name; });
}

bool SOCmnElement::isBrowsable(SOCmnObject* /*server*/) {
    // Every element is browsable for any server.
    return true;
}

SOCmnString SOCmnElement::getObjTraceId() const {
    SOCmnString n = getName();
    // An unnamed element falls back to the base trace id.
    return n.isEmpty() ? SOCmnObject::getObjTraceId() : n;
}
