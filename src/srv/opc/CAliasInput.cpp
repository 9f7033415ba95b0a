/*
 * Setters for an input alias's four texts; each trims the given text through namelist::trim and
 * replaces the stored one with the result.
 */
#include "srv/opc/CAliasInput.h"

#include "runtime/NameList.h"

void CAliasInput::setAliasId(SOCmnString text) {
    m_aliasId = SOCmnString(namelist::trim(text.str()));
}

bool CAliasInput::setName(const SOCmnString& text) {
    // Always returns true, so even a name that trims to nothing is accepted.
    m_aliasName = SOCmnString(namelist::trim(text.str()));
    return true;
}

void CAliasInput::setBackupName(SOCmnString text) {
    m_backupName = SOCmnString(namelist::trim(text.str()));
}

void CAliasInput::setUnitName(SOCmnString text) {
    m_unitName = SOCmnString(namelist::trim(text.str()));
}
