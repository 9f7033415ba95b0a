#pragma once
// The whole work-item family: bound items, asynchronous items with their futures, and posting.
#include "srv/core/Future.h"
#include "srv/core/WorkItemAsync.h"
#include "srv/core/WorkItemBase.h"
#include "srv/core/WorkItemPost.h"
#include "srv/core/WorkItemSync.h"
