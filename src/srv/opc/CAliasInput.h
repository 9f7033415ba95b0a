#pragma once
// An input alias of a device node: an alias id that a command may name instead of an audio input,
// and the two inputs it stands for: its name, used normally, and its backup name, used while the
// unit it names is in a failure state (see CNode::resolveInputAlias). Aliases are tags in kind
// only: they are never placed in the address space, so clients can neither browse, read nor write
// them.
//
// Thread contract: the four texts are written on the main thread while config.xml is read and
// only read afterwards (any thread), so they need no lock.
#include "kit/SOCmnString.h"
#include "srv/opc/CAliasTag.h"

class CAliasInput : public CAliasTag {
public:
    CAliasInput() = default;

    // Each setter stores the text with white space trimmed at both ends. setName sets the alias's
    // name, not an element name: an alias stays unnamed in the kit's trees.
    void setAliasId(SOCmnString text);
    bool setName(const SOCmnString& text) override;
    void setBackupName(SOCmnString text);
    void setUnitName(SOCmnString text);

    SOCmnString getAliasId() const { return m_aliasId; }
    // Hides the element name on purpose: an alias's name is the resource it stands for.
    SOCmnString getName() const { return m_aliasName; }
    SOCmnString getBackupName() const { return m_backupName; }
    SOCmnString getUnitName() const { return m_unitName; }

protected:
    ~CAliasInput() override = default;

private:
    SOCmnString m_aliasId;
    SOCmnString m_aliasName;
    SOCmnString m_backupName;
    SOCmnString m_unitName;
};
