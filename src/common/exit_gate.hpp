// Interpreter exit with other threads inside this module.
//
// Once the interpreter finalises, a thread other than the main one that asks
// for the GIL is ended on the spot (before Python 3.14 through pthread_exit,
// which unwinds the C++ stack by force). Unwinding this module's frames then
// runs their destructors: py::object releases without the GIL while the
// interpreter tears itself down (a crash), and a destructor that takes the
// GIL back, as pybind11's gil_scoped_release does, starts a second unwind
// inside a destructor (an abort: "terminate called without an active
// exception"). Daemon threads inside this module's calls at exit hit either.
//
// So the package closes a gate from an exit hook, which runs before the
// interpreter finalises: calls already running on other threads get a short
// while to return, and a thread that calls in after that waits, without the
// GIL, for the process to end. No thread is then inside the package when the
// teardown starts, save one whose call outlasted the wait. One gate serves
// every module (the first one loaded makes it and leaves it on the package),
// so a call that runs on into another module is counted once and never
// stopped halfway.
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

struct ExitGate {
    std::atomic<long> inside{0};           // threads inside a call of the package
    std::atomic<bool> closed{false};
    std::atomic<unsigned long> closer{0};  // the thread that closed it, which finalises
    std::atomic<bool> given_up{false};     // the hook stopped waiting for calls
    long &(*depth)() = nullptr;            // this thread's nested calls, one count for all modules
};

inline ExitGate *g_exit_gate = nullptr;  // this module's pointer to the package's gate

inline ExitGate &exit_gate() { return *g_exit_gate; }

inline long &call_depth_here() {
    static thread_local long depth = 0;  // constant-initialised
    return depth;
}

// How long the exit hook waits for calls of other threads to return.
inline constexpr std::chrono::milliseconds kExitDrain{2000};

// Called with the GIL held; never returns. The thread keeps its references,
// and the process ends around it.
[[noreturn]] inline void wait_for_process_end() {
    PyEval_SaveThread();
    for (;;) pause();
}

inline bool is_other_thread(const ExitGate &gate) {
    return PyThread_get_thread_ident() != gate.closer.load();
}

// Marks one call into the package on the current thread (the outermost one
// counts); a thread calling in after the gate closed waits there for good.
class CallScope {
  public:
    CallScope() : gate_(exit_gate()) {
        if (gate_.depth()++ > 0) return;
        // Counted before the gate is read, and the exit hook closes it before
        // it counts: either the hook waits for this call or the call sees
        // the gate closed.
        gate_.inside.fetch_add(1);
        if (gate_.closed.load() && is_other_thread(gate_)) {
            gate_.inside.fetch_sub(1);  // it will never run this call
            wait_for_process_end();
        }
    }
    ~CallScope() {
        if (--gate_.depth() == 0) gate_.inside.fetch_sub(1);
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

  private:
    ExitGate &gate_;
};

// The exit hook: closes the gate and waits, at most kExitDrain, for the calls
// running on other threads.
inline void close_exit_gate() {
    ExitGate &gate = exit_gate();
    gate.closer.store(PyThread_get_thread_ident());
    gate.closed.store(true);
    const long own = gate.depth() > 0 ? 1 : 0;
    const auto until = std::chrono::steady_clock::now() + kExitDrain;
    while (gate.inside.load() > own && std::chrono::steady_clock::now() < until) {
        py::gil_scoped_release release;  // the closing thread is never ended
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.given_up.store(true);
}

// Called at module init: takes the package's gate, or makes it (leaked: it
// must outlive every module) and registers the exit hook.
inline void attach_exit_gate() {
    if (g_exit_gate != nullptr) return;
    py::module_ package = py::module_::import("veskor");
    if (py::hasattr(package, "_exit_gate")) {
        g_exit_gate = package.attr("_exit_gate").cast<py::capsule>().get_pointer<ExitGate>();
        return;
    }
    auto *gate = new ExitGate();
    gate->depth = &call_depth_here;
    package.attr("_exit_gate") = py::capsule(gate, "veskor._exit_gate");
    g_exit_gate = gate;
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_exit_gate));
}

// Runs `work`, which must touch no Python object, without the GIL. The GIL is
// taken back in ordinary code, not in a destructor; a call that outlasted the
// exit hook's wait waits for the process to end instead, as the interpreter
// may be finalising by then.
template <class Work>
void without_gil(Work &&work) {
    PyThreadState *state = PyEval_SaveThread();
    auto retake = [state] {
        const ExitGate &gate = exit_gate();
        if (gate.given_up.load() && is_other_thread(gate)) {
            for (;;) pause();
        }
        PyEval_RestoreThread(state);
    };
    try {
        std::forward<Work>(work)();
    } catch (...) {
        retake();
        throw;
    }
    retake();
}

}  // namespace veskor
