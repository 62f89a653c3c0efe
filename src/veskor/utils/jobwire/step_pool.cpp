// The worker pool: daemon threads with futures (see StepPool in jobwire.hpp).
#include "jobwire.hpp"

#include <algorithm>

namespace jobwire {

py::object StepPool::enqueue(const py::object &fn, const py::tuple &args, const py::dict &kwargs) {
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
void StepPool::shutdown(bool wait) {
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
bool StepPool::settle_for_exit(double seconds) {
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
std::vector<py::tuple> StepPool::take_waiting() {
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

void StepPool::spawn() {
    std::shared_ptr<StepPool> self = shared_from_this();
    py::object thread = handles().thread_type(
        py::arg("target") = py::cpp_function([self]() { self->work(); }),
        py::arg("name") = "veskor-jobwire_" + std::to_string(started_),
        py::arg("daemon") = true);
    threads_.push_back(thread);
    ++started_;
    thread.attr("start")();
}

void StepPool::work() {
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

void StepPool::run(const py::tuple &item) {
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

}  // namespace jobwire
