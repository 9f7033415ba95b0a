/*
 * Maps an Open Interface outcome detail code to a fixed trace text. Code 2 and any code not listed
 * give "NoDetails".
 */
#include "srv/app/ComUnitResult.h"

const char* ComUnitResult::getText(std::int32_t detail) {
    switch (detail) {
    case 0:
        return "Success";
    case 1:
        return "CallNoLongerExists";
    case 3:
        return "GeneralFailure";
    case 4:
        return "NoConnection";
    case 5:
        return "InvalidParameter";
    case 6:
        return "DeviceBusy";
    default:
        return "NoDetails";
    }
}
