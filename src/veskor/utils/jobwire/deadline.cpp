// One deadline for a whole request: the watcher of DeadlineCut (jobwire.hpp).
#include "jobwire.hpp"

#include <algorithm>

namespace jobwire {

DeadlineCut::DeadlineCut(py::object live, double seconds) : live_(std::move(live)) {
    using clock = std::chrono::steady_clock;
    // A negative or zero length makes `until` now, so the watcher cuts at once unless `disarm`
    // wins the mutex first.
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(std::max(seconds, 0.0)));
    // The thread uses `this`, so it must be joined before the object goes; the destructor's
    // `disarm` does that.
    watcher_ = std::thread([this, until] { watch(until); });
}

bool DeadlineCut::disarm() {
    if (watcher_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        // Joined without the GIL, because the watcher may be blocked in `PyGILState_Ensure` before
        // it cuts, and holding the GIL here would wait on it forever.
        veskor::without_gil([this] { watcher_.join(); });
    }
    return fired_.load();
}

void DeadlineCut::watch(std::chrono::steady_clock::time_point until) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // True when `disarm` set `done_` before `until`; `fired_` is set under the same mutex, so
        // `disarm` reports a cut only when one follows.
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

}  // namespace jobwire
