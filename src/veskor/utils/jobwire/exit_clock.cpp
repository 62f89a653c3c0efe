// The clock of a dying process, and the time each request has left.
#include "jobwire.hpp"

#include <algorithm>

namespace jobwire {

ExitClock g_exit;

// HUGE_VAL means this thread has no bound of its own; only the exit clock can bound it then.
thread_local double t_until = HUGE_VAL;

bool time_bounded() { return g_exit.running || t_until < HUGE_VAL; }

double time_left() {
    double left = t_until - seconds_now();
    // A worker's requests get the steps' share of the exit bound, others the job end's: with a 30
    // s wait, steps stop at 25 s and the end at 30 s.
    if (g_exit.running) left = std::min(left, g_exit.left(t_running_task != nullptr));
    return left;
}

double module_setting(const char *name) {
    return handles().module.attr(name).cast<double>();
}

double read_timeout() {
    const double read = module_setting("_READ_TIMEOUT");
    // The 0.1 floor keeps a spent bound from giving a zero or negative time-out: with -3 s left,
    // the read time-out is 0.1 s.
    return time_bounded() ? std::min(read, std::max(time_left(), 0.1)) : read;
}

py::object request_timeout() {
    double connect = module_setting("_CONNECT_TIMEOUT");
    if (time_bounded()) connect = std::min(connect, std::max(time_left(), 0.1));
    return py::make_tuple(connect, read_timeout());
}

[[noreturn]] void give_up_retrying(const py::object &pool, const py::object &url,
                                   py::object reason) {
    Handles &h = handles();
    if (reason.is_none())
        reason = h.response_error(g_exit.running ? "the process is exiting"
                                                 : "no time left for another attempt");
    py::object error = h.max_retry_error(pool, url, reason);
    // Raised as urllib3's MaxRetryError, so callers see it as a request whose retries ran out.
    PyErr_SetObject(h.max_retry_error.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace jobwire
