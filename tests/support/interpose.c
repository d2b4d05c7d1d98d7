// A test shim loaded with LD_PRELOAD into a program under test. It counts
// the calls that make a change durable or change a name (rename, unlink,
// fsync, fdatasync, syncfs, in every variant) and, as told by the
// environment:
//   VESTRANO_KILL_AT=N         kills the process (SIGKILL) at call N, before
//                              the call is made;
//   VESTRANO_CALL_COUNT=FILE   writes the number of calls to FILE at exit;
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long calls;
static long killAt = -1;

__attribute__((constructor)) static void start(void)
{
    const char *at = getenv("VESTRANO_KILL_AT");
    if (at && *at)
        killAt = strtol(at, NULL, 10);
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

// One more call; the process dies here when this is the one.
static void point(void)
{
    if (__atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == killAt)
        kill(getpid(), SIGKILL);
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

int rename(const char *from, const char *to)
{
    point();
    return REAL(rename)(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    point();
    return REAL(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    point();
    return REAL(renameat2)(fromDir, from, toDir, to, flags);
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
