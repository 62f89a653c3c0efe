// The client: the job start, the steps handed to the pool and their requests.
#include "jobwire.hpp"

#include "common/held_items.hpp"
#include "common/regular_file.hpp"

namespace jobwire {

// What a path handed in for upload must be.
constexpr const char *kUploadOnly = "only a file's bytes can be uploaded";

thread_local VeskLogger *t_running_task = nullptr;

namespace {

thread_local bool t_step_rejected = false;  // this worker's step had its record refused
thread_local std::string t_step_refusal;     // the answer that refused it
// An attempt of the request this thread sends ended without an answer (it
// timed out, its connection broke): the file it sends again shows nothing
// the first attempt had not shown, so its blocks are no progress.
thread_local bool t_unanswered = false;
// The client whose request this thread is sending: the connections it makes
// belong to that client (a worker reuses those of the job start, say).
thread_local VeskLogger *t_requesting = nullptr;

struct Requesting {
    VeskLogger *previous;
    explicit Requesting(VeskLogger *c) : previous(t_requesting) { t_requesting = c; }
    ~Requesting() { t_requesting = previous; }
};

}  // namespace

// The file of an upload, read block by block while the request sends it: each
// block shows the upload moving, so a slow upload is never taken for a stall
// (nor is one whose blocks wait in the socket's buffers: sending.cpp).
// A read that fails is the file's own error (an I/O error, say), which the
// HTTP library would take for a broken connection and send the file again:
// it travels as UnreadableUploadFile, which no library catches, and `put`
// raises it again as it was.
py::object make_upload_class() {
    Handles &h = handles();
    py::object cls = subclass("ServiceUpload", h.buffered_reader,
                              "A buffered file reader whose reads count as the client's progress.");
    veskor::method(cls, "read", {veskor::arg("size", py::int_(-1))}, [](veskor::Call &c) {
        note_block_sent();
        try {
            return handles().buffered_reader.attr("read")(c[0], c[1]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            py::raise_from(e, handles().unreadable_file.ptr(), "the file could not be read");
            throw py::error_already_set();
        }
    });
    return cls;
}

namespace {

// The read error behind an UnreadableUploadFile, raised again as it was.
[[noreturn]] void raise_read_error(const py::error_already_set &e) {
    py::object cause = e.value().attr("__cause__");
    if (!PyExceptionInstance_Check(cause.ptr())) throw e;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
    throw py::error_already_set();
}

// The file of an upload, opened for reading (see open_regular_file).
py::object open_for_upload(const veskor::FsPath &given) {
    const int fd = veskor::open_regular_file(given, kUploadOnly);
    try {
        return handles().file_io(fd, "rb");
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

void VeskLogger::construct(const py::object &vesk_api_key, const py::object &config) {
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

py::object VeskLogger::create_request_session(const py::object &vesk_api_key) const {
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

void VeskLogger::log(const py::object &step, const py::object &data_log,
                     const py::object &file_log) {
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
    // A step just handed over has had no time to be answered: a stall counts
    // from here at the earliest.
    handed_at_ = seconds_now();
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

void VeskLogger::log_thread(const py::object &step, const py::object &data_log,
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

py::object VeskLogger::upload_file(const py::object &iteration_step, const py::object &file_path,
                                   const py::object &content_type) {
    // The path as `open` takes it, so that its names are those of the
    // file that is read (an undecodable byte stays what it was).
    const veskor::FsPath given = veskor::fs_path(file_path);
    veskor::require_regular_file(given, kUploadOnly);
    // Opened before the service is asked for anything: a file that cannot
    // be read costs no request, and what is sent is what was checked.
    Handles &h = handles();
    py::object file = h.upload_class(open_for_upload(given));
    struct Closing {  // also when the file is never sent
        const py::object &file;
        ~Closing() { close_quietly(file); }
    } closing{file};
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

    py::object put_answer = put(upload_url, file);
    file.attr("close")();
    if (put_answer.is_none()) return py::none();  // refused before sending
    if (rejected(put_answer)) {
        reject("Failed to get upload key: " + text_of(put_answer));
        return py::none();
    }
    return key;
}

void VeskLogger::upload_log(const py::object &iteration_step, const py::object &payload) {
    py::dict body;
    body["step"] = iteration_step;
    body["job_id"] = job_id;
    body["payload"] = payload;
    py::object answer = post("/events/job/record", body);
    if (rejected(answer)) {
        reject("Failed to upload log: " + text_of(answer), text_of(answer));
        return;
    }
    last_delivery_ = seconds_now();
    unanswered_since_ = 0.0;
}

bool VeskLogger::is_sent_data_type(const py::object &content_type) {
    if (!py::isinstance<py::str>(content_type)) return false;
    const std::string t = content_type.cast<std::string>();
    return t == "IMAGE" || t == "STRING" || t == "NUMBER" || t == "VEGA";
}

// Whether the step's task would send anything: a group of numbers, a
// data record of a type that is sent, or a file. A step that cannot be
// read counts: its task would have failed, and the step been lost.
bool VeskLogger::has_something_to_send(const py::object &data_log, const py::object &file_log) {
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
auto VeskLogger::readable(Read read) -> std::optional<decltype(read())> {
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
void VeskLogger::check_step(const py::object &step, const py::object &data_log,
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
            if (given) veskor::require_regular_file(*given, kUploadOnly);
        }
    }
}

py::dict VeskLogger::entry(const py::object &name, const py::object &type, const py::object &value,
                           const py::object &priority) {
    py::dict e;
    e["name"] = name;
    e["type"] = type;
    e["value"] = value;
    e["priority"] = priority;
    return e;
}

// A rejected request. The first one ends the job for new steps and is
// announced (unless the caller is already finishing, whose closing line
// will carry it); a record refused after it is a step lost.
// A refused record loses its step, which is named and counted.
void VeskLogger::reject(const std::string &message, const std::string &refused_record) {
    if (!refused_record.empty() && t_running_task == this) {
        t_step_rejected = true;
        t_step_refusal = refused_record;
    }
    if (!failure_.empty() || ended_) return;
    failure_ = message;
    if (!closing_) announce(true, py::str(message));
}

// A step given up sends nothing more, and takes no answer that comes back
// after that (as none is at exit): giving it up cut its connections, and an
// answer cut in its headers passes for a whole one without a body.
void VeskLogger::check_not_abandoned() const {
    if (abandoned_ && t_running_task == this)
        raise(PyExc_RuntimeError, "the step was given up");
}

py::object VeskLogger::post(const char *path, const py::dict &body) {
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
    check_not_abandoned();
    moved();
    return answer;
}

// A job start or a job end: `post`, over in `seconds` at most (less when
// a bound on this thread ends sooner), whatever the service sends. What
// was cut when the time was up fails as a time-out.
py::object VeskLogger::post_within(const char *path, const py::dict &body, double seconds) {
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
py::object VeskLogger::put(const py::object &upload_url, const py::object &file) {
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
    Uploading uploading;
    t_unanswered = false;
    struct UnderWay {  // see undelivered_left
        std::multiset<double> &begun;
        std::multiset<double>::iterator at;
        ~UnderWay() { begun.erase(at); }
    } under_way{uploads_begun_, uploads_begun_.insert(seconds_now())};
    py::object answer;
    try {
        answer = session.attr("send")(prepared, **settings);
    } catch (py::error_already_set &e) {
        if (e.matches(h.unreadable_file)) raise_read_error(e);
        raise_if_certificate_failure(e, url);
        throw;
    }
    check_not_abandoned();
    moved();
    return answer;
}

void VeskLogger::send_end(bool error, const py::object &error_message, double seconds) {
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

void VeskLogger::run_task(const py::object &step, const py::object &data_log,
                          const py::object &file_log) {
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
        try {
            log_thread(step, data_log, file_log);
        } catch (const py::builtin_exception &e) {
            // A Python error raised as C++ (a path that is no regular
            // file, say): its line names its type as any other's does.
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        Handles &h = handles();
        if (!abandoned_ && unanswered_since_ == 0.0 &&
            (e.matches(h.timeout_error) || e.matches(h.connection_error)))
            unanswered_since_ = seconds_now();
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

std::string VeskLogger::certificate_note(const py::error_already_set &e) {
    if (!e.matches(handles().ssl_error) || certificate_failure(e.value()).is_none()) return "";
    if (certificate_advised_) return " (certificate not verified, as above)";
    certificate_advised_ = true;
    return ": " + text(e.value());
}

void note_answer() {
    t_unanswered = false;
    if (t_running_task != nullptr) t_running_task->moved();
}

void note_no_answer() { t_unanswered = true; }

void note_block_sent() {
    if (t_running_task != nullptr && !t_unanswered) t_running_task->moved();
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

}  // namespace jobwire
