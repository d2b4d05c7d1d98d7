// A test shim loaded with LD_PRELOAD into a program under test. It counts
// the calls that make a change durable or give or take a name (rename,
// link, unlink, fsync, fdatasync, syncfs, in every variant) and, as told by
// the environment:
//   VESTRANO_KILL_AT=N         kills the process (SIGKILL) at call N, before
//                              the call is made;
//   VESTRANO_TERM_AT=N         sends the process SIGTERM at call N, before the
//                              call is made, as a stop asked by the system in
//                              the middle of the work (the process goes on);
//   VESTRANO_CALL_COUNT=FILE   writes the number of calls to FILE at exit;
//   VESTRANO_CALL_LOG=FILE     appends a line to FILE for each rename and
//                              link: the call and its two paths;
//   VESTRANO_TAKE_NAME=END     before the first rename or link to a name
//                              ending with END, creates a file of that name
//                              holding "taken", as another writer getting
//                              there first would;
//   VESTRANO_TMPFILE_REFUSED=1 makes every open of an unnamed file
//                              (O_TMPFILE) fail with EOPNOTSUPP, as FUSE,
//                              network and older file systems do;
//   VESTRANO_COUNT_WRITES=1    counts (and kills at) every pwrite too, for
//                              files changed in place;
//   VESTRANO_SYNC_FAILS=1      makes every fsync, fdatasync and syncfs fail
//                              with EIO, as a disk that lost writes says;
//   VESTRANO_UNLINK_RENAME_FROM=FROM, VESTRANO_UNLINK_RENAME_TO=TO
//                              before unlinking a file whose name ends with
//                              FROM, renames it to end with TO instead, as a
//                              mail client changing a message's flags at
//                              that moment would (the unlink then misses it).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long calls;
static long killAt = -1;
static long termAt = -1;

__attribute__((constructor)) static void start(void)
{
    const char *at = getenv("VESTRANO_KILL_AT");
    if (at && *at)
        killAt = strtol(at, NULL, 10);
    const char *term = getenv("VESTRANO_TERM_AT");
    if (term && *term)
        termAt = strtol(term, NULL, 10);
}

__attribute__((destructor)) static void finish(void)
{
    const char *file = getenv("VESTRANO_CALL_COUNT");
    if (!file || !*file)
        return;
    FILE *f = fopen(file, "w");
    if (f) {
        fprintf(f, "%ld\n", __atomic_load_n(&calls, __ATOMIC_SEQ_CST));
        fclose(f);
    }
}

// One more call; the process dies here (or is asked to stop) when this is
// the one.
static void point(void)
{
    const long n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    if (n == killAt)
        kill(getpid(), SIGKILL);
    if (n == termAt)
        kill(getpid(), SIGTERM);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// The flag change of a message at the moment of its deletion.
static void renameFirst(int dirfd, const char *path)
{
    const char *from = getenv("VESTRANO_UNLINK_RENAME_FROM"), *toEnd = getenv("VESTRANO_UNLINK_RENAME_TO");
    if (!from || !*from || !toEnd)
        return;
    const size_t fromLen = strlen(from), len = strlen(path);
    if (len < fromLen || strcmp(path + len - fromLen, from) != 0)
        return;
    char to[PATH_MAX];
    if (snprintf(to, sizeof to, "%.*s%s", (int)(len - fromLen), path, toEnd) >= (int)sizeof to)
        return;
    REAL(renameat)(dirfd, path, dirfd, to);
}

// One line of the call log: "CALL FROM TO", written at once (O_APPEND), so
// that the lines of two threads never mix.
static void logCall(const char *call, const char *from, const char *to)
{
    const char *file = getenv("VESTRANO_CALL_LOG");
    if (!file || !*file)
        return;
    char line[2 * PATH_MAX + 64];
    const int n = snprintf(line, sizeof line, "%s %s %s\n", call, from, to);
    const int fd = REAL(open)(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (n > 0 && n < (int)sizeof line && write(fd, line, (size_t)n) < 0) {
        // nothing to do: the test reading the log sees the line missing
    }
    close(fd);
}

// Another writer takes the name first, once.
static int nameTaken;
static void takeName(int dirfd, const char *to)
{
    const char *end = getenv("VESTRANO_TAKE_NAME");
    if (!end || !*end)
        return;
    const size_t endLen = strlen(end), len = strlen(to);
    if (len < endLen || strcmp(to + len - endLen, end) != 0 || __atomic_exchange_n(&nameTaken, 1, __ATOMIC_SEQ_CST))
        return;
    const int fd = REAL(openat)(dirfd, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, "taken", 5) < 0) {
            // the test sees an empty file instead
        }
        close(fd);
    }
}

int rename(const char *from, const char *to)
{
    point();
    takeName(AT_FDCWD, to);
    logCall("rename", from, to);
    return REAL(rename)(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    point();
    takeName(toDir, to);
    logCall("renameat", from, to);
    return REAL(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    point();
    takeName(toDir, to);
    logCall("renameat2", from, to);
    return REAL(renameat2)(fromDir, from, toDir, to, flags);
}

int link(const char *from, const char *to)
{
    point();
    takeName(AT_FDCWD, to);
    logCall("link", from, to);
    return REAL(link)(from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    point();
    takeName(toDir, to);
    logCall("linkat", *from ? from : "(descriptor)", to);
    return REAL(linkat)(fromDir, from, toDir, to, flags);
}

// An open of an unnamed file, refused when told so. Other opens are neither
// counted nor changed.
static int tmpfileRefused(int flags)
{
    const char *refused = getenv("VESTRANO_TMPFILE_REFUSED");
    if ((flags & O_TMPFILE) != O_TMPFILE || !refused || !*refused)
        return 0;
    errno = EOPNOTSUPP;
    return 1;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return tmpfileRefused(flags) ? -1 : REAL(openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return tmpfileRefused(flags) ? -1 : REAL(openat64)(dirfd, path, flags, mode);
}

int unlink(const char *path)
{
    point();
    renameFirst(AT_FDCWD, path);
    return REAL(unlink)(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    point();
    if (!(flags & AT_REMOVEDIR))
        renameFirst(dirfd, path);
    return REAL(unlinkat)(dirfd, path, flags);
}

// A sync that the disk failed.
static int syncFails(void)
{
    const char *fail = getenv("VESTRANO_SYNC_FAILS");
    if (!fail || !*fail)
        return 0;
    errno = EIO;
    return 1;
}

// Writes in place count only when asked (VESTRANO_COUNT_WRITES=1), so that
// the kill points of the programs that do not ask stay where they were.
static int countWrites(void)
{
    const char *on = getenv("VESTRANO_COUNT_WRITES");
    return on && *on == '1';
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    if (countWrites())
        point();
    return REAL(pwrite)(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    if (countWrites())
        point();
    return REAL(pwrite64)(fd, data, size, offset);
}

int fsync(int fd)
{
    point();
    return syncFails() ? -1 : REAL(fsync)(fd);
}

int fdatasync(int fd)
{
    point();
    return syncFails() ? -1 : REAL(fdatasync)(fd);
}

int syncfs(int fd)
{
    point();
    return syncFails() ? -1 : REAL(syncfs)(fd);
}
