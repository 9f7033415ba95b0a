#pragma once
// An element of one of the kit's trees (the DA namespace, the AE event and area spaces, the
// server object roots): a named, reference-counted object with a parent and three child lists,
// branches, leaves and additional elements (a tag's properties, a category's attributes). The
// children keep their insertion order; branches and leaves are found by name through an index
// that keys them by their own names (it holds no copy of a name: a child's name cannot change
// while it has a parent); within one parent no branch and no leaf share a name.
//
// A parent holds one reference on each child; a child knows its parent only by a back link that
// holds none: getParentBranch() hands the parent out only while it is alive, and a parent that
// goes clears the back links of its children.
//
// The item id of an element is the path of names from below its tree's root down to it, joined by
// the tree delimiter '.'; a root's item id is empty. Lookups by name can also walk such a path
// (recursive): "Node.Tag" finds the leaf Tag of the branch Node; names that contain the
// delimiter themselves are found as well, as every split of the path is tried. Only splits whose
// front part is no longer than the longest branch name ever added are looked up, so a path from a
// client costs time in proportion to its length, however many delimiters it holds.
//
// Most elements of a tree are leaves: the child lists, their lock and the index exist only from
// the first child on (one block, made under the element's own lock and kept until the element
// goes), so a leaf carries a pointer for them.
//
// Thread contract: every operation may be called from any thread. Lock order: a parent's child
// lock, then a child's own lock, then the parent's lists' locks (a small lock that is held for no more than
// a field's copy, never while another lock is taken). The child lock is held while a child's
// setParentBranch() hook runs (it must not add to or remove from the same parent on another
// thread and wait for it). Names are meant to be given before an element is added; renaming an
// element that has a parent (or is being added to one) is refused, so the parent's index never
// goes stale.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "kit/KitList.h"
#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"

class SOCmnElement;
using SOCmnAdditionalList = KitList<SOCmnPointer<SOCmnElement>>;

// The branches or the leaves of one element, in the order added, each held by one reference. The
// index is an open-addressing table of positions in that order, keyed by the children's own names
// (with the low half of each name's hash beside the position): a child costs a pointer and a
// table slot, however long its name. A removed child leaves a hole in the order that is closed
// (and the index rebuilt) once the holes outnumber the children.
//
// Thread contract: reads from any thread, under the list's own lock; changes only by the owning
// element, under its child lock.
class SOCmnElementList {
public:
    SOCmnElementList() = default;
    SOCmnElementList(const SOCmnElementList&) = delete;
    SOCmnElementList& operator=(const SOCmnElementList&) = delete;

    // A copy of the children in order, taken under the lock.
    std::vector<SOCmnPointer<SOCmnElement>> snapshot() const;
    std::size_t size() const;
    bool isEmpty() const { return size() == 0; }

private:
    friend class SOCmnElement;
    struct Slot {
        std::uint32_t hash;
        std::uint32_t pos; // kFree: the slot is free
    };
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

    SOCmnPointer<SOCmnElement> find(std::string_view name) const;
    bool contains(std::string_view name) const;
    // The child's name must not change while it is in the list.
    void add(SOCmnPointer<SOCmnElement> child);
    // Takes the child (named name) out into gone, to be released after the lock; false when it
    // is not here.
    bool remove(const SOCmnElement* child, std::string_view name, SOCmnPointer<SOCmnElement>& gone);
    // Takes every child out, in order, and frees the list's memory.
    std::vector<SOCmnPointer<SOCmnElement>> takeAll();

    static std::uint32_t hashOf(std::string_view name);
    // Slot index of name (or of child when given), or kFree; caller holds the lock.
    std::size_t findSlot(std::string_view name, std::uint32_t hash, const SOCmnElement* child) const;
    void insertSlot(std::uint32_t hash, std::uint32_t pos);
    void eraseSlot(std::size_t slot);
    // A free index with room for the children; then index made the list's, holding m_entries.
    static std::vector<Slot> emptyIndex(std::size_t children);
    void rebuildIndex(std::vector<Slot> index);

    mutable std::mutex m_lock;
    std::vector<SOCmnPointer<SOCmnElement>> m_entries; // null where a child was removed
    std::vector<Slot> m_index;                         // size a power of two, or empty
    std::uint32_t m_live = 0;
};

class SOCmnElement : public SOCmnObject {
public:
    static constexpr char kTreeDelimiter = '.';

    explicit SOCmnElement(std::uint32_t objectType = kKitObjTypeElement);

    SOCmnString getName() const;
    // False when the element has a parent (rename it before adding it).
    virtual bool setName(const SOCmnString& name);

    // The parent with a reference for the caller, or null.
    SOCmnPointer<SOCmnElement> getParentBranch() const;
    // Hook called by the parent when the element is added (parent) or removed (null). The
    // kit's operation sets the back link and returns true; an override calls it first. An add
    // whose hook returns false is undone.
    virtual bool setParentBranch(SOCmnElement* parent);

    // The element's path below its tree's root (see above); overridden by properties.
    virtual SOCmnString getItemID() const;

    // Adds a child; false (nothing added) for null, for an element that already has a parent,
    // for a name taken by a branch or leaf of this element, or when the hook refuses.
    virtual bool addLeaf(SOCmnElement* leaf);
    virtual bool addBranch(SOCmnElement* branch);
    // Additional elements are kept in insertion order without a name index.
    virtual bool addAdditionalElement(SOCmnElement* element);
    bool removeLeaf(SOCmnElement* leaf);
    bool removeBranch(SOCmnElement* branch);
    bool removeAdditionalElement(SOCmnElement* element);
    void removeAllLeaves();
    void removeAllBranches();
    void removeAllAdditionalElements();

    // The leaf / branch of that name with a reference, or null. Recursive: the name may be a
    // path through branches below this element.
    SOCmnPointer<SOCmnElement> findLeaf(std::string_view name, bool recursive = false) const;
    SOCmnPointer<SOCmnElement> findBranch(std::string_view name, bool recursive = false) const;
    // A leaf or a branch of that name (path when recursive).
    SOCmnPointer<SOCmnElement> findChild(std::string_view name, bool recursive = false) const;
    // The first additional element of that name.
    SOCmnPointer<SOCmnElement> findAdditionalElement(std::string_view name) const;

    // The child lists themselves: walk a snapshot (the additional list may also be walked under
    // its lock, KitList::Guard). Children are added and removed only through the operations above.
    // An element that never had children hands out a list that stays empty.
    const SOCmnElementList& getLeafList() const;
    const SOCmnElementList& getBranchList() const;
    const SOCmnAdditionalList& getAdditionalList() const;
    bool hasChildren() const;

    // Whether the element shows in browsing for the given server object. Default: true.
    virtual bool isBrowsable(SOCmnObject* server);

    SOCmnString getObjTraceId() const override;

protected:
    ~SOCmnElement() override;

private:
    enum class ListKind { Leaf, Branch, Additional };
    struct Children {
        std::recursive_mutex lock; // makes name check and insertion one step
        // Length of the longest name a branch had when it was added (it never shrinks): no split
        // of a path with a longer front part can name a branch.
        std::atomic<std::size_t> longestBranchName{0};
        SOCmnElementList leaves;
        SOCmnElementList branches;
        SOCmnAdditionalList additional;
        SOCmnElementList& named(ListKind kind) { return kind == ListKind::Leaf ? leaves : branches; }
    };
    friend class SOCmnElementList; // reads m_name of its children (see claimParent)
    bool addChild(SOCmnElement* child, ListKind kind);
    bool removeChild(SOCmnElement* child, ListKind kind);
    void removeAll(ListKind kind);
    // The block, or null while the element never had a child.
    Children* children() const { return m_children.load(std::memory_order_acquire); }
    Children& makeChildren();
    SOCmnPointer<SOCmnElement> findPath(std::string_view path, ListKind kind, bool recursive) const;
    // Sets the back link to parent when the element has none; false when it has one. From then
    // on its name stays as it is until the link is cleared.
    bool claimParent(SOCmnElement* parent);
    // Clears the back link when it still names parent.
    void clearParentLink(const SOCmnElement* parent);
    SOCmnElement* parentLink() const;

    mutable SOCmnTinyLock m_lock; // name, parent link and the making of the children block
    SOCmnElement* m_parent = nullptr;
    SOCmnString m_name;
    std::atomic<Children*> m_children{nullptr};
};
