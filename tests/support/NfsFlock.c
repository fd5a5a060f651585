/* flock() as the kernel's NFS client takes it, preloaded into a program under test: as a POSIX lock
 * of the whole file, so an exclusive lock needs a descriptor open for writing (a folder's never is)
 * and fails with EBADF otherwise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if ((operation & LOCK_EX) != 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  return real(fd, operation);
}
