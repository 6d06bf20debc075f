// lqterm's list of the extensions it offers, each one module (proto/link/extreg.h).
#pragma once
#include "proto/link/extreg.h"

struct TermData;
struct TermClient;

const ExtRegistry<TermData, TermClient>& TermExtensions();
