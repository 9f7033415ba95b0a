#include "kit/SOCmnElement.h"

#include <vector>

SOCmnElement::SOCmnElement(std::uint32_t objectType) : SOCmnObject(objectType | kKitObjTypeElement) {}

SOCmnElement::~SOCmnElement() {
    Children* c = children();
    if (!c)
        return;
    // The children may outlive this element (a client may hold one); their back links must not
    // point at freed memory.
    for (SOCmnElementList* l : {&c->leaves, &c->branches, &c->additional}) {
        for (const SOCmnPointer<SOCmnElement>& e : l->snapshot())
            e->clearParentLink(this);
        l->removeAll();
    }
    delete c;
}

SOCmnElementList& SOCmnElement::Children::list(ListKind kind) {
    switch (kind) {
    case ListKind::Leaf:
        return leaves;
    case ListKind::Branch:
        return branches;
    default:
        return additional;
    }
}

SOCmnElement::Children& SOCmnElement::makeChildren() {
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

const SOCmnElementList& noChildren() {
    static const SOCmnElementList* empty = new SOCmnElementList(); // never changed, never freed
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

const SOCmnElementList& SOCmnElement::getAdditionalList() const {
    Children* c = children();
    return c ? c->additional : noChildren();
}

bool SOCmnElement::hasChildren() const {
    Children* c = children();
    return c && (!c->leaves.isEmpty() || !c->branches.isEmpty());
}

SOCmnString SOCmnElement::getName() const {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    return m_name;
}

bool SOCmnElement::setName(const SOCmnString& name) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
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
    m_parent = parent;
    return true;
}

void SOCmnElement::clearParentLink(const SOCmnElement* parent) {
    std::lock_guard<SOCmnTinyLock> g(m_lock);
    if (m_parent == parent)
        m_parent = nullptr;
}

SOCmnString SOCmnElement::getItemID() const {
    if (is(kKitObjTypeRoot))
        return SOCmnString();
    std::string id = getName().str();
    SOCmnPointer<SOCmnElement> p = getParentBranch();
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
    std::lock_guard<std::recursive_mutex> g(c.lock);
    if (child->parentLink())
        return false;
    const SOCmnString name = child->getName();
    SOCmnPointer<SOCmnElement> ref = SOCmnPointer<SOCmnElement>::addRefed(child);
    if (kind == ListKind::Additional) {
        c.additional.add(ref);
    } else {
        if (c.leaves.contains(name) || c.branches.contains(name))
            return false;
        c.list(kind).add(name, ref);
        if (kind == ListKind::Branch &&
            name.getLength() > c.longestBranchName.load(std::memory_order_relaxed))
            c.longestBranchName.store(name.getLength(), std::memory_order_relaxed); // under c.lock
    }
    if (!child->setParentBranch(this)) {
        if (kind == ListKind::Additional)
            c.additional.removeValue(ref);
        else
            c.list(kind).remove(name);
        child->clearParentLink(this);
        return false;
    }
    return true;
}

bool SOCmnElement::removeChild(SOCmnElement* child, ListKind kind) {
    Children* c = children();
    if (!child || !c)
        return false;
    SOCmnPointer<SOCmnElement> ref = SOCmnPointer<SOCmnElement>::addRefed(child);
    {
        std::lock_guard<std::recursive_mutex> g(c->lock);
        if (!c->list(kind).removeValue(ref))
            return false;
    }
    child->setParentBranch(nullptr);
    child->clearParentLink(this);
    return true;
}

void SOCmnElement::removeAll(ListKind kind) {
    Children* c = children();
    if (!c)
        return;
    std::vector<SOCmnPointer<SOCmnElement>> gone;
    {
        std::lock_guard<std::recursive_mutex> g(c->lock);
        gone = c->list(kind).snapshot();
        c->list(kind).removeAll();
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
        const SOCmnString key(name);
        if (kind == ListKind::Leaf)
            return c->leaves.find(key);
        if (kind == ListKind::Branch)
            return c->branches.find(key);
        SOCmnPointer<SOCmnElement> e = c->leaves.find(key);
        return e ? e : c->branches.find(key);
    };
    if (SOCmnPointer<SOCmnElement> e = direct(path))
        return e;
    if (!recursive)
        return nullptr;
    // A front part longer than every branch name names no branch: the walk ends there.
    const std::size_t longest = c->longestBranchName.load(std::memory_order_relaxed);
    for (std::size_t pos = path.find(kTreeDelimiter); pos != std::string_view::npos && pos <= longest;
         pos = path.find(kTreeDelimiter, pos + 1)) {
        SOCmnPointer<SOCmnElement> b = c->branches.find(SOCmnString(path.substr(0, pos)));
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
    return c->additional.findIf(
        [&](const SOCmnPointer<SOCmnElement>& e) { return e->getName().str() == name; });
}

bool SOCmnElement::isBrowsable(SOCmnObject* /*server*/) {
    return true;
}

SOCmnString SOCmnElement::getObjTraceId() const {
    SOCmnString n = getName();
    return n.isEmpty() ? SOCmnObject::getObjTraceId() : n;
}
