#pragma once
// The few COM calls the process entry makes. There is no COM here: joining the apartment and
// setting the process security only count, so that tests can check the entry pairs them.
//
// Thread contract: any thread.
#include "platform/HResult.h"

namespace platform {

HRESULT coInitializeMultithreaded();
void coUninitialize();
HRESULT coInitializeSecurityNoneIdentify();
// Number of joins not yet left (tests).
int comApartmentDepth();

} // namespace platform
