#pragma once
// The whole work-item family: bound items, asynchronous items with their futures, and posting.
#include "runtime/Future.h"
#include "runtime/WorkItemAsync.h"
#include "runtime/WorkItemBase.h"
#include "runtime/WorkItemPost.h"
#include "runtime/WorkItemSync.h"
