#pragma once
// The kit's work item: a reference-counted object that a worker thread runs once.
//
// Thread contract: execute() runs on the thread that takes the item; the reference count follows
// SOCmnObject.
#include <cstdint>

#include "kit/SOCmnObject.h"

class SOCmnWorkItem : public SOCmnObject {
public:
    // Runs the item on the executing thread.
    virtual void execute() = 0;

protected:
    SOCmnWorkItem() = default;
    explicit SOCmnWorkItem(std::uint32_t objectType) : SOCmnObject(objectType) {}
    ~SOCmnWorkItem() override = default;
};
