// The process's working folder, where a run writes "vesk_files/".
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/caller_text.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Where a deleted working folder was: the kernel still names it
// ("/proc/self/cwd" reads "<path> (deleted)" on Linux), else the shell's
// PWD. None when neither tells.
inline py::object deleted_folder_path() {
    std::string path;
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/cwd", buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        path.assign(buffer, static_cast<std::size_t>(n));
        const std::string mark = " (deleted)";
        if (path.size() > mark.size() &&
            path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
            path.resize(path.size() - mark.size());
    } else if (const char *pwd = std::getenv("PWD")) {
        path = pwd;
    }
    if (path.empty()) return py::none();
    return fs_text(path);
}

// The working folder's path (os.getcwd()). A folder deleted (or moved away)
// while the process stays in it has no path any more: os.getcwd() fails with
// a bare FileNotFoundError, and so does every library that resolves a
// relative path, some of them while they load. This names the folder.
inline py::object working_folder() {
    py::module_ os = py::module_::import("os");
    try {
        return os.attr("getcwd")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        py::object path = deleted_folder_path();
        const std::string which =
            path.is_none() ? std::string("the working folder")
                           : "the working folder " + quoted(path);
        const std::string message =
            which + " no longer exists (it was deleted or moved while the process was in it), "
                    "so the run cannot write its images and charts under \"vesk_files/\" there; "
                    "change to an existing folder first (os.chdir)";
        py::raise_from(e, PyExc_FileNotFoundError, message.c_str());
        throw py::error_already_set();
    }
}

}  // namespace veskor
