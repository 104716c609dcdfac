#pragma once

// holdcheck's one switch: reconcile, as every take and release does, before showing.
constexpr const char* kHoldcheckReconcileSwitch = "/reconcile";

// Its exit codes.
constexpr int kHoldcheckAsItShouldBe = 0;  // no holder gone, and the count is what the records say
constexpr int kHoldcheckDiffers = 1;       // a holder is gone, or the count is below the records
constexpr int kHoldcheckUnknown = 2;       // the count, a record or an entry cannot be read or resolved
constexpr int kHoldcheckRefusedTail = 3;   // a command tail other than none or the switch; nothing shown
