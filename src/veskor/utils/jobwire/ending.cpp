// The client's end: waiting for the steps while requests make progress,
// giving up what no longer moves, counting what was lost, and the job end.
#include "jobwire.hpp"

#include <algorithm>

namespace jobwire {

// Waits while requests make progress (see wait_while_moving).
void VeskLogger::wait_for_completion() {
    say("Waiting for logging to complete...");
    wait_while_moving(futures);
    futures = py::list();
}

// Ends the job once; later calls send nothing, and no step is taken any
// more. On a worker (a step's failure path) it only records the failure:
// the job end goes out from the caller's `finish` or the exit hook, with
// everything counted.
void VeskLogger::finish(bool error, py::object error_message) {
    if (t_running_task == this) {
        if (error) reject(text(error_message));
        return;
    }
    finished_ = true;
    end(error, error_message);
}

void VeskLogger::end(bool error, py::object error_message) {
    // One call ends the job; one made meanwhile (finish from another
    // thread) returns as a repeated call does. A call that fails before
    // the job end is claimed leaves the end to the next one (the exit hook).
    if (ended_ || ending_) return;
    ending_ = true;
    struct Claim {
        VeskLogger *client;
        ~Claim() {
            if (!client->ended_) client->ending_ = false;
        }
    } claim{this};
    closing_ = true;
    std::string shown = failure_;  // the failure line already printed, if any
    if (shown.empty()) {
        announce(error, error_message);
        if (error) shown = text(error_message);
    }
    try {
        wait_for_steps();
    } catch (py::error_already_set &e) {
        // Interrupted while waiting: what is still pending is given up and
        // the job ends as failed, naming the interruption; the caller
        // then sees the interruption itself, whatever happens here (a
        // second Ctrl-C, a job end that fails).
        const std::string why = exception_name(e);
        try {
            abandon_pending();
        } catch (py::error_already_set &) {
        }
        try {
            end_job(error, error_message, why, shown);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    end_job(error, error_message, "", shown);
}

// Whether this thread handles a KeyboardInterrupt, as in an `except`
// block: a Ctrl-C ended the run, and nothing is to be waited for.
bool VeskLogger::handling_interrupt() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_GetExcInfo(&type, &value, &traceback);
    const bool interrupt =
        value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_KeyboardInterrupt);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return interrupt;
}

std::string VeskLogger::exception_name(const py::error_already_set &e) {
    std::string message = py::str(e.value()).cast<std::string>();
    return message.empty() ? type_name(e) : message;
}

// A copy first: workers remove their futures while this one asks each
// future (a call that may let them run).
py::list VeskLogger::still_open(const py::list &futures) {
    py::list open;
    auto copy = py::reinterpret_steal<py::list>(PySequence_List(futures.ptr()));
    if (!copy) throw py::error_already_set();
    for (auto f : copy)
        if (!py::bool_(f.attr("done")())) open.append(f);
    return open;
}

// Removes `future` from `list` by identity, without calling Python, so
// no other thread sees the list half changed.
void VeskLogger::forget(const py::list &list, const py::object &future) {
    PyObject *l = list.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
        if (PyList_GET_ITEM(l, i) != future.ptr()) continue;
        if (PyList_SetSlice(l, i, i + 1, nullptr) != 0) throw py::error_already_set();
        return;
    }
}

void VeskLogger::announce(bool error, const py::object &error_message) {
    if (error) say("Failed with " + text(error_message));
    say("Finishing...");
}

// Waits for `list` (emptied of what is done) while requests make
// progress: false once none of this client's requests has completed for
// `_STALL_SECONDS`, and at once while the thread handles a
// KeyboardInterrupt. The stall counts from the last answer (from the last
// step handed over when that came later, and from the end of a wait the
// service asked for). A slow upload moves with every block it sends and
// every byte the service takes of it, so it is never cut; but a request that
// timed out, or lost its connection, has not completed, and sending its file
// again is no progress. Answers alone do not hold the wait either once steps
// are lost to a service that does not answer them (see undelivered_left).
bool VeskLogger::wait_while_moving(py::list &list) {
    if (handling_interrupt()) interrupted_ = true;
    if (interrupted_ || (stalled_ && stall_reference() <= stalled_at_)) return false;
    const std::string limit = py::str(py::float_(stall_seconds())).cast<std::string>() + " s";
    for (;;) {
        list = still_open(list);
        if (py::len(list) == 0) {
            stalled_ = false;
            return true;
        }
        const double now = seconds_now();
        const double left = stall_reference() + stall_seconds() - now;
        const double undelivered = undelivered_left(now);
        if (left <= 0 || undelivered <= 0) {
            stalled_ = true;
            stalled_at_ = now;
            stall_note_ = left <= 0
                              ? "No request to the results service completed for " + limit
                              : "No logged step was delivered for " + limit;
            return false;
        }
        try {
            // A lost step wakes the wait: it may be what ends it.
            handles().futures_wait(list, py::arg("timeout") = std::min(left, undelivered),
                                   py::arg("return_when") = "FIRST_EXCEPTION");
        } catch (py::error_already_set &) {
            interrupted_ = true;
            throw;
        }
    }
}

// Seconds left before steps lost to a service that does not answer them
// (a time-out, a lost connection) end the wait, though other requests
// complete: with the record endpoint silent, every worker that loses its
// step takes the next one, whose uploads are answered, and the wait would
// last a read time-out per hundred steps waiting. Once such a step was lost
// and no step has been delivered for `_STALL_SECONDS` (counted as a stall
// is), the rest is given up; an upload begun before that loss and still
// under way holds the wait, so a slow upload is not cut.
double VeskLogger::undelivered_left(double now) const {
    if (unanswered_since_ == 0.0) return HUGE_VAL;
    if (!uploads_begun_.empty() && *uploads_begun_.begin() <= unanswered_since_) return HUGE_VAL;
    return std::max({last_delivery_, handed_at_, asked_until_}) + stall_seconds() - now;
}

void VeskLogger::wait_for_steps() {
    if (exiting_) {
        if (py::len(pending_) > 0)
            handles().futures_wait(pending_,
                                   py::arg("timeout") = std::max(g_exit.left(true), 0.0));
        if (unsettled_ > 0) abandon_pending();
        return;
    }
    if (!wait_while_moving(pending_)) abandon_pending();
}

// Gives up every step still pending: their waits and sockets are cut,
// so that their workers come back at once. A step the service took
// before that counts as delivered; the others are counted as lost (at
// exit at once: the exit has its own bound).
void VeskLogger::abandon_pending() {
    if (unsettled_ == 0 || written_off_) return;
    abandoned_ = true;
    bell_.attr("set")();
    cut_connections(live_);
    drop_waiting_steps();
    struct WriteOff {
        VeskLogger *client;
        ~WriteOff() {
            client->lost_steps_ += client->unsettled_;
            client->unsettled_ = 0;
            client->written_off_ = true;
        }
    } write_off{this};
    if (!exiting_) {
        py::list open = still_open(pending_);
        if (py::len(open) > 0) handles().futures_wait(open, py::arg("timeout") = kGivenUpSeconds);
    }
}

// Steps that no worker has taken yet never will be sent: their futures
// are cancelled, and each is lost only when it had something to send.
void VeskLogger::drop_waiting_steps() {
    for (const py::tuple &item : pool_->take_waiting()) {
        py::object future = item[0];
        future.attr("cancel")();
        forget(futures, future);
        forget(pending_, future);
        py::tuple args = item[2];
        if (py::len(args) == 3 && !has_something_to_send(args[1], args[2])) settle(false);
    }
}

// Sends the one job end, carrying the caller's message, what interrupted
// the wait, the first rejection and every count. What is printed last
// before it is what it sends.
void VeskLogger::end_job(bool error, const py::object &error_message,
                         const std::string &interruption, const std::string &shown) {
    ended_ = true;
    std::vector<std::string> parts;
    if (!error_message.is_none()) parts.push_back(text(error_message));
    if (!interruption.empty()) parts.push_back(interruption);
    if (!failure_.empty()) parts.push_back(failure_);
    if (later_steps_ > 0)
        parts.push_back(counted(later_steps_, "later step not sent", "later steps not sent"));
    if (stalled_ && abandoned_) parts.push_back(stall_note_);
    if (lost_steps_ > 0)
        parts.push_back("Failed to deliver " +
                        counted(lost_steps_, "logged step", "logged steps"));
    const bool failed = error || parts.size() > (error_message.is_none() ? 0u : 1u);
    py::object message = py::none();
    if (!parts.empty()) {
        std::string joined = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) joined += "; " + parts[i];
        message = py::str(joined);
    }
    if (failed && text(message) != shown) say("Failed with " + text(message));

    // The steps' threads stop and the session's connections are released
    // before the job end, which goes out on a connection of its own.
    if (exiting_)
        pool_->settle_for_exit(g_exit.left(false) - g_exit.end_seconds / 2);
    else
        pool_->shutdown(!abandoned_);
    pending_ = py::list();
    session.attr("close")();
    // After a stall or an interruption the job end gets a short while
    // (at exit, what is left of the exit's bound).
    double seconds = job_request_seconds();
    if ((abandoned_ || interrupted_ || !interruption.empty()) && !exiting_)
        seconds = std::min(seconds, kStalledEndSeconds);
    try {
        send_end(failed, message, seconds);
    } catch (py::error_already_set &) {
        drop_session();
        throw;
    }
    drop_session();
}

// A finished client keeps no connection open: the job end's is closed too.
void VeskLogger::drop_session() {
    session.attr("close")();
    session = py::none();
}

// Counts a step's outcome once. True when a lost step is to be named:
// steps given up are only counted, in the job end.
bool VeskLogger::settle(bool lost) {
    if (written_off_) return false;
    --unsettled_;
    if (lost) ++lost_steps_;
    return lost && !abandoned_;
}

void VeskLogger::finish_at_exit() {
    exiting_ = true;
    g_exit.start(module_setting("_EXIT_WAIT_SECONDS"));
    if (!start_error_.empty()) {
        // The job start failed before the service gave the job an id, and
        // the caller saw why: there is no job to end.
        ended_ = true;
    } else if (!ended_) {
        end_at_exit();
    }
    // Workers still out are on their way back: their steps were given up
    // (now or earlier), and every wait and socket of theirs was cut, a
    // connect or TLS handshake under way included. They are
    // waited for, past the bound if need be: a worker that wakes while
    // the interpreter tears down is stopped on the spot, with this
    // module's frames on its stack, and takes the process with it. Only
    // one busy elsewhere (in the caller's own code, say) for longer still
    // is left behind.
    pool_->settle_for_exit(std::max(g_exit.left(false), 0.0) + kExitComeBackSeconds);
}

void VeskLogger::end_at_exit() {
    try {
        end(true, py::str(kRunEndedEarly));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The process ends anyway: one line says what failed, not a
        // traceback. Only the type of a transport failure is shown.
        say(end_failure_.empty() ? "Failed to end job: " + type_name(e) : end_failure_,
            "stderr");
    }
}

}  // namespace jobwire
