// The local time zone, read once for the process.
#pragma once

namespace store {

/// Without a TZ of its own, the C library looks at /etc/localtime again on
/// every conversion to local time (a stat each time), and an archive run
/// converts several times per item. This points TZ at the system's zone
/// file, read once; a TZ set by the user stays as it is. Call it at the start
/// of a program, before any thread starts.
void readLocalTimeOnce();

}  // namespace store
