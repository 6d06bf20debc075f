// lqterm's line: a serial device (-line) or, without one, a pseudo-terminal whose far side is the
// controlling terminal of the command given after "--" (the relay, usually through a login). The
// link reads and writes it directly, or with -simulate through the line simulator, whose relay end
// the main loop pumps. -echo answers the line test on it instead of running the link.
#pragma once
#include "proto/link/link.h"

struct TermData;

void TermSetNonBlock(int fd);
// Opens t->opt.line at t->opt.speed, raw 8-bit without flow control; flush: what waits in it from
// before is thrown away (not when it is opened again under a running link). The descriptor, or -1
// after saying why.
int TermOpenSerial(TermData* t, bool flush = true);
// Starts t->opt.command on a new pseudo-terminal (t->child, t->slaveFd). The master's descriptor,
// or -1 after saying why.
int TermStartCommand(TermData* t);
// Notes, without waiting, whether the command has ended (t->childDone, t->childStatus).
void TermReapChild(TermData* t);
// Makes t->lineFd non-blocking and the link's input and output: the descriptor itself, or the
// simulator's end (set up with the -simulate options and outages) that TermPumpSim feeds.
void TermAttachLine(TermData* t);
// The link's input and output for t->lineFd (made non-blocking), without starting the simulator
// again: for a new line under a link that runs.
LinkIo TermLineIo(TermData* t);
// With -simulate: moves bytes between the descriptor (read only when readable) and the simulator.
// False once the descriptor has reached its end.
bool TermPumpSim(TermData* t, bool readable);
// True when nothing is waiting to go out on the line.
bool TermLineIdle(TermData* t);
// -echo: echoes the line test (TermEchoFeed) until the line ends, the command ends or SIGINT or
// SIGTERM arrives on sigFd (the signal handlers' pipe). Returns 0.
int TermRunEcho(TermData* t, int sigFd);
