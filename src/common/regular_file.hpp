// Paths a caller hands in to be read as files. Only a regular file's bytes
// are read: reading a device such as /dev/zero may never end, and opening a
// named pipe waits for a writer, so such paths are refused by name before
// anything opens them. A reader that opens the path later opens it with
// `open_regular_file`: the name may meanwhile name something else.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/caller_text.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// What a file of this mode is when it is not a regular file ("a named
// pipe"), or null for a regular file.
inline const char *kind_of_file(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    return S_ISDIR(mode)    ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a named pipe"
           : S_ISSOCK(mode) ? "a socket"
                            : "a special file";
}

// What `path` names when it is not a regular file, or null for a regular
// file and for a path that cannot be looked at (the reader's own error names
// that one).
inline const char *not_regular_file(const FsPath &path) {
    struct stat info {};
    if (::stat(path.native.c_str(), &info) != 0) return nullptr;
    return kind_of_file(info.st_mode);
}

// The ValueError that refuses `path`, what it is (`kind`), and `only` (what a
// file is needed for: "only an image file can be drawn").
[[noreturn]] inline void refuse_file(const FsPath &path, const char *kind, const std::string &only) {
    throw py::value_error(quoted(path.text) + " is not a regular file (" + kind + "): " + only);
}

inline void require_regular_file(const FsPath &path, const std::string &only) {
    if (const char *kind = not_regular_file(path)) refuse_file(path, kind, only);
}

[[noreturn]] inline void raise_file_error(const FsPath &path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.text.ptr());
    throw py::error_already_set();
}

// A descriptor for reading `path`, refused (as `require_regular_file` refuses
// it) unless what was opened is a regular file. Nothing can block in the
// open: a named pipe opened without waiting has no writer to wait for, and a
// terminal never becomes the process's own; reads of a regular file ignore
// O_NONBLOCK. A path that cannot be opened raises the OSError that `open`
// raises.
inline int open_regular_file(const FsPath &path, const std::string &only) {
    int fd;
    for (;;) {
        fd = ::open(path.native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != EINTR) break;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (fd < 0) raise_file_error(path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        raise_file_error(path);
    }
    if (const char *kind = kind_of_file(info.st_mode)) {
        ::close(fd);
        refuse_file(path, kind, only);
    }
    return fd;
}

}  // namespace veskor
