// Round trips of this process to a database server, counted by the kernel.
//
// The Firebird client sends one TCP segment per request it waits on (the wire protocol puts
// each request in one packet and sets TCP_NODELAY), so the data segments a connection has
// sent count its round trips. Pure functions over /proc/self/fd; thread-safe.
#pragma once

#include <cstdint>

namespace nuvsec::bench {

// Data segments sent so far on this process's TCP connections to `port` (all TCP connections
// when `port` is 0). 0 when there is none, e.g. with the embedded engine.
std::int64_t TcpSegmentsSent(int port = 0);

}  // namespace nuvsec::bench
