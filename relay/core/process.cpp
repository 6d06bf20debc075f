// The process's own state, one place for all of it (relay/core/process.h says why each is here).
#include "relay/core/process.h"

volatile sig_atomic_t rssPendingSignal = 0;
sigjmp_buf rssStopJmp;

namespace {
TtyData ttyData;
}
TtyData* pTtyData = &ttyData;
