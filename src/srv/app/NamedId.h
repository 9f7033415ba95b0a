#pragma once
// The two fixed vocabularies that every subsystem shares: the named identifiers (datapoint types,
// item properties and a few others, each a 32-bit identifier with a display name) and the
// datapoint-type table with its name/index conversions and default state names.
//
// Thread contract: the tables exist before main() runs. Names of the item-property records can be
// replaced while config.xml is read; getName() and setName() take a lock of their own, so a
// reader on another thread always sees a whole name.
#include <cstdint>
#include <mutex>
#include <span>

#include "kit/SOCmnString.h"

class NamedId {
public:
    NamedId(std::uint32_t id, const char* name) : m_id(id), m_name(name) {}
    NamedId(const NamedId&) = delete;
    NamedId& operator=(const NamedId&) = delete;

    std::uint32_t getId() const { return m_id; }
    SOCmnString getName() const;
    void setName(const SOCmnString& name);
    // Counts the renames of all records; a reader that keeps names made from the records knows
    // by a changed count that they may be stale.
    static std::uint64_t generation();

private:
    const std::uint32_t m_id;
    mutable std::mutex m_lock;
    SOCmnString m_name;
};

// Identifiers of the records.
namespace nid {
constexpr std::uint32_t DatapointType = 5001; // item property "Datapoint Type" (shares 5001 with "Call")
constexpr std::uint32_t Routing = 10000;
constexpr std::uint32_t Priority = 10001;
constexpr std::uint32_t Partial = 10002;
constexpr std::uint32_t StartChime = 10003;
constexpr std::uint32_t EndChime = 10004;
constexpr std::uint32_t LiveSpeech = 10005;
constexpr std::uint32_t AudioInput = 10006;
constexpr std::uint32_t Messages = 10008;
constexpr std::uint32_t Repeat = 10009;
constexpr std::uint32_t CallId = 10010;
constexpr std::uint32_t CallItemId = 10011;
constexpr std::uint32_t BgmChannel = 10012;
constexpr std::uint32_t EventId = 10020;
constexpr std::uint32_t EventState = 10021;
constexpr std::uint32_t AddTimestamp = 10022;
constexpr std::uint32_t AckTimestamp = 10023;
constexpr std::uint32_t ResolveTimestamp = 10024;
constexpr std::uint32_t ResetTimestamp = 10025;
constexpr std::uint32_t Hierarchy = 6666;
constexpr std::uint32_t Cmd = 0x00434D44; // 'C' 'M' 'D'
} // namespace nid

// The 39 records in table order.
std::span<NamedId> namedIdTable();
// The record of an identifier. For 5001 this is the item property "Datapoint Type" (the first
// record with that identifier); the datapoint type "Call" is record 2 of the table. Every
// identifier in nid:: has a record; an identifier without one is a programming error and gives
// a reference to a record with identifier 0 and an empty name.
NamedId& namedId(std::uint32_t id);

// Datapoint types 5001..5018 are indexes 0..17.
constexpr std::uint32_t kFirstDatapointType = 5001;
constexpr std::uint32_t kDatapointTypeCount = 18;

// Index 0..17 of the type whose name equals `name` without regard to case, or -1.
std::int32_t DatapointName2Index(SOCmnString name);
// The type's constant name, or the empty text for an index of 18 or more.
const char* DatapointIndex2Name(std::uint32_t index);
// Default state name of a type's state, or "" where there is none.
const char* DatapointState2Name(std::uint32_t typeIndex, std::uint32_t stateIndex);
