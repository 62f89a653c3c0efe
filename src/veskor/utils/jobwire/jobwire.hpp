// Shared declarations of the results-service client (veskor.utils.jobwire).
//
// The module is split by concern: module.cpp (the handles and the module
// definition), exit_clock.cpp (the clock of a dying process and the time
// each request has left), certificates.cpp (certificates that cannot be
// verified), retry.cpp (the retry policy), connections.cpp (connections that
// can be cut), deadline.cpp (one deadline for a whole request), bodies.cpp
// (JSON bodies and the files they name), addresses.cpp (the base URL, the
// access key, upload addresses), step_pool.cpp (the worker pool), client.cpp
// (VeskLogger: the job start, the steps and their requests) and ending.cpp
// (VeskLogger: waiting for steps, giving them up, counting them, the job
// end).
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/caller_text.hpp"
#include "common/nesting_path.hpp"
#include "common/pyfunc.hpp"

namespace jobwire __attribute__((visibility("hidden"))) {

namespace py = pybind11;

inline constexpr const char *kModule = "veskor.utils.jobwire";
inline constexpr const char *kDefaultBaseUrl = "https://results.veskor.ai/api";
inline constexpr const char *kBaseUrlVariable = "VESKOR_RESULTS_URL";
inline constexpr int kNumberPriority = 3;
inline constexpr int kMaxThreads = 100;
// Without time-outs an answer that never comes holds a worker (and every wait
// on it) forever; with them the worst case of one request is bounded. They
// are the module's `_CONNECT_TIMEOUT` and `_READ_TIMEOUT` (which tests
// shorten).
inline constexpr double kConnectTimeout = 10.0;
inline constexpr double kReadTimeout = 60.0;
// They bound each wait on a socket, not a request: an answer that arrives a
// byte at a time never trips them. So the job start and each job end get at
// most this long in all, whatever the service sends (the module's
// `_JOB_REQUEST_SECONDS`, which tests shorten).
inline constexpr double kJobRequestSeconds = 60.0;
// A dying process waits at most this long for its pending steps and the job
// end together (the module's `_EXIT_WAIT_SECONDS`, which tests shorten); the
// job end keeps the last kExitEndSeconds of it, or the same share of a
// shorter wait.
inline constexpr double kExitWaitSeconds = 30.0;
inline constexpr double kExitEndSeconds = 5.0;
inline constexpr const char *kRunEndedEarly = "The run ended before it finished";
// `finish` gives up on pending steps once no request has completed for this
// long (the module's `_STALL_SECONDS`, which tests shorten); the job end that
// follows, as one after a Ctrl-C, gets kStalledEndSeconds at most.
inline constexpr double kStallSeconds = 60.0;
inline constexpr double kStalledEndSeconds = 15.0;
// Steps given up get this long to come back (their waits and sockets are
// cut, so they come back at once) and be counted as what they are.
inline constexpr double kGivenUpSeconds = 2.0;
// At exit, workers still out when the bound ends get at most this long again
// to come back before the interpreter tears down (see `finish_at_exit`).
inline constexpr double kExitComeBackSeconds = 30.0;
// A Retry-After longer than this is not waited for in full.
inline constexpr double kMaxRetryAfterSeconds = 60.0;
inline constexpr const char *kRefusedAddress =
    "Failed to get upload key: the upload address holds user information or a backslash";

// Module handles, looked up once at import and intentionally leaked so that
// nothing is released after the interpreter has started tearing down.
struct Handles {
    py::object session_type;     // requests.Session
    py::object request_type;     // requests.Request
    py::object adapter_type;     // requests.adapters.HTTPAdapter
    py::object retry_type;       // urllib3.util.retry.Retry
    py::object retry_class;      // our Retry subclass (retry.cpp)
    py::object max_retry_error;  // urllib3.exceptions.MaxRetryError
    py::object response_error;   // urllib3.exceptions.ResponseError
    py::object connect_timeout;  // urllib3.exceptions.ConnectTimeoutError
    py::object invalid_header;   // urllib3.exceptions.InvalidHeader
    py::object request_error;    // requests.exceptions.RequestException
    py::object timeout_error;    // requests.exceptions.Timeout
    py::object connection_error; // requests.exceptions.ConnectionError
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
    py::object unreadable_file;  // carries a read error of an upload's file past the libraries
    py::object file_io;          // io.FileIO
    py::object buffered_reader;  // io.BufferedReader
    py::object sys;              // the sys module (stdout and stderr are looked up per line)
    py::object module;           // this module (its settings that tests shorten)
    py::object socket_shutdown;  // socket.socket.shutdown
    py::object shut_rdwr;        // socket.SHUT_RDWR
    py::object socket_type;      // socket.socket
    py::object getaddrinfo;      // socket.getaddrinfo
    py::object gai_error;        // socket.gaierror
    py::object sock_stream;      // socket.SOCK_STREAM
    py::object gai_family;       // urllib3.util.connection.allowed_gai_family
    py::object socket_options;   // urllib3.util.connection._set_socket_options
    py::object default_timeout;  // urllib3.util.timeout._DEFAULT_TIMEOUT
    py::object name_resolution_error;  // urllib3.exceptions.NameResolutionError
    py::object new_connection_error;   // urllib3.exceptions.NewConnectionError
    py::object location_error;         // urllib3.exceptions.LocationParseError
    py::object https_connect;    // urllib3.connection.HTTPSConnection.connect
    py::object https_request;    // urllib3.connection.HTTPSConnection.request
    py::object connection_send;         // urllib3.connection.HTTPSConnection.send
    py::object connection_getresponse;  // urllib3.connection.HTTPSConnection.getresponse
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

Handles &handles();
void init_handles();

[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

inline std::string type_name(const py::error_already_set &e) {
    return py::str(e.type().attr("__name__")).cast<std::string>();
}

// One line in one write, so that lines printed by several workers at once
// never run into each other (print() writes the text and its end apart).
inline void say(const std::string &line, const char *stream = "stdout") {
    handles().sys.attr(stream).attr("write")(py::str(line + "\n"));
}

inline double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::string counted(long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A subclass of a library class, made here; its methods are set on it.
py::object subclass(const char *name, const py::object &base, const char *doc);

// -- the clock of a dying process (exit_clock.cpp) --------------------------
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
extern ExitClock g_exit;

class VeskLogger;
// The client whose step task runs on this thread, if any: `finish` must not
// wait for its own pool from inside it, and the exit bound treats the
// thread's requests as a step's.
extern thread_local VeskLogger *t_running_task;
// Of the step task running on this thread, if any (client.cpp): whether it
// was given up, the event that ends its waits early, and notes of what it
// was asked to wait and of its progress: an answer, an attempt that ended
// without one, and a block of a file that its request sends or that the
// service took.
bool running_task_abandoned();
py::object task_bell();
void note_asked_wait(double seconds);
void note_answer();
void note_no_answer();
void note_block_sent();

// When this thread's requests must be over (steady-clock seconds): set around
// a job end that follows a stall. The exit bound applies on top of it.
extern thread_local double t_until;

bool time_bounded();
// Seconds this thread's requests have left (HUGE_VAL when unbounded).
double time_left();
// A module setting that tests shorten (`_STALL_SECONDS`, ...), as a number.
double module_setting(const char *name);
// Time-outs of one request: the usual ones, cut to what the bounds leave.
py::object request_timeout();
// Its read time-out alone, cut the same way.
double read_timeout();
[[noreturn]] void give_up_retrying(const py::object &pool, const py::object &url,
                                   py::object reason);

// -- certificates that cannot be verified (certificates.cpp) ----------------

// The certificate check's failure behind `error`, or None.
py::object certificate_failure(const py::handle &error);
// Raises requests' SSLError with advice when `e` is such a failure of a
// request to `url`; otherwise returns, and the caller re-raises `e`.
void raise_if_certificate_failure(py::error_already_set &e, const py::object &url);

// -- the retry policy (retry.cpp) -------------------------------------------

py::object make_retry_class();

// -- connections that can be cut (connections.cpp) --------------------------

// The connections of the client whose request this thread sends (client.cpp).
py::object task_connections();
// Whether this thread's request was cut at its deadline (see DeadlineCut).
extern thread_local const std::atomic<bool> *t_cut_at_deadline;
py::object make_pool_class();
py::object make_adapter_class();
void cut_connections(const py::object &live);

// -- files on their way (sending.cpp) --------------------------------------

// Gives the connection class (a subclass of `base`) the send and the wait
// for an answer that watch the bytes of an upload leave its socket.
void watch_uploads_on(const py::object &connection_class, const py::object &base);
// While it lives, this thread's requests send the file of an upload.
struct Uploading {
    bool previous;
    Uploading();
    ~Uploading();
};

// -- one deadline for a whole request (deadline.cpp) ------------------------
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
    DeadlineCut(py::object live, double seconds);
    DeadlineCut(const DeadlineCut &) = delete;
    DeadlineCut &operator=(const DeadlineCut &) = delete;
    ~DeadlineCut() { disarm(); }  // disarmed already on every path

    // Ends the watcher, in ordinary code (it may be waiting for the GIL to
    // cut); returns whether it cut.
    bool disarm();

    const std::atomic<bool> &fired() const { return fired_; }

  private:
    py::object live_;  // the connections to cut; touched only with the GIL
    std::thread watcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};

    void watch(std::chrono::steady_clock::time_point until);
};

// -- bodies (bodies.cpp) ----------------------------------------------------

py::object json_safe(const py::handle &value);
// A value that holds itself or nests too deep, refused in the caller's
// thread before its step is queued.
void check_nesting(const py::handle &value, veskor::NestingPath &path);
py::tuple records_of(const py::object &item);
std::string after_last(const std::string &text, char sep);
bool ends_with(const std::string &text, const std::string &tail);

// -- addresses (addresses.cpp) ----------------------------------------------

struct Origin {
    std::string scheme, host;
    long port = 0;
    bool has_user_info = false;
    bool operator==(const Origin &o) const {
        return scheme == o.scheme && host == o.host && port == o.port;
    }
};

Origin origin_as_sent(const py::object &prepared_url);
py::object prepared_url(const py::object &url);
py::str checked_base_url();
void check_access_key(const py::object &vesk_api_key);
bool rejected(const py::object &response);
std::string text_of(const py::object &response);
void close_quietly(const py::object &file);

// -- the worker pool (step_pool.cpp) ----------------------------------------
//
// A pool of daemon threads with futures. The interpreter joins the threads of
// a `ThreadPoolExecutor` before it runs exit hooks, so a step waiting on a
// slow answer would hold a dying process for as long as that answer takes;
// daemon threads let the exit hook bound that wait itself.
class StepPool : public std::enable_shared_from_this<StepPool> {
  public:
    StepPool() : queue_(handles().simple_queue()) {}

    py::object enqueue(const py::object &fn, const py::tuple &args, const py::dict &kwargs);
    void shutdown(bool wait);
    bool settle_for_exit(double seconds);
    std::vector<py::tuple> take_waiting();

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

    void spawn();
    void work();
    void run(const py::tuple &item);
};

// -- the client (client.cpp, ending.cpp) ------------------------------------

py::object make_upload_class();

class VeskLogger : public std::enable_shared_from_this<VeskLogger> {
    using Items = std::vector<std::pair<py::object, py::object>>;

  public:
    py::object base_url;
    py::object job_id = py::none();
    py::object thread_pool;
    py::list futures;
    py::object session;

    void construct(const py::object &vesk_api_key, const py::object &config);
    py::object create_request_session(const py::object &vesk_api_key) const;
    void log(const py::object &step, const py::object &data_log, const py::object &file_log);
    void log_thread(const py::object &step, const py::object &data_log,
                    const py::object &file_log);
    py::object upload_file(const py::object &iteration_step, const py::object &file_path,
                           const py::object &content_type);
    void upload_log(const py::object &iteration_step, const py::object &payload);
    void wait_for_completion();
    void finish(bool error, py::object error_message);
    void end(bool error, py::object error_message);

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
    bool stalled_ = false;     // a wait gave up: nothing moved for too long (stall_note_)
    bool interrupted_ = false; // a wait was interrupted: the next one gives up at once
    bool certificate_advised_ = false;  // a lost step's line said how to trust a certificate
    double stalled_at_ = 0.0;
    std::string stall_note_;      // what did not move
    double last_progress_ = 0.0;  // when a request of this client last completed
    double last_delivery_ = 0.0;  // when the service last took a step record
    double unanswered_since_ = 0.0;  // the first step lost since then to no answer
    std::multiset<double> uploads_begun_;  // when each file upload under way began
    double asked_until_ = 0.0;    // when the longest wait the service asked for ends
    double handed_at_ = 0.0;      // when `log` last queued a step
    long unsettled_ = 0;       // steps submitted and not yet done
    long lost_steps_ = 0;
    long later_steps_ = 0;     // steps logged after a rejection
    py::list pending_;         // submitted futures not yet done

    static bool is_sent_data_type(const py::object &content_type);
    static bool has_something_to_send(const py::object &data_log, const py::object &file_log);
    template <class Read>
    static auto readable(Read read) -> std::optional<decltype(read())>;
    static void check_step(const py::object &step, const py::object &data_log,
                           const py::object &file_log);
    static bool handling_interrupt();
    static py::dict entry(const py::object &name, const py::object &type, const py::object &value,
                          const py::object &priority);
    static std::string text(const py::object &value) { return py::str(value).cast<std::string>(); }
    static std::string exception_name(const py::error_already_set &e);
    static py::list still_open(const py::list &futures);
    static void forget(const py::list &list, const py::object &future);
    static double stall_seconds() { return module_setting("_STALL_SECONDS"); }
    static double job_request_seconds() { return module_setting("_JOB_REQUEST_SECONDS"); }

    // client.cpp: the requests of the job start and the steps.
    void reject(const std::string &message, const std::string &refused_record = "");
    void check_not_abandoned() const;
    py::object post(const char *path, const py::dict &body);
    py::object post_within(const char *path, const py::dict &body, double seconds);
    py::object put(const py::object &upload_url, const py::object &file);
    void send_end(bool error, const py::object &error_message, double seconds);
    void run_task(const py::object &step, const py::object &data_log, const py::object &file_log);
    std::string certificate_note(const py::error_already_set &e);

    // ending.cpp: waiting for the steps, giving them up, counting them.
    void announce(bool error, const py::object &error_message);
    double stall_reference() const { return std::max({last_progress_, handed_at_, asked_until_}); }
    double undelivered_left(double now) const;
    bool wait_while_moving(py::list &list);
    void wait_for_steps();
    void abandon_pending();
    void drop_waiting_steps();
    void end_job(bool error, const py::object &error_message, const std::string &interruption,
                 const std::string &shown);
    void drop_session();
    bool settle(bool lost);
    void finish_at_exit();
    void end_at_exit();
};

}  // namespace jobwire
