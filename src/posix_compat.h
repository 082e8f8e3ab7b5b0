// posix_compat.h: open flags and pread where a platform lacks them (internal).
//
// A flag a platform does not have is a no-op there (Windows has neither
// links that open() follows nor FIFOs, and opens every file as bytes only
// with O_BINARY); pread is a seek and a read.
#ifndef VORLAP_POSIX_COMPAT_H
#define VORLAP_POSIX_COMPAT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifdef _WIN32
#include <io.h>
static inline ssize_t pread(int fd, void *buf, size_t n, off_t at) {
    if (lseek(fd, at, SEEK_SET) == static_cast<off_t>(-1)) return -1;
    return read(fd, buf, static_cast<unsigned>(n));
}
#endif

#endif  // VORLAP_POSIX_COMPAT_H
