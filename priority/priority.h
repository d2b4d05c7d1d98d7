// The priority of Vestrano's own process, chosen by name in the window
// or on the command line.
//
// Windows priority classes become Linux scheduling as follows (every thread
// of the process):
//   "Bassa"    idle class     -> nice 19, SCHED_OTHER
//   "Normale"  normal class   -> nice 0,  SCHED_OTHER
//   "Alta"     high class     -> nice -10, SCHED_OTHER
//   "Realtime" realtime class -> SCHED_RR, priority 1
// A change that the system refuses (raising the priority needs root or
// CAP_SYS_NICE) passes silently and the priority stays as it was.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace priority {

/// The Windows priority classes that the combo box offers.
enum PriorityClass : std::int32_t {
    IdlePriorityClass = 0x40,
    NormalPriorityClass = 0x20,
    HighPriorityClass = 0x80,
    RealtimePriorityClass = 0x100,
};

/// The class of an entry's exact text ("Bassa", "Normale", "Alta",
/// "Realtime"); nothing for any other text.
std::optional<std::int32_t> priorityClassOf(const QString &text);

/// Sets the scheduling of the current process for a priority class.
/// Failures are passed over.
void impostapriorita(std::int32_t priorityClass);

}  // namespace priority
