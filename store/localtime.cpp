/*
 * Sets TZ only when none is set, then reloads the zone.
 */
#include "localtime.h"

#include <cstdlib>
#include <ctime>

namespace store {

void readLocalTimeOnce()
{
    if (!std::getenv("TZ")) {
        setenv("TZ", ":/etc/localtime", 0);
        tzset();
    }
}

}  // namespace store
