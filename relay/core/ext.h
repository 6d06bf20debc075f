// The relay's list of the extensions it accepts, each one module (proto/link/extreg.h).
#pragma once
#include "proto/link/extreg.h"
#include "relay/core/client.h"

struct RssData;

const ExtRegistry<RssData, ClientRec>& RssExtensions();
