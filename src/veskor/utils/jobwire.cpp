// veskor.utils.jobwire: the results-service client.
//
// `VeskLogger` opens a job with the results service, sends every logged step
// from a pool of worker threads (the step's files first, then its record) and
// ends the job. Everything network-facing goes through one `requests.Session`;
// the workers are the threads of a `concurrent.futures.ThreadPoolExecutor`, so
// they are ordinary interpreter threads and the GIL is given up whenever
// Python blocks on a socket or a future.
//
// The base URL defaults to kDefaultBaseUrl; the environment variable
// VESKOR_RESULTS_URL (an https address ending in "/api") overrides it.
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// on it) forever; with them the worst case of one request is bounded.
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 60.0;
// The exit hook must not keep a dying process alive for long.
constexpr double kExitWaitSeconds = 30.0;
constexpr const char *kRunEndedEarly = "The run ended before it finished";

// Module handles, looked up once at import and intentionally leaked so that
// nothing is released after the interpreter has started tearing down.
struct Handles {
    py::object session_type;    // requests.Session
    py::object adapter_type;    // requests.adapters.HTTPAdapter
    py::object retry_type;      // urllib3.util.retry.Retry
    py::object executor_type;   // concurrent.futures.ThreadPoolExecutor
    py::object futures_wait;    // concurrent.futures.wait
    py::object atexit_register; // atexit.register
    py::object environ;         // os.environ
    py::object urlsplit;        // urllib.parse.urlsplit
    py::object open;            // builtins.open
    py::object mapping_abc;     // collections.abc.Mapping
    py::object version;         // veskor.__version__
    py::object timeout;         // (connect, read)
};

Handles *g_handles = nullptr;
Handles &handles() { return *g_handles; }

void init_handles() {
    g_handles = new Handles();
    Handles &h = *g_handles;
    h.session_type = py::module_::import("requests").attr("Session");
    h.adapter_type = py::module_::import("requests.adapters").attr("HTTPAdapter");
    h.retry_type = py::module_::import("urllib3.util.retry").attr("Retry");
    py::module_ futures = py::module_::import("concurrent.futures");
    h.executor_type = futures.attr("ThreadPoolExecutor");
    h.futures_wait = futures.attr("wait");
    h.atexit_register = py::module_::import("atexit").attr("register");
    h.environ = py::module_::import("os").attr("environ");
    h.urlsplit = py::module_::import("urllib.parse").attr("urlsplit");
    h.open = py::module_::import("builtins").attr("open");
    h.mapping_abc = py::module_::import("collections.abc").attr("Mapping");
    h.version = py::module_::import("veskor").attr("__version__");
    h.timeout = py::make_tuple(kConnectTimeout, kReadTimeout);
}

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// JSON has no NaN or infinity; the service gets null instead of a body the
// encoder refuses. Builds new containers, so the caller's step stays as it is.
py::object json_safe(const py::handle &value) {
    if (PyFloat_Check(value.ptr())) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return py::none();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            out[item.first] = json_safe(item.second);
        return std::move(out);
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (auto item : value) out.append(json_safe(item));
        return std::move(out);
    }
    // A group of numbers may be any mapping; the encoder only takes dicts.
    if (!PyUnicode_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !value.is_none() &&
        py::isinstance(value, handles().mapping_abc))
        return json_safe(py::dict(py::reinterpret_borrow<py::object>(value)));
    return py::reinterpret_borrow<py::object>(value);
}

std::string after_last(const std::string &text, char sep) {
    auto pos = text.rfind(sep);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

struct Origin {
    std::string scheme, host;
    long port = 0;
    bool operator==(const Origin &o) const {
        return scheme == o.scheme && host == o.host && port == o.port;
    }
};

Origin origin_of(const py::object &url) {
    py::object parts = handles().urlsplit(url);
    Origin o;
    o.scheme = py::str(parts.attr("scheme").attr("lower")()).cast<std::string>();
    py::object host = parts.attr("hostname");
    o.host = host.is_none() ? "" : host.cast<std::string>();
    py::object port = parts.attr("port");
    o.port = port.is_none() ? (o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0)
                            : port.cast<long>();
    return o;
}

// A redirect is never followed (the key would travel with it), so an answer
// that only points elsewhere did not do what was asked: it counts as refused.
bool rejected(const py::object &response) {
    return !py::bool_(response.attr("ok")) || py::bool_(response.attr("is_redirect"));
}

std::string text_of(const py::object &response) { return py::str(response).cast<std::string>(); }

class VeskLogger;
// The client whose step task runs on this thread, if any: `finish` must not
// wait for its own pool from inside it.
thread_local const VeskLogger *t_running_task = nullptr;

class VeskLogger : public std::enable_shared_from_this<VeskLogger> {
  public:
    py::object base_url;
    py::object job_id = py::none();
    py::object thread_pool;
    py::list futures;
    py::object session;

    void construct(const py::object &vesk_api_key, const py::object &config) {
        Handles &h = handles();
        base_url = h.environ.attr("get")(kBaseUrlVariable, kDefaultBaseUrl);
        if (origin_of(base_url).scheme != "https")
            raise(PyExc_ValueError, std::string(kBaseUrlVariable) +
                                        " must be an https address ending in \"/api\", got " +
                                        py::repr(base_url).cast<std::string>());
        base_ = base_url.cast<std::string>();
        base_origin_ = origin_of(base_url);
        job_id = py::none();
        thread_pool = h.executor_type(py::arg("max_workers") = kMaxThreads,
                                      py::arg("thread_name_prefix") = "veskor-jobwire");
        futures = py::list();
        session = create_request_session(vesk_api_key);

        // Registered before the job start, so a failed start still ends the
        // job when the process exits. The hook owns the client from now on.
        std::shared_ptr<VeskLogger> self = shared_from_this();
        h.atexit_register(py::cpp_function([self]() { self->exit_hook(); }));

        py::dict body;
        body["config"] = config;
        py::object answer = post("/events/job/start", body);
        if (rejected(answer)) {
            finish(true, py::str("Failed to start job: " + text_of(answer)));
            return;
        }
        py::object data = answer.attr("json")();
        if (!PyDict_Check(data.ptr()) || !py::reinterpret_borrow<py::dict>(data).contains("job_id"))
            raise(PyExc_ValueError, "the job-start answer holds no \"job_id\"");
        job_id = data["job_id"];
    }

    py::object create_request_session(const py::object &vesk_api_key) const {
        Handles &h = handles();
        py::object s = h.session_type();
        py::object headers = s.attr("headers");
        headers["x-api-key"] = vesk_api_key;
        headers["x-veskor-version"] = h.version;
        py::list forcelist;
        for (int status : {429, 500, 502, 503, 504}) forcelist.append(status);
        py::object retry = h.retry_type(py::arg("total") = 5, py::arg("backoff_factor") = 1,
                                        py::arg("status_forcelist") = forcelist);
        // One pooled connection per worker, so concurrent steps keep their
        // connections instead of opening (and discarding) new ones.
        py::object adapter = h.adapter_type(py::arg("max_retries") = retry,
                                            py::arg("pool_maxsize") = kMaxThreads);
        s.attr("mount")("https://", adapter);
        return s;
    }

    void log(const py::object &step, const py::object &data_log, const py::object &file_log) {
        if (closing_ || ended_) return;  // the job is over: nothing may reach it any more
        std::shared_ptr<VeskLogger> self = shared_from_this();
        py::object task = py::cpp_function(
            [self](py::object s, py::object d, py::object f) { self->run_task(s, d, f); });
        py::object future = thread_pool.attr("submit")(task, step, data_log, file_log);
        futures.append(future);
        pending_.append(future);
        if (py::len(pending_) >= prune_at_) prune_pending();
    }

    void log_thread(const py::object &step, const py::object &data_log,
                    const py::object &file_log) {
        Handles &h = handles();
        py::list entries;
        for (auto item : data_log.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object name = pair[0], value = pair[1];
            if (py::isinstance(value, h.mapping_abc)) {
                entries.append(entry(name, py::str("NUMBER"), value, py::int_(kNumberPriority)));
                continue;
            }
            py::object content_type = value.attr("content_type");
            if (!is_sent_data_type(content_type)) continue;  // e.g. WANDB_TABLE
            entries.append(entry(name, content_type, value.attr("data"), value.attr("priority")));
        }
        for (auto item : file_log.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object name = pair[0], value = pair[1];
            py::list records;
            if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
                records = py::list(value);
            else
                records.append(value);
            for (auto record : records) {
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
        const std::string path = py::str(file_path).cast<std::string>();
        const std::string entity_name = after_last(path, '/');
        const std::string ext = after_last(entity_name, '.');
        py::dict body;
        body["job_id"] = job_id;
        body["step"] = iteration_step;
        body["entity_name"] = py::str(entity_name);
        body["content_type"] = py::str(py::str(content_type).cast<std::string>() + "/" + ext);
        py::object answer = post("/events/job/upload", body);
        if (rejected(answer)) {
            finish(true, py::str("Failed to get upload URL: " + text_of(answer)));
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

        // The file travels only over TLS, and the access key only to the
        // service's own origin (upload addresses may point at a file store).
        Origin target = origin_of(upload_url);
        if (target.scheme != "https") {
            finish(true, py::str("Failed to get upload key: the upload address is not https"));
            return py::none();
        }
        py::dict headers;
        if (!(target == base_origin_)) headers["x-api-key"] = py::none();  // drops the default

        Handles &h = handles();
        py::object file = h.open(file_path, "rb");
        py::object put_answer;
        try {
            put_answer = session.attr("put")(upload_url, py::arg("data") = file,
                                             py::arg("headers") = headers,
                                             py::arg("timeout") = h.timeout,
                                             py::arg("allow_redirects") = false);
        } catch (...) {
            close_quietly(file);
            throw;
        }
        file.attr("close")();
        if (rejected(put_answer)) {
            finish(true, py::str("Failed to get upload key: " + text_of(put_answer)));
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
        if (rejected(answer)) finish(true, py::str("Failed to upload log: " + text_of(answer)));
    }

    void wait_for_completion() {
        py::print("Waiting for logging to complete...");
        if (py::len(futures) > 0) handles().futures_wait(futures);
        futures = py::list();
    }

    // Ends the job once. Later calls send nothing; on a worker thread (a
    // failed upload or record) it neither joins its own pool nor closes the
    // session under the other workers.
    void finish(bool error, py::object error_message) {
        const bool on_worker = t_running_task == this;
        if (ended_) {
            if (!on_worker) release_resources(false);
            return;
        }
        if (on_worker) {
            ended_ = true;
            announce(error, error_message);
            thread_pool.attr("shutdown")(py::arg("wait") = false);
            send_end(error, error_message);
            return;
        }
        closing_ = true;
        announce(error, error_message);
        release_resources(exiting_);
        if (ended_) return;  // a worker ended the job with its failure meanwhile
        ended_ = true;
        if (lost_steps_ > 0) {
            std::string note = "Failed to deliver " + std::to_string(lost_steps_) +
                               (lost_steps_ == 1 ? " logged step" : " logged steps");
            if (error && !error_message.is_none())
                note = py::str(error_message).cast<std::string>() + "; " + note;
            if (!error) py::print(py::str("Failed with " + note));
            error = true;
            error_message = py::str(note);
        }
        send_end(error, error_message);
    }

  private:
    std::string base_;
    Origin base_origin_;
    bool closing_ = false;   // the caller began to finish: no further steps
    bool ended_ = false;     // the job end has been claimed (sent or being sent)
    bool exiting_ = false;   // finishing from the exit hook: bounded waits
    bool released_ = false;  // pool joined and session closed
    long lost_steps_ = 0;
    py::list pending_;       // every submitted future not yet seen done
    std::size_t prune_at_ = 256;

    static bool is_sent_data_type(const py::object &content_type) {
        if (!py::isinstance<py::str>(content_type)) return false;
        const std::string t = content_type.cast<std::string>();
        return t == "IMAGE" || t == "STRING" || t == "NUMBER" || t == "VEGA";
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

    static void close_quietly(const py::object &file) {
        // Keep the request's own error: it is the one worth seeing.
        py::error_scope keep;
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
    }

    py::object post(const char *path, const py::dict &body) {
        Handles &h = handles();
        return session.attr("post")(py::str(base_ + path), py::arg("json") = json_safe(body),
                                    py::arg("timeout") = h.timeout,
                                    py::arg("allow_redirects") = false);
    }

    void announce(bool error, const py::object &error_message) {
        if (error) py::print(py::str("Failed with ") + py::str(error_message));
        py::print("Finishing...");
    }

    void send_end(bool error, const py::object &error_message) {
        py::dict body;
        body["job_id"] = job_id;
        body["error"] = py::bool_(error);
        body["error_message"] = error ? error_message : py::none();
        py::object answer = post("/events/job/end", body);
        if (rejected(answer)) raise(PyExc_RuntimeError, "Failed to end job: " + text_of(answer));
    }

    // Stops the pool taking steps, waits for the submitted ones (bounded at
    // process exit) and closes the session's pooled connections.
    void release_resources(bool bounded) {
        if (released_) return;
        released_ = true;
        if (bounded) {
            prune_pending();
            if (py::len(pending_) > 0)
                handles().futures_wait(pending_, py::arg("timeout") = kExitWaitSeconds);
            thread_pool.attr("shutdown")(py::arg("wait") = false);
        } else {
            thread_pool.attr("shutdown")(py::arg("wait") = true);
        }
        pending_ = py::list();
        session.attr("close")();
    }

    void prune_pending() {
        py::list still;
        for (auto f : pending_)
            if (!py::bool_(f.attr("done")())) still.append(f);
        pending_ = still;
        prune_at_ = std::max<std::size_t>(256, 2 * py::len(pending_));
    }

    void run_task(const py::object &step, const py::object &data_log, const py::object &file_log) {
        struct Running {
            const VeskLogger *previous;
            explicit Running(const VeskLogger *c) : previous(t_running_task) { t_running_task = c; }
            ~Running() { t_running_task = previous; }
        } running(this);
        try {
            log_thread(step, data_log, file_log);
        } catch (py::error_already_set &e) {
            // One line per lost step; the exception itself stays in the
            // future. Only its type is shown: messages may quote addresses.
            ++lost_steps_;
            py::print(py::str("Failed to send step {}: {}")
                          .format(step, e.type().attr("__name__")));
            throw;
        } catch (...) {
            ++lost_steps_;
            py::print(py::str("Failed to send step {}").format(step));
            throw;
        }
    }

    void exit_hook() {
        if (ended_) {
            release_resources(true);
            return;
        }
        exiting_ = true;
        finish(true, py::str(kRunEndedEarly));
    }
};

}  // namespace

PYBIND11_MODULE(jobwire, m) {
    init_handles();
    m.doc() = "Client of the veskor results service: jobs, step records and file uploads.";
    m.attr("NUMBER_PRIORITY") = kNumberPriority;
    m.attr("MAX_THREADS") = kMaxThreads;
    m.attr("__version__") = handles().version;

    using veskor::arg;
    using veskor::Call;
    using veskor::self_as;
    auto cls = veskor::bound_class<VeskLogger, std::shared_ptr<VeskLogger>>(m, "VeskLogger", R"doc(
Client of the results service for one run.

Opens a job on construction, sends each logged step in the background
(uploads first, then the step's record) and ends the job in ``finish``.
The base URL is ``VESKOR_RESULTS_URL`` when set.)doc");
    veskor::constructor(cls, {arg("vesk_api_key"), arg("config")}, [](Call &c) {
        self_as<VeskLogger>(c[0]).construct(c[1], c[2]);
        return py::none();
    });
    cls.def_readwrite("base_url", &VeskLogger::base_url)
        .def_readwrite("job_id", &VeskLogger::job_id)
        .def_readwrite("thread_pool", &VeskLogger::thread_pool)
        .def_readwrite("futures", &VeskLogger::futures)
        .def_readwrite("session", &VeskLogger::session);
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
