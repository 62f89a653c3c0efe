// veskor.utils.jobwire: the results-service client.
//
// `VeskLogger` opens a job with the results service, sends every logged step
// from a pool of worker threads (the step's files first, then its record) and
// ends the job. Everything network-facing goes through one `requests.Session`;
// the workers are interpreter threads of the client's own pool (StepPool), and
// the GIL is given up whenever Python blocks on a socket, a queue or a future.
//
// A request the service rejects ends the job for new steps: they are counted,
// not sent, and the job end (sent by `finish` or the exit hook) carries the
// rejection and every count. `finish` waits for pending steps while requests
// make progress (a wait the service asked for included) and gives up after
// kStallSeconds without any; at interpreter exit the client's exit hook waits
// at most kExitWaitSeconds. Steps given up are counted as lost, unless the
// service took them before they were given up. A `finish` called while the
// thread handles a KeyboardInterrupt (a Ctrl-C that ended the run) waits for
// nothing: it gives the pending steps up at once. The job start and each job
// end are over within kJobRequestSeconds (less where those bounds end sooner),
// whatever the service sends.
//
// The base URL defaults to kDefaultBaseUrl; the environment variable
// VESKOR_RESULTS_URL (an https address whose path ends in "/api") overrides it.
#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/caller_text.hpp"
#include "common/held_items.hpp"
#include "common/nesting_path.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace py = pybind11;

namespace {

constexpr const char *kModule = "veskor.utils.jobwire";
constexpr const char *kDefaultBaseUrl = "https://results.veskor.ai/api";
constexpr const char *kBaseUrlVariable = "VESKOR_RESULTS_URL";
constexpr int kNumberPriority = 3;
constexpr int kMaxThreads = 100;
// Without time-outs an answer that never comes holds a worker (and every wait
// on it) forever; with them the worst case of one request is bounded. The
// connect time-out is the module's `_CONNECT_TIMEOUT` (which tests shorten).
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 60.0;
// They bound each wait on a socket, not a request: an answer that arrives a
// byte at a time never trips them. So the job start and each job end get at
// most this long in all, whatever the service sends (the module's
// `_JOB_REQUEST_SECONDS`, which tests shorten).
constexpr double kJobRequestSeconds = 60.0;
// A dying process waits at most this long for its pending steps and the job
// end together (the module's `_EXIT_WAIT_SECONDS`, which tests shorten); the
// job end keeps the last kExitEndSeconds of it, or the same share of a
// shorter wait.
constexpr double kExitWaitSeconds = 30.0;
constexpr double kExitEndSeconds = 5.0;
constexpr const char *kRunEndedEarly = "The run ended before it finished";
// `finish` gives up on pending steps once no request has completed for this
// long (the module's `_STALL_SECONDS`, which tests shorten); the job end that
// follows, as one after a Ctrl-C, gets kStalledEndSeconds at most.
constexpr double kStallSeconds = 60.0;
constexpr double kStalledEndSeconds = 15.0;
// Steps given up get this long to come back (their waits and sockets are
// cut, so they come back at once) and be counted as what they are.
constexpr double kGivenUpSeconds = 2.0;
// At exit, workers still out when the bound ends get at most this long again
// to come back before the interpreter tears down (see `finish_at_exit`).
constexpr double kExitComeBackSeconds = 30.0;
// A Retry-After longer than this is not waited for in full.
constexpr double kMaxRetryAfterSeconds = 60.0;
constexpr const char *kRefusedAddress =
    "Failed to get upload key: the upload address holds user information or a backslash";

// Module handles, looked up once at import and intentionally leaked so that
// nothing is released after the interpreter has started tearing down.
struct Handles {
    py::object session_type;     // requests.Session
    py::object request_type;     // requests.Request
    py::object adapter_type;     // requests.adapters.HTTPAdapter
    py::object retry_type;       // urllib3.util.retry.Retry
    py::object retry_class;      // our Retry subclass (below)
    py::object max_retry_error;  // urllib3.exceptions.MaxRetryError
    py::object response_error;   // urllib3.exceptions.ResponseError
    py::object connect_timeout;  // urllib3.exceptions.ConnectTimeoutError
    py::object invalid_header;   // urllib3.exceptions.InvalidHeader
    py::object request_error;    // requests.exceptions.RequestException
    py::object timeout_error;    // requests.exceptions.Timeout
    py::object read_timeout;     // requests.exceptions.ReadTimeout
    py::object ssl_error;        // requests.exceptions.SSLError
    py::object cert_unverified;  // ssl.SSLCertVerificationError
    py::object exception_type;   // BaseException
    py::object future_type;      // concurrent.futures.Future
    py::object futures_wait;     // concurrent.futures.wait
    py::object simple_queue;     // queue.SimpleQueue
    py::object thread_type;      // threading.Thread
    py::object current_thread;   // threading.current_thread
    py::object event_type;       // threading.Event
    py::object pool_class;       // HTTPS connection pool that remembers its connections
    py::object https_pool_type;  // urllib3.connectionpool.HTTPSConnectionPool
    py::object adapter_class;    // our HTTPAdapter subclass, which uses pool_class
    py::object weak_set;         // weakref.WeakSet
    py::object live_connections; // WeakSet of the connections made outside a client's request
    py::object upload_class;     // a file reader that notes the upload's progress
    py::object file_io;          // io.FileIO
    py::object buffered_reader;  // io.BufferedReader
    py::object sys;              // the sys module (stdout and stderr are looked up per line)
    py::object module;           // this module (its settings that tests shorten)
    py::object socket_shutdown;  // socket.socket.shutdown
    py::object shut_rdwr;        // socket.SHUT_RDWR
    py::object https_connect;    // urllib3.connection.HTTPSConnection.connect
    py::object sleep;            // time.sleep
    py::object atexit_register;  // atexit.register
    py::object environ;          // os.environ
    py::object urlsplit;         // urllib.parse.urlsplit
    py::object open;             // builtins.open
    py::object mapping_abc;      // collections.abc.Mapping
    py::object integral_abc;     // numbers.Integral
    py::object real_abc;         // numbers.Real
    py::object version;          // veskor.__version__
};

Handles *g_handles = nullptr;
Handles &handles() { return *g_handles; }

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string type_name(const py::error_already_set &e) {
    return py::str(e.type().attr("__name__")).cast<std::string>();
}

// One line in one write, so that lines printed by several workers at once
// never run into each other (print() writes the text and its end apart).
void say(const std::string &line, const char *stream = "stdout") {
    handles().sys.attr(stream).attr("write")(py::str(line + "\n"));
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string counted(long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// -- the clock of a dying process ------------------------------------------
//
// Started by the first exit hook and shared by every client, so that the
// process as a whole waits at most kExitWaitSeconds.
struct ExitClock {
    using clock = std::chrono::steady_clock;
    bool running = false;
    double end_seconds = kExitEndSeconds;  // the job end's share of the wait
    clock::time_point steps_until, end_until;

    void start(double wait_seconds) {
        if (running) return;
        running = true;
        end_seconds = kExitEndSeconds * wait_seconds / kExitWaitSeconds;
        const auto now = clock::now();
        end_until = now + std::chrono::duration_cast<clock::duration>(
                              std::chrono::duration<double>(wait_seconds));
        steps_until = end_until - std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(end_seconds));
    }
    // Seconds left for a step's requests (on a worker) or for the job end.
    double left(bool for_steps) const {
        return std::chrono::duration<double>((for_steps ? steps_until : end_until) - clock::now())
            .count();
    }
};
ExitClock g_exit;

class VeskLogger;
// The client whose step task runs on this thread, if any: `finish` must not
// wait for its own pool from inside it, and the exit bound treats the
// thread's requests as a step's.
thread_local VeskLogger *t_running_task = nullptr;
bool running_task_abandoned();
py::object task_bell();
void note_asked_wait(double seconds);

void note_progress();

// When this thread's requests must be over (steady-clock seconds): set around
// a job end that follows a stall. The exit bound applies on top of it.
thread_local double t_until = HUGE_VAL;

bool time_bounded() { return g_exit.running || t_until < HUGE_VAL; }

// Seconds this thread's requests have left (HUGE_VAL when unbounded).
double time_left() {
    double left = t_until - seconds_now();
    if (g_exit.running) left = std::min(left, g_exit.left(t_running_task != nullptr));
    return left;
}

// Time-outs of one request: the usual ones, cut to what the bounds leave.
double module_setting(const char *name) {
    return handles().module.attr(name).cast<double>();
}

py::object request_timeout() {
    const double connect = module_setting("_CONNECT_TIMEOUT");
    if (!time_bounded()) return py::make_tuple(connect, kReadTimeout);
    const double left = std::max(time_left(), 0.1);
    return py::make_tuple(std::min(connect, left), std::min(kReadTimeout, left));
}

[[noreturn]] void give_up_retrying(const py::object &pool, const py::object &url,
                                   py::object reason) {
    Handles &h = handles();
    if (reason.is_none())
        reason = h.response_error(g_exit.running ? "the process is exiting"
                                                 : "no time left for another attempt");
    py::object error = h.max_retry_error(pool, url, reason);
    PyErr_SetObject(h.max_retry_error.ptr(), error.ptr());
    throw py::error_already_set();
}

// -- certificates that cannot be verified -----------------------------------
//
// A certificate that no trusted authority signed does not come right on a
// second attempt: it is a set-up mistake (a private authority not given, a
// bundle that lacks it), so the request fails at once and says how to mend it.

// The certificate check's failure behind `error` (the libraries wrap it in
// their own errors, as an argument or a cause), or None.
py::object certificate_failure(const py::handle &error) {
    Handles &h = handles();
    std::vector<py::object> seen;  // each exception of the chain once
    auto note = [&](const py::object &e) {
        if (seen.size() >= 64 || !py::isinstance(e, h.exception_type)) return;
        for (const py::object &s : seen)
            if (s.is(e)) return;
        seen.push_back(e);
    };
    note(py::reinterpret_borrow<py::object>(error));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        py::object e = seen[i];  // a copy: the list grows below
        if (py::isinstance(e, h.cert_unverified)) return e;
        note(e.attr("__cause__"));
        note(e.attr("__context__"));
        note(py::getattr(e, "reason", py::none()));  // urllib3's MaxRetryError
        for (auto arg : py::tuple(e.attr("args"))) note(py::reinterpret_borrow<py::object>(arg));
    }
    return py::none();
}

// What to say when the certificate of `url`'s server could not be verified.
std::string certificate_advice(const py::object &failure, const py::object &url) {
    Handles &h = handles();
    py::object host = h.urlsplit(url).attr("hostname");
    py::object reason = py::getattr(failure, "verify_message", py::none());
    std::string text = "Could not verify the certificate of " +
                       (host.is_none() ? std::string("the server") : py::str(host).cast<std::string>());
    if (!reason.is_none() && py::bool_(reason)) text += " (" + py::str(reason).cast<std::string>() + ")";
    text += ". ";
    std::string variable;
    for (const char *name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
        if (!py::bool_(h.environ.attr("get")(name, ""))) continue;
        variable = name;
        break;
    }
    if (variable.empty())
        return text +
               "The client trusts certifi's bundle of public authorities; for a server whose "
               "certificate a private authority signed, set REQUESTS_CA_BUNDLE to a PEM file "
               "that holds that authority (see \"Results service\" in the README).";
    return text + variable + " (" + py::str(h.environ[variable.c_str()]).cast<std::string>() +
           ") is the bundle in use, in place of certifi's: it must hold the authority that "
           "signed this certificate, and for a public server the public ones too, as in "
           "cat \"$(python -m certifi)\" my-ca.pem > ca-bundle.pem";
}

// Raises requests' SSLError with that advice when `e` is such a failure of a
// request to `url`; otherwise returns, and the caller re-raises `e`.
void raise_if_certificate_failure(py::error_already_set &e, const py::object &url) {
    if (!e.matches(handles().ssl_error)) return;
    py::object failure = certificate_failure(e.value());
    if (failure.is_none()) return;
    const std::string advice = certificate_advice(failure, url);
    py::raise_from(e, handles().ssl_error.ptr(), advice.c_str());
    throw py::error_already_set();
}

// -- the retry policy --------------------------------------------------------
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
    if (!response.is_none()) note_progress();  // an answer, if not the one wanted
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

// A subclass of a library class, made here; its methods are set on it.
py::object subclass(const char *name, const py::object &base, const char *doc) {
    py::dict members;
    members["__module__"] = kModule;
    members["__qualname__"] = name;
    members["__doc__"] = doc;
    return py::module_::import("builtins").attr("type")(name, py::make_tuple(base), members);
}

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

// -- connections that can be cut --------------------------------------------
//
// A step given up may still wait on a socket. Its thread must not wake while
// the interpreter tears down (a thread that takes the GIL then is stopped on
// the spot, with this module's frames on its stack), so giving a step up
// shuts its client's sockets down, every connect of a bounded request is cut
// to the time left, and the exit waits for the workers to come back.

py::object task_connections();

// Whether this thread's request was cut at its deadline (see DeadlineCut).
thread_local const std::atomic<bool> *t_cut_at_deadline = nullptr;

bool cut_at_deadline() { return t_cut_at_deadline != nullptr && t_cut_at_deadline->load(); }

void connection_connect(py::object self) {
    Handles &h = handles();
    if (running_task_abandoned()) raise(PyExc_RuntimeError, "the step was given up");
    if (time_bounded()) {
        const double left = time_left();
        if (left <= 0.0) {
            PyErr_SetString(h.connect_timeout.ptr(), "no time left to connect");
            throw py::error_already_set();
        }
        py::object timeout = self.attr("timeout");
        const bool number = PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr());
        if (!number || timeout.cast<double>() > left) self.attr("timeout") = left;
    }
    // Known before connecting, so that a handshake in progress can be cut too.
    task_connections().attr("add")(self);
    try {
        h.https_connect(self);
    } catch (py::error_already_set &e) {
        // A handshake that never completes sent nothing: like a connect that
        // timed out, it is retried (urllib3 would call it a read time-out).
        // One cut because the request's time is up timed out as well.
        const bool cut = cut_at_deadline();
        if (!cut && !e.matches(PyExc_TimeoutError)) throw;
        const std::string message =
            cut ? std::string("no time left to connect")
                : "TLS handshake timed out (connect timeout=" +
                      py::str(self.attr("timeout")).cast<std::string>() + ")";
        py::raise_from(e, h.connect_timeout.ptr(), message.c_str());
        throw py::error_already_set();
    }
}

py::object make_pool_class() {
    Handles &h = handles();
    py::object base_connection = py::module_::import("urllib3.connection").attr("HTTPSConnection");
    h.https_connect = base_connection.attr("connect");
    py::object connection = subclass("ServiceConnection", base_connection,
                                     "urllib3's HTTPS connection, known to the exit hook.");
    veskor::method(connection, "connect", {}, [](veskor::Call &c) {
        connection_connect(c[0]);
        return py::object(py::none());
    });
    py::object pool = subclass("ServiceConnectionPool", h.https_pool_type,
                               "urllib3's HTTPS pool of ServiceConnection.");
    pool.attr("ConnectionCls") = connection;
    return pool;
}

// Plain HTTPS pools of a pool manager (also of a proxy's) become ours; other
// kinds (a SOCKS proxy's) stay as they are.
void use_service_pools(const py::object &manager) {
    Handles &h = handles();
    py::object classes = py::getattr(manager, "pool_classes_by_scheme", py::none());
    if (!PyDict_Check(classes.ptr())) return;
    py::dict own = py::reinterpret_borrow<py::dict>(classes).attr("copy")();
    if (!own.contains("https") || !py::object(own["https"]).is(h.https_pool_type)) return;
    own["https"] = h.pool_class;
    manager.attr("pool_classes_by_scheme") = own;
}

// Calls the base class's `name` with the arguments a method received.
py::object call_base(const py::object &base, const char *name, veskor::Call &c) {
    const std::size_t n = py::len(c.varargs);
    py::tuple args(1 + n);
    args[0] = c[0];
    for (std::size_t i = 0; i < n; ++i) args[i + 1] = c.varargs[i];
    PyObject *result = PyObject_Call(base.attr(name).ptr(), args.ptr(), c.kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object make_adapter_class() {
    py::object cls = subclass("ServiceAdapter", handles().adapter_type,
                              "requests' HTTPAdapter whose HTTPS pools are ServiceConnectionPool.");
    const veskor::Options any_arguments{true, true};
    veskor::method(
        cls, "init_poolmanager", {},
        [](veskor::Call &c) {
            call_base(handles().adapter_type, "init_poolmanager", c);
            use_service_pools(c[0].attr("poolmanager"));
            return py::object(py::none());
        },
        "", any_arguments);
    veskor::method(
        cls, "proxy_manager_for", {},
        [](veskor::Call &c) {
            py::object manager = call_base(handles().adapter_type, "proxy_manager_for", c);
            use_service_pools(manager);
            return manager;
        },
        "", any_arguments);
    return cls;
}

void cut_connections(const py::object &live) {
    Handles &h = handles();
    for (auto connection : py::list(live)) {
        py::object sock = py::getattr(connection, "sock", py::none());
        if (sock.is_none()) continue;
        try {
            h.socket_shutdown(sock, h.shut_rdwr);
        } catch (py::error_already_set &) {
            // already closed
        }
    }
}

// -- one deadline for a whole request ----------------------------------------
//
// Time-outs bound each wait on a socket, and the time left cuts them, but an
// answer that arrives a byte at a time trips none of them. A request that the
// caller's thread sends under a bound (the job start, a job end) therefore
// has its client's connections cut when its time is up, as those of steps
// that were given up are, by a watcher that sleeps until then without the
// GIL. The watcher takes the GIL only to cut, while the request it watches
// is still under way (never once the interpreter tears down), and it has
// ended before the request returns.
class DeadlineCut {
  public:
    DeadlineCut(py::object live, double seconds) : live_(std::move(live)) {
        using clock = std::chrono::steady_clock;
        const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>(std::max(seconds, 0.0)));
        watcher_ = std::thread([this, until] { watch(until); });
    }
    DeadlineCut(const DeadlineCut &) = delete;
    DeadlineCut &operator=(const DeadlineCut &) = delete;
    ~DeadlineCut() { disarm(); }  // disarmed already on every path

    // Ends the watcher, in ordinary code (it may be waiting for the GIL to
    // cut); returns whether it cut.
    bool disarm() {
        if (watcher_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            wake_.notify_all();
            veskor::without_gil([this] { watcher_.join(); });
        }
        return fired_.load();
    }

    const std::atomic<bool> &fired() const { return fired_; }

  private:
    py::object live_;  // the connections to cut; touched only with the GIL
    std::thread watcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};

    void watch(std::chrono::steady_clock::time_point until) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_until(lock, until, [this] { return done_; })) return;
            fired_.store(true);
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        try {
            cut_connections(live_);
        } catch (py::error_already_set &) {
            // nothing left to cut
        }
        PyGILState_Release(gil);
    }
};

// The file of an upload, read block by block while the request sends it: each
// block shows the upload moving, so a slow upload is never taken for a stall.
py::object make_upload_class() {
    Handles &h = handles();
    py::object cls = subclass("ServiceUpload", h.buffered_reader,
                              "A buffered file reader whose reads count as the client's progress.");
    veskor::method(cls, "read", {veskor::arg("size", py::int_(-1))}, [](veskor::Call &c) {
        note_progress();
        return handles().buffered_reader.attr("read")(c[0], c[1]);
    });
    return cls;
}

void init_handles() {
    g_handles = new Handles();
    Handles &h = *g_handles;
    py::module_ requests = py::module_::import("requests");
    h.session_type = requests.attr("Session");
    h.request_type = requests.attr("Request");
    h.adapter_type = py::module_::import("requests.adapters").attr("HTTPAdapter");
    h.retry_type = py::module_::import("urllib3.util.retry").attr("Retry");
    py::module_ errors = py::module_::import("urllib3.exceptions");
    h.max_retry_error = errors.attr("MaxRetryError");
    h.response_error = errors.attr("ResponseError");
    h.connect_timeout = errors.attr("ConnectTimeoutError");
    h.invalid_header = errors.attr("InvalidHeader");
    py::module_ request_errors = py::module_::import("requests.exceptions");
    h.request_error = request_errors.attr("RequestException");
    h.timeout_error = request_errors.attr("Timeout");
    h.read_timeout = request_errors.attr("ReadTimeout");
    h.ssl_error = request_errors.attr("SSLError");
    h.cert_unverified = py::module_::import("ssl").attr("SSLCertVerificationError");
    h.exception_type = py::module_::import("builtins").attr("BaseException");
    py::module_ futures = py::module_::import("concurrent.futures");
    h.future_type = futures.attr("Future");
    h.futures_wait = futures.attr("wait");
    h.simple_queue = py::module_::import("queue").attr("SimpleQueue");
    py::module_ threading = py::module_::import("threading");
    h.thread_type = threading.attr("Thread");
    h.current_thread = threading.attr("current_thread");
    h.event_type = threading.attr("Event");
    h.sleep = py::module_::import("time").attr("sleep");
    h.atexit_register = py::module_::import("atexit").attr("register");
    h.environ = py::module_::import("os").attr("environ");
    h.urlsplit = py::module_::import("urllib.parse").attr("urlsplit");
    h.open = py::module_::import("builtins").attr("open");
    h.mapping_abc = py::module_::import("collections.abc").attr("Mapping");
    py::module_ numbers = py::module_::import("numbers");
    h.integral_abc = numbers.attr("Integral");
    h.real_abc = numbers.attr("Real");
    h.version = py::module_::import("veskor").attr("__version__");
    h.weak_set = py::module_::import("weakref").attr("WeakSet");
    h.live_connections = h.weak_set();
    py::module_ io = py::module_::import("io");
    h.file_io = io.attr("FileIO");
    h.buffered_reader = io.attr("BufferedReader");
    h.sys = py::module_::import("sys");
    py::module_ socket = py::module_::import("socket");
    h.socket_shutdown = socket.attr("socket").attr("shutdown");
    h.shut_rdwr = socket.attr("SHUT_RDWR");
    h.retry_class = make_retry_class();
    h.https_pool_type = py::module_::import("urllib3.connectionpool").attr("HTTPSConnectionPool");
    h.pool_class = make_pool_class();
    h.adapter_class = make_adapter_class();
    h.upload_class = make_upload_class();
}

// -- bodies ------------------------------------------------------------------

py::object json_safe(const py::handle &value, veskor::NestingPath &path, bool build);

py::object json_safe(const py::handle &value) {
    veskor::NestingPath path;
    return json_safe(value, path, /*build=*/true);
}

// NumPy scalars, 0-d arrays and 0-d tensors (PyTorch, TensorFlow) become
// Python numbers, so the encoder takes them; other objects stay as they are.
py::object python_number(const py::handle &value) {
    Handles &h = handles();
    if (py::isinstance(value, h.integral_abc)) {
        auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!number) throw py::error_already_set();
        return number;
    }
    if (py::isinstance(value, h.real_abc))
        return py::float_(py::reinterpret_borrow<py::object>(value));
    return py::object();
}

py::object plain_number(const py::handle &value) {
    py::object number;
    if (py::hasattr(value, "ndim")) {
        if (py::int_(0).equal(value.attr("ndim"))) {
            if (py::hasattr(value, "item"))
                number = value.attr("item")();
            else if (py::hasattr(value, "numpy"))  // a TensorFlow tensor
                number = value.attr("numpy")().attr("item")();
        }
    } else if (py::hasattr(value, "numpy") && py::hasattr(value, "shape")) {
        // A TensorFlow variable has no `ndim`; its value has.
        py::object array = value.attr("numpy")();
        if (py::hasattr(array, "ndim") && py::int_(0).equal(array.attr("ndim")))
            number = array.attr("item")();
    } else {
        number = python_number(value);
    }
    // `item()` of a long double is still a NumPy scalar.
    if (number && !PyFloat_Check(number.ptr()) && !PyLong_Check(number.ptr()))
        number = python_number(number);
    if (number && (PyFloat_Check(number.ptr()) || PyLong_Check(number.ptr())))
        return json_safe(number);
    return py::reinterpret_borrow<py::object>(value);
}

// JSON has no NaN or infinity; the service gets null instead of a body the
// encoder refuses. Builds new containers, so the caller's step stays as it is.
// A container that holds itself, or nests deeper than the recursion limit, is
// refused as the encoder refuses it. Without `build` it only walks (the
// caller's thread does so before a step is queued, to refuse such a value
// there) and returns None.
py::object json_safe(const py::handle &value, veskor::NestingPath &path, bool build) {
    PyObject *p = value.ptr();
    if (PyFloat_Check(p)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(p))) return py::none();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyLong_Check(p) || PyUnicode_Check(p) || value.is_none())
        return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(p)) {
        veskor::NestingPath::Enter guard(path, value);
        py::dict out;
        // Held pairs: making a value safe may run Python code.
        for (const auto &[k, v] : veskor::held_items(value)) {
            py::object safe = json_safe(v, path, build);
            if (build) out[k] = safe;
        }
        return build ? py::object(std::move(out)) : py::object(py::none());
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        veskor::NestingPath::Enter guard(path, value);
        py::list out;
        for (auto item : py::tuple(py::reinterpret_borrow<py::object>(value))) {
            py::object safe = json_safe(item, path, build);
            if (build) out.append(safe);
        }
        return build ? py::object(std::move(out)) : py::object(py::none());
    }
    // A group of numbers may be any mapping; the encoder only takes dicts.
    if (py::isinstance(value, handles().mapping_abc)) {
        veskor::NestingPath::Enter guard(path, value);
        return json_safe(py::dict(py::reinterpret_borrow<py::object>(value)), path, build);
    }
    return build ? plain_number(value) : py::object(py::none());
}

// A value that holds itself or nests too deep, refused in the caller's
// thread before its step is queued.
void check_nesting(const py::handle &value, veskor::NestingPath &path) {
    json_safe(value, path, /*build=*/false);
}

// Only a regular file's bytes are uploaded: reading a device such as
// /dev/zero never ends, and opening a named pipe waits for a writer. A path
// that cannot be looked at is left to `open`, whose error names it.
void require_regular_file(const veskor::FsPath &path) {
    struct stat info {};
    if (::stat(path.native.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return;
    const char *kind = S_ISDIR(info.st_mode)    ? "a directory"
                       : S_ISCHR(info.st_mode)  ? "a character device"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                       : S_ISFIFO(info.st_mode) ? "a named pipe"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "a special file";
    raise(PyExc_ValueError, veskor::quoted(path.text) + " is not a regular file (" +
                                kind + "): only a file's bytes can be uploaded");
}

// The file records of one `file_log` item: a list (or tuple) of them, or one.
// A tuple made once: the caller's list may change while the step is sent.
py::tuple records_of(const py::object &item) {
    return PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()) ? py::tuple(item)
                                                                 : py::make_tuple(item);
}

std::string after_last(const std::string &text, char sep) {
    auto pos = text.rfind(sep);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// -- addresses ---------------------------------------------------------------

struct Origin {
    std::string scheme, host;
    long port = 0;
    bool has_user_info = false;
    bool operator==(const Origin &o) const {
        return scheme == o.scheme && host == o.host && port == o.port;
    }
};

// The origin of a URL as the HTTP library sends it: `requests` rewrites the
// address when it prepares a request, and its adapter connects to what
// `urlparse` reads in the prepared address, which can differ from what a
// parser reads in the address as given.
Origin origin_as_sent(const py::object &prepared_url) {
    py::object parts = handles().urlsplit(prepared_url);
    Origin o;
    o.scheme = py::str(parts.attr("scheme").attr("lower")()).cast<std::string>();
    py::object host = parts.attr("hostname");
    o.host = host.is_none() ? "" : host.cast<std::string>();
    py::object port = parts.attr("port");
    o.port = port.is_none() ? (o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0)
                            : port.cast<long>();
    o.has_user_info = !parts.attr("username").is_none() || !parts.attr("password").is_none();
    return o;
}

py::object prepared_url(const py::object &url) {
    return handles().request_type("GET", url).attr("prepare")().attr("url");
}

// The base URL from the environment: an https address whose path ends in
// "/api"; one trailing "/" is dropped, as the request paths bring their own.
py::str checked_base_url() {
    Handles &h = handles();
    py::object given = h.environ.attr("get")(kBaseUrlVariable, kDefaultBaseUrl);
    std::string url = veskor::utf8_text(given, kBaseUrlVariable);
    if (ends_with(url, "/")) url.pop_back();
    py::object parts = h.urlsplit(url);
    const bool ok = py::str(parts.attr("scheme").attr("lower")()).equal(py::str("https")) &&
                    !parts.attr("hostname").is_none() && !py::bool_(parts.attr("query")) &&
                    !py::bool_(parts.attr("fragment")) && ends_with(url, "/api") &&
                    ends_with(py::str(parts.attr("path")).cast<std::string>(), "/api");
    if (!ok)
        raise(PyExc_ValueError, std::string(kBaseUrlVariable) +
                                    " must be an https address whose path ends in \"/api\", got " +
                                    veskor::quoted(given));
    return py::str(url);
}

// The key travels as a header value; one that is not a valid value (a
// trailing newline from a key file, say) would make every request fail with
// an error that quotes it. Never show the key itself.
void check_access_key(const py::object &vesk_api_key) {
    if (!PyUnicode_Check(vesk_api_key.ptr()))
        raise(PyExc_TypeError, "vesk_api_key must be text (str), not " +
                                   py::str(py::type::of(vesk_api_key).attr("__name__"))
                                       .cast<std::string>());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(vesk_api_key.ptr());
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(vesk_api_key.ptr(), i);
        const bool blank = c == ' ' || c == '\t';
        ok = (c >= 0x21 && c <= 0x7e) || (blank && i > 0 && i < n - 1);
    }
    if (!ok)
        raise(PyExc_ValueError,
              "vesk_api_key is not a valid HTTP header value: it may hold only printable "
              "ASCII characters, with no line break and no white space at either end (a key "
              "read from a file often keeps its trailing newline)");
}

// A redirect is never followed (the key would travel with it), so an answer
// that only points elsewhere did not do what was asked: it counts as refused.
bool rejected(const py::object &response) {
    return !py::bool_(response.attr("ok")) || py::bool_(response.attr("is_redirect"));
}

std::string text_of(const py::object &response) { return py::str(response).cast<std::string>(); }

void close_quietly(const py::object &file) {
    // Keep the request's own error: it is the one worth seeing.
    py::error_scope keep;
    try {
        file.attr("close")();
    } catch (py::error_already_set &) {
    }
}

// -- the worker pool ---------------------------------------------------------
//
// A pool of daemon threads with futures. The interpreter joins the threads of
// a `ThreadPoolExecutor` before it runs exit hooks, so a step waiting on a
// slow answer would hold a dying process for as long as that answer takes;
// daemon threads let the exit hook bound that wait itself.
class StepPool : public std::enable_shared_from_this<StepPool> {
  public:
    StepPool() : queue_(handles().simple_queue()) {}

    py::object enqueue(const py::object &fn, const py::tuple &args, const py::dict &kwargs) {
        if (shut_) raise(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
        py::object future = handles().future_type();
        queue_.attr("put")(py::make_tuple(future, fn, args, kwargs));
        ++queued_;
        // Threads start as steps arrive and are reused; one more only when
        // every idle thread already has a step waiting for it.
        if (queued_ > idle_ && started_ < kMaxThreads) spawn();
        return future;
    }

    // Steps already submitted still run; with `wait`, every thread has ended
    // when this returns.
    void shutdown(bool wait) {
        if (!shut_) {
            shut_ = true;
            sentinels_ += started_ - exited_;
            for (long i = exited_; i < started_; ++i) queue_.attr("put")(py::none());
        }
        if (!wait) return;
        py::object me = handles().current_thread();
        std::vector<py::object> threads;
        threads.swap(threads_);  // a finished pool keeps no thread objects
        for (const py::object &t : threads)
            if (!t.is(me)) t.attr("join")();
    }

    // At interpreter exit: takes no further steps and waits, at most
    // `seconds`, until every thread has ended or waits for a step that will
    // never come. Such a thread never wakes again, so the teardown of the
    // interpreter cannot catch it inside this module. Returns whether all
    // threads got there.
    bool settle_for_exit(double seconds) {
        shut_ = true;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::max(seconds, 0.0)));
        for (;;) {
            const bool settled = queued_ == 0 && sentinels_ == 0 && idle_ + exited_ == started_;
            if (settled) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            handles().sleep(0.005);
        }
    }

    // Takes every step still waiting for a thread out of the queue: (future,
    // fn, args, kwargs), each future still pending. Stop marks stay.
    std::vector<py::tuple> take_waiting() {
        std::vector<py::tuple> taken;
        long marks = 0;
        while (!py::bool_(queue_.attr("empty")())) {
            py::object item = queue_.attr("get_nowait")();
            if (item.is_none()) {
                ++marks;
                continue;
            }
            --queued_;
            taken.push_back(py::reinterpret_borrow<py::tuple>(item));
        }
        for (long i = 0; i < marks; ++i) queue_.attr("put")(py::none());
        return taken;
    }

    // Called on the worker with each future it has completed.
    std::function<void(const py::object &)> on_done;

  private:
    py::object queue_;  // queue.SimpleQueue: FIFO, no bound, waits without the GIL
    std::vector<py::object> threads_;
    long idle_ = 0;       // threads waiting for a step
    long queued_ = 0;     // steps waiting for a thread
    long sentinels_ = 0;  // stop marks not yet taken
    long exited_ = 0;     // threads that took a stop mark
    long started_ = 0;    // threads started
    bool shut_ = false;

    void spawn() {
        std::shared_ptr<StepPool> self = shared_from_this();
        py::object thread = handles().thread_type(
            py::arg("target") = py::cpp_function([self]() { self->work(); }),
            py::arg("name") = "veskor-jobwire_" + std::to_string(started_),
            py::arg("daemon") = true);
        threads_.push_back(thread);
        ++started_;
        thread.attr("start")();
    }

    void work() {
        for (;;) {
            ++idle_;
            py::object item = queue_.attr("get")();
            --idle_;
            if (item.is_none()) {
                --sentinels_;
                ++exited_;
                return;
            }
            --queued_;
            run(py::reinterpret_borrow<py::tuple>(item));
        }
    }

    void run(const py::tuple &item) {
        py::object future = item[0];
        if (!py::bool_(future.attr("set_running_or_notify_cancel")())) return;
        PyObject *result = PyObject_Call(item[1].ptr(), item[2].ptr(), item[3].ptr());
        if (result != nullptr) {
            future.attr("set_result")(py::reinterpret_steal<py::object>(result));
        } else {
            py::error_already_set error;
            future.attr("set_exception")(error.value());
        }
        if (on_done) on_done(future);
    }
};

// -- the client --------------------------------------------------------------

thread_local bool t_step_rejected = false;  // this worker's step had its record refused
thread_local std::string t_step_refusal;     // the answer that refused it
// The client whose request this thread is sending: the connections it makes
// belong to that client (a worker reuses those of the job start, say).
thread_local VeskLogger *t_requesting = nullptr;

struct Requesting {
    VeskLogger *previous;
    explicit Requesting(VeskLogger *c) : previous(t_requesting) { t_requesting = c; }
    ~Requesting() { t_requesting = previous; }
};

class VeskLogger : public std::enable_shared_from_this<VeskLogger> {
    using Items = std::vector<std::pair<py::object, py::object>>;

  public:
    py::object base_url;
    py::object job_id = py::none();
    py::object thread_pool;
    py::list futures;
    py::object session;

    void construct(const py::object &vesk_api_key, const py::object &config) {
        Handles &h = handles();
        base_url = checked_base_url();
        base_ = base_url.cast<std::string>();
        base_origin_ = origin_as_sent(prepared_url(base_url));
        job_id = py::none();
        pool_ = std::make_shared<StepPool>();
        thread_pool = py::cast(pool_);
        futures = py::list();
        session = create_request_session(vesk_api_key);
        bell_ = h.event_type();
        live_ = h.weak_set();

        // Registered before the job start, so a failed start still ends the
        // job when the process exits. The hook owns the client from now on,
        // so the step task may refer to it plainly.
        std::shared_ptr<VeskLogger> self = shared_from_this();
        h.atexit_register(veskor::make_function(
            kModule, "finish_at_exit", "VeskLogger.finish_at_exit",
            "End the client's job at interpreter exit, if nothing ended it; pending steps "
            "get at most 30 s.",
            {}, [self](veskor::Call &) {
                self->finish_at_exit();
                return py::object(py::none());
            }));
        task_ = py::cpp_function(
            [this](py::object s, py::object d, py::object f) { run_task(s, d, f); });
        // Nothing of a delivered step is kept: its future leaves the lists
        // as soon as it is done.
        pool_->on_done = [this](const py::object &future) {
            forget(futures, future);
            forget(pending_, future);
        };

        py::dict body;
        body["config"] = config;
        py::object answer;
        try {
            answer = post_within("/events/job/start", body, job_request_seconds());
        } catch (py::error_already_set &e) {
            start_error_ = "Failed to start job: " + type_name(e);
            throw;
        }
        if (rejected(answer)) {
            end(true, py::str("Failed to start job: " + text_of(answer)));
            return;
        }
        try {
            py::object data = answer.attr("json")();
            if (!PyDict_Check(data.ptr()) ||
                !py::reinterpret_borrow<py::dict>(data).contains("job_id"))
                raise(PyExc_ValueError, "the job-start answer holds no \"job_id\"");
            job_id = data["job_id"];
        } catch (py::error_already_set &e) {
            start_error_ = "Failed to start job: " + type_name(e);
            throw;
        }
    }

    py::object create_request_session(const py::object &vesk_api_key) const {
        check_access_key(vesk_api_key);
        Handles &h = handles();
        py::object s = h.session_type();
        py::object headers = s.attr("headers");
        headers["x-api-key"] = vesk_api_key;
        headers["x-veskor-version"] = h.version;
        py::list forcelist;
        for (int status : {429, 500, 502, 503, 504}) forcelist.append(status);
        py::object retry = h.retry_class(py::arg("total") = 5, py::arg("backoff_factor") = 1,
                                         py::arg("status_forcelist") = forcelist);
        // One pooled connection per worker, so concurrent steps keep their
        // connections instead of opening (and discarding) new ones.
        py::object adapter = h.adapter_class(py::arg("max_retries") = retry,
                                             py::arg("pool_maxsize") = kMaxThreads);
        s.attr("mount")("https://", adapter);
        return s;
    }

    void log(const py::object &step, const py::object &data_log, const py::object &file_log) {
        // After `finish`, as a pool after its shutdown, no new step is taken.
        if (finished_) raise(PyExc_RuntimeError, "cannot log a step after finish()");
        check_step(step, data_log, file_log);
        // A rejected job start ended the job at once: nothing may reach it.
        if (closing_ || ended_) return;
        if (!failure_.empty()) {
            // A rejection ended the job for new steps; the job end counts
            // those that had something to send.
            if (has_something_to_send(data_log, file_log)) ++later_steps_;
            return;
        }
        py::object future =
            pool_->enqueue(task_, py::make_tuple(step, data_log, file_log), py::dict());
        ++unsettled_;
        futures.append(future);
        pending_.append(future);
        if (py::bool_(future.attr("done")())) {  // its worker was quicker than this
            forget(futures, future);
            forget(pending_, future);
        }
    }

    void log_thread(const py::object &step, const py::object &data_log,
                    const py::object &file_log) {
        Handles &h = handles();
        py::list entries;
        for (const auto &[name, value] : veskor::held_items(data_log)) {
            if (py::isinstance(value, h.mapping_abc)) {
                entries.append(entry(name, py::str("NUMBER"), value, py::int_(kNumberPriority)));
                continue;
            }
            py::object content_type = value.attr("content_type");
            if (!is_sent_data_type(content_type)) continue;  // e.g. WANDB_TABLE
            entries.append(entry(name, content_type, value.attr("data"), value.attr("priority")));
        }
        for (const auto &[name, value] : veskor::held_items(file_log)) {
            for (auto record : records_of(value)) {
                py::object content_type = record.attr("content_type");
                py::object key = upload_file(step, record.attr("path"), content_type);
                py::dict file_value;
                file_value["key"] = key;
                file_value["caption"] = record.attr("caption");
                entries.append(entry(name, content_type, file_value, record.attr("priority")));
            }
        }
        if (py::len(entries) == 0) return;
        py::dict payload;
        payload["data"] = entries;
        upload_log(step, payload);
    }

    py::object upload_file(const py::object &iteration_step, const py::object &file_path,
                           const py::object &content_type) {
        // The path as `open` takes it, so that its names are those of the
        // file that is read (an undecodable byte stays what it was).
        const veskor::FsPath given = veskor::fs_path(file_path);
        require_regular_file(given);
        const std::string &path = given.native;
        const std::string entity_name = after_last(path, '/');
        const std::string ext = after_last(entity_name, '.');
        py::dict body;
        body["job_id"] = job_id;
        body["step"] = iteration_step;
        body["entity_name"] = veskor::fs_text(entity_name);
        body["content_type"] = py::str(py::str(content_type) + py::str("/") + veskor::fs_text(ext));
        py::object answer = post("/events/job/upload", body);
        if (rejected(answer)) {
            reject("Failed to get upload URL: " + text_of(answer));
            return py::none();
        }
        py::object data = answer.attr("json")();
        if (!PyDict_Check(data.ptr()))
            raise(PyExc_ValueError, "the upload-address answer is not a JSON object");
        py::dict members = py::reinterpret_borrow<py::dict>(data);
        if (!members.contains("upload_url") || !members.contains("key"))
            raise(PyExc_ValueError, "the upload-address answer lacks \"upload_url\" or \"key\"");
        py::object upload_url = members["upload_url"];
        py::object key = members["key"];
        if (!py::isinstance<py::str>(upload_url))
            raise(PyExc_ValueError, "the upload address is not a text");
        // A lone surrogate has no UTF-8 form: no URL holds one.
        if (!PyUnicode_AsUTF8AndSize(upload_url.ptr(), nullptr)) {
            PyErr_Clear();
            raise(PyExc_ValueError, "the upload address is not a valid URL");
        }
        // Parsers disagree about where such an address points.
        const int backslash = PySequence_Contains(upload_url.ptr(), py::str("\\").ptr());
        if (backslash < 0) throw py::error_already_set();
        if (backslash) {
            reject(kRefusedAddress);
            return py::none();
        }

        Handles &h = handles();
        py::object file = h.upload_class(h.file_io(file_path, "rb"));
        py::object put_answer;
        try {
            put_answer = put(upload_url, file);
        } catch (...) {
            close_quietly(file);
            throw;
        }
        file.attr("close")();
        if (put_answer.is_none()) return py::none();  // refused before sending
        if (rejected(put_answer)) {
            reject("Failed to get upload key: " + text_of(put_answer));
            return py::none();
        }
        return key;
    }

    void upload_log(const py::object &iteration_step, const py::object &payload) {
        py::dict body;
        body["step"] = iteration_step;
        body["job_id"] = job_id;
        body["payload"] = payload;
        py::object answer = post("/events/job/record", body);
        if (rejected(answer)) reject("Failed to upload log: " + text_of(answer), text_of(answer));
    }

    // Waits while requests make progress (see wait_while_moving).
    void wait_for_completion() {
        say("Waiting for logging to complete...");
        wait_while_moving(futures);
        futures = py::list();
    }

    // Ends the job once; later calls send nothing, and no step is taken any
    // more. On a worker (a step's failure path) it only records the failure:
    // the job end goes out from the caller's `finish` or the exit hook, with
    // everything counted.
    void finish(bool error, py::object error_message) {
        if (t_running_task == this) {
            if (error) reject(text(error_message));
            return;
        }
        finished_ = true;
        end(error, error_message);
    }

    void end(bool error, py::object error_message) {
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

    bool abandoned() const { return abandoned_; }
    const py::object &bell() const { return bell_; }
    const py::object &live_connections() const { return live_; }
    void moved() { last_progress_ = seconds_now(); }
    void asked_wait(double seconds) {
        asked_until_ = std::max(asked_until_, seconds_now() + seconds);
    }

  private:
    std::string base_;
    Origin base_origin_;
    std::shared_ptr<StepPool> pool_;
    py::object task_;          // the step task handed to the pool
    py::object bell_;          // threading.Event, set when pending steps are given up
    py::object live_;          // WeakSet of the connections this client's steps made
    std::string start_error_;  // why the job start raised, if it did
    std::string failure_;      // the first rejection: the job takes no new steps
    std::string end_failure_;  // why the job end was refused, if it was
    bool finished_ = false;    // `finish` was called: `log` refuses new steps
    bool closing_ = false;     // the job began to end: no further steps
    bool ending_ = false;      // a call is ending the job (waiting for its steps)
    bool ended_ = false;       // the job end has been claimed (sent or being sent)
    bool exiting_ = false;     // finishing from the exit hook: bounded waits
    bool abandoned_ = false;   // pending steps were given up
    bool written_off_ = false; // ... and those not back in time counted as lost
    bool stalled_ = false;     // a wait gave up: no request completed for too long
    bool interrupted_ = false; // a wait was interrupted: the next one gives up at once
    bool certificate_advised_ = false;  // a lost step's line said how to trust a certificate
    double stalled_at_ = 0.0;
    double last_progress_ = 0.0;  // when a request of this client last completed
    double asked_until_ = 0.0;    // when the longest wait the service asked for ends
    long unsettled_ = 0;       // steps submitted and not yet done
    long lost_steps_ = 0;
    long later_steps_ = 0;     // steps logged after a rejection
    py::list pending_;         // submitted futures not yet done

    static bool is_sent_data_type(const py::object &content_type) {
        if (!py::isinstance<py::str>(content_type)) return false;
        const std::string t = content_type.cast<std::string>();
        return t == "IMAGE" || t == "STRING" || t == "NUMBER" || t == "VEGA";
    }

    // Whether the step's task would send anything: a group of numbers, a
    // data record of a type that is sent, or a file. A step that cannot be
    // read counts: its task would have failed, and the step been lost.
    static bool has_something_to_send(const py::object &data_log, const py::object &file_log) {
        try {
            for (const auto &[name, value] : veskor::held_items(data_log)) {
                if (py::isinstance(value, handles().mapping_abc) ||
                    is_sent_data_type(value.attr("content_type")))
                    return true;
            }
            for (const auto &[name, value] : veskor::held_items(file_log)) {
                const bool many = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
                if (!many || py::len(value) > 0) return true;
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return true;
        }
        return false;
    }

    // What the step's task would read, or nothing when it cannot be read (the
    // task then fails the step, as it always did).
    template <class Read>
    static auto readable(Read read) -> std::optional<decltype(read())> {
        try {
            return read();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    }

    // What the step's task could not send is refused here, in the caller's
    // thread, before the step is queued: a value that holds itself or nests
    // too deep (the encoder would refuse the record) and a file record whose
    // path is not a regular file (nothing could be read of it, or never the
    // end). Only what the task sends is looked at.
    static void check_step(const py::object &step, const py::object &data_log,
                           const py::object &file_log) {
        Handles &h = handles();
        veskor::NestingPath path;
        check_nesting(step, path);
        for (const auto &[name, value] :
             readable([&] { return veskor::held_items(data_log); }).value_or(Items())) {
            if (readable([&] { return py::isinstance(value, h.mapping_abc); }).value_or(false)) {
                check_nesting(value, path);
                continue;
            }
            // An item without data (a table) is not read further.
            auto data = readable([&] { return py::getattr(value, "data"); });
            if (data && readable([&] { return is_sent_data_type(value.attr("content_type")); })
                            .value_or(false))
                check_nesting(*data, path);
        }
        for (const auto &[name, value] :
             readable([&] { return veskor::held_items(file_log); }).value_or(Items())) {
            auto records = readable([&] { return records_of(value); });
            if (!records) continue;
            for (auto record : *records) {
                auto given = readable([&] { return veskor::fs_path(record.attr("path")); });
                if (given) require_regular_file(*given);
            }
        }
    }

    // Whether this thread handles a KeyboardInterrupt, as in an `except`
    // block: a Ctrl-C ended the run, and nothing is to be waited for.
    static bool handling_interrupt() {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_GetExcInfo(&type, &value, &traceback);
        const bool interrupt =
            value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_KeyboardInterrupt);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return interrupt;
    }

    static py::dict entry(const py::object &name, const py::object &type, const py::object &value,
                          const py::object &priority) {
        py::dict e;
        e["name"] = name;
        e["type"] = type;
        e["value"] = value;
        e["priority"] = priority;
        return e;
    }

    static std::string text(const py::object &value) { return py::str(value).cast<std::string>(); }

    static std::string exception_name(const py::error_already_set &e) {
        std::string message = py::str(e.value()).cast<std::string>();
        return message.empty() ? type_name(e) : message;
    }

    // A copy first: workers remove their futures while this one asks each
    // future (a call that may let them run).
    static py::list still_open(const py::list &futures) {
        py::list open;
        auto copy = py::reinterpret_steal<py::list>(PySequence_List(futures.ptr()));
        if (!copy) throw py::error_already_set();
        for (auto f : copy)
            if (!py::bool_(f.attr("done")())) open.append(f);
        return open;
    }

    // Removes `future` from `list` by identity, without calling Python, so
    // no other thread sees the list half changed.
    static void forget(const py::list &list, const py::object &future) {
        PyObject *l = list.ptr();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
            if (PyList_GET_ITEM(l, i) != future.ptr()) continue;
            if (PyList_SetSlice(l, i, i + 1, nullptr) != 0) throw py::error_already_set();
            return;
        }
    }

    static double stall_seconds() { return module_setting("_STALL_SECONDS"); }
    static double job_request_seconds() { return module_setting("_JOB_REQUEST_SECONDS"); }

    // A rejected request. The first one ends the job for new steps and is
    // announced (unless the caller is already finishing, whose closing line
    // will carry it); a record refused after it is a step lost.
    // A refused record loses its step, which is named and counted.
    void reject(const std::string &message, const std::string &refused_record = "") {
        if (!refused_record.empty() && t_running_task == this) {
            t_step_rejected = true;
            t_step_refusal = refused_record;
        }
        if (!failure_.empty() || ended_) return;
        failure_ = message;
        if (!closing_) announce(true, py::str(message));
    }

    // A step given up sends nothing more.
    void check_not_abandoned() const {
        if (abandoned_ && t_running_task == this)
            raise(PyExc_RuntimeError, "the step was given up");
    }

    py::object post(const char *path, const py::dict &body) {
        check_not_abandoned();
        Requesting requesting(this);
        py::str url(base_ + path);
        py::object answer;
        try {
            answer = session.attr("post")(url, py::arg("json") = json_safe(body),
                                          py::arg("timeout") = request_timeout(),
                                          py::arg("allow_redirects") = false);
        } catch (py::error_already_set &e) {
            raise_if_certificate_failure(e, url);
            throw;
        }
        moved();
        return answer;
    }

    // A job start or a job end: `post`, over in `seconds` at most (less when
    // a bound on this thread ends sooner), whatever the service sends. What
    // was cut when the time was up fails as a time-out.
    py::object post_within(const char *path, const py::dict &body, double seconds) {
        struct Restore {  // this thread's bound and cut, as they were
            double until = t_until;
            const std::atomic<bool> *cut = t_cut_at_deadline;
            ~Restore() {
                t_until = until;
                t_cut_at_deadline = cut;
            }
        } restore;
        t_until = std::min(t_until, seconds_now() + seconds);
        const double left = std::max(time_left(), 0.0);
        DeadlineCut cut(live_, left);
        t_cut_at_deadline = &cut.fired();
        Handles &h = handles();
        const std::string late = "the results service sent no complete answer within " +
                                 py::str("{:.3g}").format(left).cast<std::string>() + " s";
        py::object answer;
        try {
            answer = post(path, body);
        } catch (py::error_already_set &e) {
            if (!cut.disarm() || !e.matches(h.request_error) || e.matches(h.timeout_error)) throw;
            py::raise_from(e, h.read_timeout.ptr(), late.c_str());
            throw py::error_already_set();
        }
        // An answer cut short can pass for a whole one: headers that the cut
        // ended, and no body.
        if (cut.disarm()) raise(h.read_timeout.ptr(), late);
        return answer;
    }

    // Sends the file with a PUT, or refuses the address and returns None.
    // The file travels only over TLS, and the access key only to the
    // service's own origin (upload addresses may point at a file store); both
    // are decided on the request exactly as it will be sent.
    py::object put(const py::object &upload_url, const py::object &file) {
        check_not_abandoned();
        Handles &h = handles();
        py::object prepared = session.attr("prepare_request")(
            h.request_type("PUT", upload_url, py::arg("data") = file));
        py::object url = prepared.attr("url");
        const Origin target = origin_as_sent(url);
        if (target.scheme != "https") {
            reject("Failed to get upload key: the upload address is not https");
            return py::none();
        }
        if (target.has_user_info) {
            reject(kRefusedAddress);
            return py::none();
        }
        if (!(target == base_origin_)) prepared.attr("headers").attr("pop")("x-api-key", py::none());
        py::dict settings = session.attr("merge_environment_settings")(
            url, py::dict(), py::none(), py::none(), py::none());
        settings["timeout"] = request_timeout();
        settings["allow_redirects"] = false;
        Requesting requesting(this);
        py::object answer;
        try {
            answer = session.attr("send")(prepared, **settings);
        } catch (py::error_already_set &e) {
            raise_if_certificate_failure(e, url);
            throw;
        }
        moved();
        return answer;
    }

    void announce(bool error, const py::object &error_message) {
        if (error) say("Failed with " + text(error_message));
        say("Finishing...");
    }

    void send_end(bool error, const py::object &error_message, double seconds) {
        py::dict body;
        body["job_id"] = job_id;
        body["error"] = py::bool_(error);
        body["error_message"] = error_message;
        py::object answer = post_within("/events/job/end", body, seconds);
        if (rejected(answer)) {
            end_failure_ = "Failed to end job: " + text_of(answer);
            raise(PyExc_RuntimeError, end_failure_);
        }
    }

    // Waits for `list` (emptied of what is done) while requests make
    // progress: false once none of this client's requests has completed for
    // `_STALL_SECONDS` (counted from the start of the wait at the earliest,
    // and from the end of a wait the service asked for), and at once while
    // the thread handles a KeyboardInterrupt. A slow upload moves with every
    // block it sends, so it is never cut.
    bool wait_while_moving(py::list &list) {
        if (handling_interrupt()) interrupted_ = true;
        if (interrupted_ || (stalled_ && last_progress_ <= stalled_at_)) return false;
        const double started = seconds_now();
        for (;;) {
            list = still_open(list);
            if (py::len(list) == 0) {
                stalled_ = false;
                return true;
            }
            const double left =
                std::max({last_progress_, started, asked_until_}) + stall_seconds() - seconds_now();
            if (left <= 0) {
                stalled_ = true;
                stalled_at_ = seconds_now();
                return false;
            }
            try {
                handles().futures_wait(list, py::arg("timeout") = left);
            } catch (py::error_already_set &) {
                interrupted_ = true;
                throw;
            }
        }
    }

    void wait_for_steps() {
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
    void abandon_pending() {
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
    void drop_waiting_steps() {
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
    void end_job(bool error, const py::object &error_message, const std::string &interruption,
                 const std::string &shown) {
        ended_ = true;
        std::vector<std::string> parts;
        if (!error_message.is_none()) parts.push_back(text(error_message));
        if (!interruption.empty()) parts.push_back(interruption);
        if (!failure_.empty()) parts.push_back(failure_);
        if (later_steps_ > 0)
            parts.push_back(counted(later_steps_, "later step not sent", "later steps not sent"));
        if (stalled_ && abandoned_)
            parts.push_back("No request to the results service completed for " +
                            py::str(py::float_(stall_seconds())).cast<std::string>() + " s");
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
    void drop_session() {
        session.attr("close")();
        session = py::none();
    }

    void run_task(const py::object &step, const py::object &data_log, const py::object &file_log) {
        struct Running {
            VeskLogger *previous;
            explicit Running(VeskLogger *c) : previous(t_running_task) {
                t_running_task = c;
                t_step_rejected = false;
                t_step_refusal.clear();
            }
            ~Running() { t_running_task = previous; }
        } running(this);
        if (abandoned_) {
            // Given up before it began: lost only when it had something to send.
            if (!has_something_to_send(data_log, file_log)) settle(false);
            return;
        }
        try {
            log_thread(step, data_log, file_log);
        } catch (py::error_already_set &e) {
            // One line per lost step; the exception itself stays in the
            // future. Only its type is shown: messages may quote addresses.
            // A certificate that could not be verified is a set-up mistake:
            // the first line says how to mend it (the advice quotes no more
            // than the server's host and the bundle in use).
            if (settle(true)) say("Failed to send step " + text(step) + ": " + type_name(e) +
                                  certificate_note(e));
            throw;
        } catch (const std::exception &) {
            if (settle(true)) say("Failed to send step " + text(step));
            throw;
        }
        if (settle(t_step_rejected)) say("Failed to send step " + text(step) + ": " + t_step_refusal);
    }

    std::string certificate_note(const py::error_already_set &e) {
        if (!e.matches(handles().ssl_error) || certificate_failure(e.value()).is_none()) return "";
        if (certificate_advised_) return " (certificate not verified, as above)";
        certificate_advised_ = true;
        return ": " + text(e.value());
    }

    // Counts a step's outcome once. True when a lost step is to be named:
    // steps given up are only counted, in the job end.
    bool settle(bool lost) {
        if (written_off_) return false;
        --unsettled_;
        if (lost) ++lost_steps_;
        return lost && !abandoned_;
    }

    void finish_at_exit() {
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
        // (now or earlier), every wait and socket of theirs was cut, and a
        // connect under way ends within the time that was left. They are
        // waited for, past the bound if need be: a worker that wakes while
        // the interpreter tears down is stopped on the spot, with this
        // module's frames on its stack, and takes the process with it. Only
        // one busy elsewhere (in the caller's own code, say) for longer still
        // is left behind.
        pool_->settle_for_exit(std::max(g_exit.left(false), 0.0) + kExitComeBackSeconds);
    }

    void end_at_exit() {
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
};

void note_progress() {
    if (t_running_task != nullptr) t_running_task->moved();
}

void note_asked_wait(double seconds) {
    if (t_running_task != nullptr) t_running_task->asked_wait(seconds);
}

bool running_task_abandoned() { return t_running_task != nullptr && t_running_task->abandoned(); }

py::object task_bell() {
    // Outside a step nothing gives the wait up early: an Event never set.
    return t_running_task != nullptr ? t_running_task->bell() : handles().event_type();
}

py::object task_connections() {
    return t_requesting != nullptr ? t_requesting->live_connections()
                                   : handles().live_connections;
}

}  // namespace

PYBIND11_MODULE(jobwire, m) {
    veskor::register_function_type(m);  // the handles' classes have Function methods
    init_handles();
    m.doc() = "Client of the veskor results service: jobs, step records and file uploads.";
    m.attr("NUMBER_PRIORITY") = kNumberPriority;
    m.attr("MAX_THREADS") = kMaxThreads;
    m.attr("_STALL_SECONDS") = kStallSeconds;
    m.attr("_EXIT_WAIT_SECONDS") = kExitWaitSeconds;
    m.attr("_CONNECT_TIMEOUT") = kConnectTimeout;
    m.attr("_JOB_REQUEST_SECONDS") = kJobRequestSeconds;
    handles().module = m;
    m.attr("__version__") = handles().version;

    using veskor::arg;
    using veskor::Call;
    using veskor::self_as;
    auto pool = veskor::bound_class<StepPool, std::shared_ptr<StepPool>>(
        m, "_StepPool", "Worker threads (daemon threads) with futures, started as steps arrive.");
    veskor::method(
        pool, "submit", {arg("fn")},
        [](Call &c) { return self_as<StepPool>(c[0]).enqueue(c[1], c.varargs, c.kwargs); },
        "Run fn(*args, **kwargs) on a worker; a future.", veskor::Options{true, true});
    veskor::method(pool, "shutdown", {arg("wait", py::bool_(true))}, [](Call &c) {
        self_as<StepPool>(c[0]).shutdown(veskor::truthy(c[1]));
        return py::none();
    });

    auto cls = veskor::bound_class<VeskLogger, std::shared_ptr<VeskLogger>>(m, "VeskLogger", R"doc(
Client of the results service for one run.

Opens a job on construction, sends each logged step in the background
(uploads first, then the step's record) and ends the job in ``finish``.
The base URL is ``VESKOR_RESULTS_URL`` when set.)doc");
    veskor::constructor(cls, {arg("vesk_api_key"), arg("config")}, [](Call &c) {
        self_as<VeskLogger>(c[0]).construct(c[1], c[2]);
        return py::none();
    });
    veskor::field(cls, "base_url", &VeskLogger::base_url);
    veskor::field(cls, "job_id", &VeskLogger::job_id);
    veskor::field(cls, "thread_pool", &VeskLogger::thread_pool);
    veskor::field(cls, "futures", &VeskLogger::futures);
    veskor::field(cls, "session", &VeskLogger::session);
    veskor::method(cls, "create_request_session", {arg("vesk_api_key")}, [](Call &c) {
        return self_as<VeskLogger>(c[0]).create_request_session(c[1]);
    });
    veskor::method(
        cls, "log", {arg("step"), arg("data_log"), arg("file_log")},
        [](Call &c) {
            self_as<VeskLogger>(c[0]).log(c[1], c[2], c[3]);
            return py::none();
        },
        "Hand one logged step to the worker pool; returns at once.");
    veskor::method(cls, "log_thread", {arg("step"), arg("data_log"), arg("file_log")},
                   [](Call &c) {
                       self_as<VeskLogger>(c[0]).log_thread(c[1], c[2], c[3]);
                       return py::none();
                   });
    veskor::method(cls, "upload_file",
                   {arg("iteration_step"), arg("file_path"), arg("content_type")},
                   [](Call &c) {
                       return self_as<VeskLogger>(c[0]).upload_file(c[1], c[2], c[3]);
                   });
    veskor::method(cls, "upload_log", {arg("iteration_step"), arg("payload")}, [](Call &c) {
        self_as<VeskLogger>(c[0]).upload_log(c[1], c[2]);
        return py::none();
    });
    veskor::method(
        cls, "wait_for_completion", {},
        [](Call &c) {
            self_as<VeskLogger>(c[0]).wait_for_completion();
            return py::none();
        },
        "Wait until every step handed to `log` since the last call was dealt with.");
    veskor::method(
        cls, "finish", {arg("error", py::bool_(false)), arg("error_message", py::none())},
        [](Call &c) {
            self_as<VeskLogger>(c[0]).finish(veskor::truthy(c[1]), c[2]);
            return py::none();
        },
        "End the job (once).");
}
