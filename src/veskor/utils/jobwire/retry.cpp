// The retry policy.
//
// urllib3's policy with the three settings of the protocol, plus: a POST that
// the service answered 429, 502, 503 or 504 was not taken (a gateway answers
// 502 and 504 for a service that never saw the request), so it is sent again
// with the same back-off as a PUT (a POST whose connection failed after
// sending may have been taken and stays failed); a Retry-After that cannot be
// read gives the usual back-off and one that asks for more than
// kMaxRetryAfterSeconds is cut to that; a certificate that cannot be verified
// is not tried again; and no wait outlasts the time a bounded request has
// left.
#include "jobwire.hpp"

#include <algorithm>

namespace jobwire {

namespace {

// What `Retry.sleep` waits before the next attempt. A Retry-After that can
// be read replaces the back-off, also when it asks for no wait at all (0, or
// a date gone by); only an unreadable one (None here) leaves the back-off.
double retry_delay(const py::object &retry, const py::object &response) {
    if (!response.is_none() && py::bool_(retry.attr("respect_retry_after_header"))) {
        py::object after = retry.attr("get_retry_after")(response);
        if (!after.is_none()) return after.cast<double>();
    }
    return retry.attr("get_backoff_time")().cast<double>();
}

py::object retry_is_retry(py::object self, py::object method, py::object status_code,
                          py::object has_retry_after) {
    if (!method.is_none() && py::str(method).attr("upper")().equal(py::str("POST")))
        for (int busy : {429, 502, 503, 504})
            if (status_code.equal(py::int_(busy))) return py::bool_(true);
    return handles().retry_type.attr("is_retry")(self, method, status_code, has_retry_after);
}

py::object retry_increment(py::object self, py::object method, py::object url,
                           py::object response, py::object error, py::object pool,
                           py::object stacktrace) {
    if (response.is_none())
        note_no_answer();
    else
        note_answer();  // an answer, if not the one wanted
    if (running_task_abandoned()) give_up_retrying(pool, url, error);
    if (!error.is_none() && !certificate_failure(error).is_none())
        give_up_retrying(pool, url, error);
    py::object next = handles().retry_type.attr("increment")(
        self, method, url, py::arg("response") = response, py::arg("error") = error,
        py::arg("_pool") = pool, py::arg("_stacktrace") = stacktrace);
    if (time_bounded() && retry_delay(next, response) >= time_left())
        give_up_retrying(pool, url, error);
    return next;
}

py::object retry_parse_retry_after(py::object self, py::object value) {
    Handles &h = handles();
    double seconds;
    try {
        seconds = h.retry_type.attr("parse_retry_after")(self, value).cast<double>();
    } catch (py::error_already_set &e) {
        if (!e.matches(h.invalid_header)) throw;
        return py::none();  // unreadable ("soon", "1.5", "-5"): the usual back-off
    }
    return py::float_(std::min(seconds, kMaxRetryAfterSeconds));
}

void retry_sleep(py::object self, py::object response) {
    const double delay = retry_delay(self, response);
    if (delay <= 0) return;
    Handles &h = handles();
    if (t_running_task == nullptr) {
        h.sleep(delay);
        return;
    }
    // A wait the service asked for (after an answer) is not a stall.
    if (!response.is_none()) note_asked_wait(delay);
    // A worker's wait ends early when its step is given up.
    task_bell().attr("wait")(delay);
    if (running_task_abandoned()) give_up_retrying(py::none(), py::none(), py::none());
}

}  // namespace

py::object make_retry_class() {
    using veskor::arg;
    using veskor::Call;
    using veskor::method;
    py::object none = py::none();
    py::object cls = subclass("ServiceRetry", handles().retry_type,
                              "urllib3's Retry; also sends again a POST answered 429, 502, 503 "
                              "or 504, reads Retry-After leniently and bounds its waits.");
    method(cls, "is_retry",
           {arg("method"), arg("status_code"), arg("has_retry_after", py::bool_(false))},
           [](Call &c) { return retry_is_retry(c[0], c[1], c[2], c[3]); });
    method(cls, "increment",
           {arg("method", none), arg("url", none), arg("response", none), arg("error", none),
            arg("_pool", none), arg("_stacktrace", none)},
           [](Call &c) { return retry_increment(c[0], c[1], c[2], c[3], c[4], c[5], c[6]); });
    method(cls, "parse_retry_after", {arg("retry_after")},
           [](Call &c) { return retry_parse_retry_after(c[0], c[1]); });
    method(cls, "sleep", {arg("response", none)}, [](Call &c) {
        retry_sleep(c[0], c[1]);
        return py::object(py::none());
    });
    return cls;
}

}  // namespace jobwire
