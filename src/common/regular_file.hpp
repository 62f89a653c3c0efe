// Paths a caller hands in to be read as files. Only a regular file's bytes
// are read: reading a device such as /dev/zero may never end, and opening a
// named pipe waits for a writer, so such paths are refused by name before
// anything opens them.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <string>

#include "common/caller_text.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// What `path` names when it is not a regular file ("a named pipe"), or null
// for a regular file and for a path that cannot be looked at (the reader's
// own error names that one).
inline const char *not_regular_file(const FsPath &path) {
    struct stat info {};
    if (::stat(path.native.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return nullptr;
    return S_ISDIR(info.st_mode)    ? "a directory"
           : S_ISCHR(info.st_mode)  ? "a character device"
           : S_ISBLK(info.st_mode)  ? "a block device"
           : S_ISFIFO(info.st_mode) ? "a named pipe"
           : S_ISSOCK(info.st_mode) ? "a socket"
                                    : "a special file";
}

// Refuses a path that is not a regular file with a ValueError that names it,
// what it is, and `only` (what a file is needed for: "only an image file can
// be drawn").
inline void require_regular_file(const FsPath &path, const std::string &only) {
    const char *kind = not_regular_file(path);
    if (!kind) return;
    throw py::value_error(quoted(path.text) + " is not a regular file (" + kind + "): " + only);
}

}  // namespace veskor
