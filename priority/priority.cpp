/*
 * Turns the text of a combo-box entry into a priority class, and applies a class to the running
 * process by setting the scheduling policy and nice value of each of its threads, as listed under
 * /proc/self/task. The return values of the system calls are never checked, so a thread whose
 * change is refused keeps its old scheduling.
 */
#include "priority.h"

#include <QDir>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace priority {

// The match is exact and case-sensitive against four fixed names, so a lowercase "alta" gives
// std::nullopt.
std::optional<std::int32_t> priorityClassOf(const QString &text)
{
    static const std::pair<const char *, std::int32_t> entries[] = {
        {"Bassa", IdlePriorityClass},
        {"Normale", NormalPriorityClass},
        {"Alta", HighPriorityClass},
        {"Realtime", RealtimePriorityClass},
    };
    for (const auto &[name, cls] : entries)
        if (text == QLatin1String(name))
            return cls;
    return std::nullopt;
}

namespace {

// A tid of 0 names the caller in both sched_setscheduler and setpriority.
void applyTo(pid_t tid, std::int32_t priorityClass)
{
    sched_param param{};
    if (priorityClass == RealtimePriorityClass) {
        param.sched_priority = 1;
        sched_setscheduler(tid, SCHED_RR, &param);
        return;
    }
    // Any class other than idle, high or realtime, the normal class included, gets nice 0.
    const int nice = priorityClass == IdlePriorityClass ? 19 : priorityClass == HighPriorityClass ? -10 : 0;
    // Leave a realtime policy first, then set the nice value.
    param.sched_priority = 0;
    sched_setscheduler(tid, SCHED_OTHER, &param);
    setpriority(PRIO_PROCESS, id_t(tid), nice);
}

}  // namespace

void impostapriorita(std::int32_t priorityClass)
{
    // On Linux the nice value and the policy belong to each thread.
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // When the directory cannot be listed, only the calling thread is changed.
    if (tasks.isEmpty()) {
        applyTo(0, priorityClass);
        return;
    }
    for (const QString &task : tasks)
        applyTo(pid_t(task.toInt()), priorityClass);
}

}  // namespace priority
