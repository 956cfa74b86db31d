/* Preloaded beside umockdev's preload into every process that uses a testbed: opening a
 * USB device node that the testbed declared inaccessible fails with EACCES, as it does on a
 * machine without the udev rule or before udev has applied its permissions. File modes
 * cannot say this to root, who opens any file, so the testbed writes a marker per node
 * (see UmockdevTestbed) and this library reads it on every open of a node:
 *   $UMOCKDEV_DIR/node-access/BBB-DDD   "never", or the CLOCK_MONOTONIC millisecond from
 *                                       which the node may be opened.
 * Anything else goes to the next definition of the function unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The bus and device numbers of a node path /dev/bus/usb/BBB/DDD as a program names it.
 * This library comes before umockdev's, so it sees the path before umockdev moves it into
 * the testbed's directory; the testbed's own files there are left alone. */
static int node_numbers(const char* path, unsigned* bus, unsigned* dev) {
    char tail;
    if (!path || strncmp(path, "/dev/bus/usb/", 13) != 0) {
        return 0;
    }
    return sscanf(path, "/dev/bus/usb/%3u/%3u%c", bus, dev, &tail) == 2;
}

static int node_denied(const char* path) {
    unsigned bus = 0, dev = 0;
    const char* root = getenv("UMOCKDEV_DIR");
    char marker[4096];
    char text[64] = {0};
    FILE* file;
    struct timespec now;
    unsigned long long from;
    if (!root || !node_numbers(path, &bus, &dev)) {
        return 0;
    }
    snprintf(marker, sizeof marker, "%s/node-access/%03u-%03u", root, bus, dev);
    file = fopen(marker, "re");
    if (!file) {
        return 0;
    }
    if (!fgets(text, sizeof text, file)) {
        text[0] = 0;
    }
    fclose(file);
    if (strncmp(text, "never", 5) == 0) {
        return 1;
    }
    from = strtoull(text, NULL, 10);
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000ull + (unsigned long long)now.tv_nsec / 1000000ull <
           from;
}

#define NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))

static mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    mode_t mode;
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    if (node_denied(path)) {
        errno = EACCES;
        return -1;
    }
    return NEXT("open", int (*)(const char*, int, mode_t))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    mode_t mode;
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    if (node_denied(path)) {
        errno = EACCES;
        return -1;
    }
    return NEXT("open64", int (*)(const char*, int, mode_t))(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    mode_t mode;
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    if (node_denied(path)) {
        errno = EACCES;
        return -1;
    }
    return NEXT("openat", int (*)(int, const char*, int, mode_t))(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    mode_t mode;
    va_start(args, flags);
    mode = mode_argument(flags, args);
    va_end(args);
    if (node_denied(path)) {
        errno = EACCES;
        return -1;
    }
    return NEXT("openat64", int (*)(int, const char*, int, mode_t))(dirfd, path, flags, mode);
}

/* What fortified callers (_FORTIFY_SOURCE, flags not known at compile time) call instead:
 * libusb opens its nodes this way. */
int __open_2(const char* path, int flags) {
    if (node_denied(path)) {
        errno = EACCES;
        return -1;
    }
    return NEXT("__open_2", int (*)(const char*, int))(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (node_denied(path)) {
        errno = EACCES;
        return -1;
    }
    return NEXT("__open64_2", int (*)(const char*, int))(path, flags);
}

int access(const char* path, int how) {
    if ((how & (R_OK | W_OK)) && node_denied(path)) {
        errno = EACCES;
        return -1;
    }
    return NEXT("access", int (*)(const char*, int))(path, how);
}
