// What belongs to the process rather than to one relay. Everything a relay holds lives in its
// RssData record (relay/core/rss.h), which the relay's functions are handed; these few cannot be:
//
// - rssPendingSignal: the death signal (SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP) caught since the
//   main loop last looked. A signal handler is called with the signal's number alone, so it has no
//   record to write to; it leaves the number here, where a sig_atomic_t is all it may safely
//   write, and the loop's next pass starts the shutdown of its own relay. A fresh relay's tables
//   start with none pending (RssInitDispData).
// - rssStopJmp: where the alarm that bounds the wait for the stopped session returns to
//   (relay/core/session.cpp). The alarm's handler, like any, has nothing to carry it in.
// - pTtyData: the line's settings as they were before the relay changed them (relay/core/tty.h).
//   They are the terminal's, not a relay's, and are put back whatever state a relay is in.
//
// The process also owns, by nature and not by choice, what the relay changes of it: the
// environment (DISPLAY for the session, LQ_NOKEEP for the caches), standard error (the log file
// while the relay runs, relay/core/log.h), the signal dispositions and the exit status.
#pragma once
#include <csetjmp>
#include <csignal>

#include "relay/core/tty.h"

extern volatile sig_atomic_t rssPendingSignal;  // 0: none
extern sigjmp_buf rssStopJmp;
extern TtyData* pTtyData;
