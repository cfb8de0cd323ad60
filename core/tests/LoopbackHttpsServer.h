#pragma once

// The loopback HTTPS server lives with the other test peers in testing/.
#include "../../testing/LoopbackHttpsServer.h"
