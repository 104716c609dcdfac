#pragma once

// The codes of a take that takehold refuses before it reads the count, made as those of
// sharedkey/sharedkey.h are: bit 29 set, and low bytes of their own.
constexpr int kTakeRefusedTail = 0x20000041;  // a command tail that is neither empty nor a holder's
constexpr int kTakeRefusedLock = 0x20000042;  // the release lock, not had within its bound
