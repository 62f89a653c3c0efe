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
// make progress (a wait the service asked for included; a request that timed
// out made none) and gives up after kStallSeconds without any; at interpreter
// exit the client's exit hook waits at most kExitWaitSeconds. Steps given up
// are counted as lost, unless the service took them before they were given
// up. A `finish` called while the
// thread handles a KeyboardInterrupt (a Ctrl-C that ended the run) waits for
// nothing: it gives the pending steps up at once. The job start and each job
// end are over within kJobRequestSeconds (less where those bounds end sooner),
// whatever the service sends.
//
// The base URL defaults to kDefaultBaseUrl; the environment variable
// VESKOR_RESULTS_URL (an https address whose path ends in "/api") overrides it.
#include "jobwire.hpp"

#include "common/pymodule.hpp"

namespace jobwire {

namespace {

Handles *g_handles = nullptr;

}  // namespace

Handles &handles() { return *g_handles; }

// A subclass of a library class, made here; its methods are set on it.
py::object subclass(const char *name, const py::object &base, const char *doc) {
    py::dict members;
    members["__module__"] = kModule;
    members["__qualname__"] = name;
    members["__doc__"] = doc;
    return py::module_::import("builtins").attr("type")(name, py::make_tuple(base), members);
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
    h.name_resolution_error = errors.attr("NameResolutionError");
    h.new_connection_error = errors.attr("NewConnectionError");
    h.location_error = errors.attr("LocationParseError");
    py::module_ connection_util = py::module_::import("urllib3.util.connection");
    h.gai_family = connection_util.attr("allowed_gai_family");
    h.socket_options = connection_util.attr("_set_socket_options");
    h.default_timeout = py::module_::import("urllib3.util.timeout").attr("_DEFAULT_TIMEOUT");
    py::module_ request_errors = py::module_::import("requests.exceptions");
    h.request_error = request_errors.attr("RequestException");
    h.timeout_error = request_errors.attr("Timeout");
    h.connection_error = request_errors.attr("ConnectionError");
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
    h.socket_type = socket.attr("socket");
    h.getaddrinfo = socket.attr("getaddrinfo");
    h.gai_error = socket.attr("gaierror");
    h.sock_stream = socket.attr("SOCK_STREAM");
    h.retry_class = make_retry_class();
    h.https_pool_type = py::module_::import("urllib3.connectionpool").attr("HTTPSConnectionPool");
    h.pool_class = make_pool_class();
    h.adapter_class = make_adapter_class();
    h.upload_class = make_upload_class();
    h.unreadable_file =
        subclass("UnreadableUploadFile", py::module_::import("builtins").attr("Exception"),
                 "The file of an upload could not be read (its cause says why).");
}

}  // namespace jobwire

PYBIND11_MODULE(jobwire, m) {
    namespace py = pybind11;
    veskor::register_function_type(m);  // the handles' classes have Function methods
    jobwire::init_handles();
    m.doc() = "Client of the veskor results service: jobs, step records and file uploads.";
    m.attr("NUMBER_PRIORITY") = jobwire::kNumberPriority;
    m.attr("MAX_THREADS") = jobwire::kMaxThreads;
    m.attr("_STALL_SECONDS") = jobwire::kStallSeconds;
    m.attr("_EXIT_WAIT_SECONDS") = jobwire::kExitWaitSeconds;
    m.attr("_CONNECT_TIMEOUT") = jobwire::kConnectTimeout;
    m.attr("_READ_TIMEOUT") = jobwire::kReadTimeout;
    m.attr("_JOB_REQUEST_SECONDS") = jobwire::kJobRequestSeconds;
    jobwire::handles().module = m;
    m.attr("__version__") = jobwire::handles().version;

    using jobwire::StepPool;
    using jobwire::VeskLogger;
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
