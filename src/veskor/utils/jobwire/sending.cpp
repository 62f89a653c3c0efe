// Files on their way: what leaves the socket of an upload.
//
// The kernel takes a megabyte or more of an upload into the socket's buffers
// at once. When the service reads slowly, the client then has no block of
// the file left to read and no answer to hear for long stretches while the
// upload still moves: a wait in the library's send or in its wait for the
// answer would see nothing, and its time-out would cut the upload. So while
// a worker sends a file it waits in its own loop first, a slice at a time,
// watching how many bytes the service has not yet acknowledged: each drop
// is progress, and the time-out counts from the last one. Where the
// socket's queue cannot be read, the library waits as it always did. Any
// body, a file's or not, waits for the service as long as an answer may.
#include "jobwire.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#include <sys/epoll.h>
#endif

#include <algorithm>

namespace jobwire {

namespace {

// The upload of a file is being sent on this thread.
thread_local bool t_uploading = false;

// How often a waiting worker looks at its socket's queue: often enough that
// the stall bound (a minute) sees the progress at once, and rarely enough
// that a slow upload costs nothing worth measuring. What it waits for (room,
// an answer) ends the wait as soon as it comes, whatever the slice.
constexpr int kWatchMilliseconds = 100;

// Bytes the socket holds that the peer has not acknowledged (sent or not),
// or -1 where that cannot be read.
long unacknowledged(int fd) {
#ifdef SIOCOUTQ
    int bytes = 0;
    if (::ioctl(fd, SIOCOUTQ, &bytes) == 0) return bytes;
#endif
    return -1;
}

// The descriptor of a socket, or -1 (none, closed, or not a socket's own).
int descriptor_of(const py::object &sock) {
    if (sock.is_none() || !py::hasattr(sock, "fileno")) return -1;
    try {
        return sock.attr("fileno")().cast<int>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return -1;
    }
}

// Whether the socket is ready for `events` at once (or has an error or a
// hang-up to meet): the usual case, which costs one call and keeps the GIL.
bool ready_now(int fd, short events) {
    pollfd watched{fd, events, 0};
    return ::poll(&watched, 1, 0) != 0;
}

double timeout_of(const py::object &value) {
    return value.is_none() ? HUGE_VAL : value.cast<double>();
}

// What a worker waits for while the service takes the bytes of an upload:
// room for the next block, or (the body sent) the service to take it all.
enum class Awaiting { room, whole_body };

// Wakes a wait on a socket. For room: as soon as there is some. For the
// whole body: whenever new bytes come in, for the answer comes with the
// acknowledgement of the last byte of the body. Those arrivals are watched
// edge-triggered: bytes that came in before (the TLS session tickets that a
// server sends after the handshake, which nobody reads before the answer)
// would otherwise keep the socket readable and the wait spinning.
class SocketWatch {
  public:
    SocketWatch(int fd, Awaiting what) : fd_(fd), what_(what) {
#ifdef EPOLLET
        if (what == Awaiting::whole_body) {
            epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
            epoll_event arrivals{};
            arrivals.events = EPOLLIN | EPOLLET;
            if (epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &arrivals) != 0) {
                ::close(epoll_);
                epoll_ = -1;  // then the slices alone see the body taken
            }
        }
#endif
    }
    ~SocketWatch() {
        if (epoll_ >= 0) ::close(epoll_);
    }
    SocketWatch(const SocketWatch &) = delete;
    SocketWatch &operator=(const SocketWatch &) = delete;

    // Waits at most `milliseconds` without the GIL. `broken`: an error or a
    // hang-up, which the library's call then meets.
    struct Woken {
        bool ready = false, broken = false;
    };
    Woken wait(int milliseconds) {
        Woken woken;
#ifdef EPOLLET
        if (epoll_ >= 0) {
            epoll_event event{};
            int n = 0;
            veskor::without_gil([&] { n = ::epoll_wait(epoll_, &event, 1, milliseconds); });
            woken.ready = n > 0;
            woken.broken = n > 0 && (event.events & (EPOLLERR | EPOLLHUP)) != 0;
            return woken;
        }
#endif
        pollfd watched{fd_, static_cast<short>(what_ == Awaiting::room ? POLLOUT : 0), 0};
        int n = 0;
        veskor::without_gil([&] { n = ::poll(&watched, 1, milliseconds); });
        woken.ready = n > 0;
        woken.broken = n > 0 && (watched.revents & POLLOUT) == 0;
        return woken;
    }

  private:
    int fd_;
    Awaiting what_;
    int epoll_ = -1;
};

// Waits until `sock` has room for a block, or until the service has
// acknowledged every byte of the body, while the service keeps taking bytes;
// false once it took none for `timeout` seconds (or the bound on this
// thread's requests ended). A socket cut or closed under the wait ends it:
// the library's call then meets that.
bool wait_while_taken(const py::object &sock, Awaiting what, double timeout) {
    const int fd = descriptor_of(sock);
    long last = fd < 0 ? -1 : unacknowledged(fd);
    if (last < 0 || (what == Awaiting::whole_body && last == 0)) return true;
    SocketWatch watch(fd, what);
    double deadline = seconds_now() + timeout;
    for (;;) {
        const double now = seconds_now();
        const double until = time_bounded() ? std::min(deadline, now + time_left()) : deadline;
        if (now >= until) return false;
        if (running_task_abandoned() || descriptor_of(sock) != fd) return true;
        const int slice = static_cast<int>(
            std::min<double>(kWatchMilliseconds, std::ceil((until - now) * 1000.0)));
        const SocketWatch::Woken woken = watch.wait(slice);
        if (woken.broken || (woken.ready && what == Awaiting::room)) return true;
        const long held = unacknowledged(fd);
        if (held < 0) return true;
        if (held < last) {
            note_block_sent();
            deadline = seconds_now() + timeout;
        }
        last = held;
        if (what == Awaiting::whole_body && held == 0) return true;
    }
}

[[noreturn]] void timed_out(const char *message) {
    PyErr_SetString(PyExc_TimeoutError, message);
    throw py::error_already_set();
}

// A body waits for the service as long as an answer may, not the connect
// time-out that the library leaves on the socket while it sends: a service
// that pauses for longer than it takes to connect is not cut (and sent the
// file again). A block of an upload goes out once the socket has room for
// it, its wait counted from the last byte the service took.
py::object connection_send(const py::object &self, const py::object &data) {
    py::object sock = py::getattr(self, "sock", py::none());
    const int fd = descriptor_of(sock);
    if (fd >= 0) {
        const double bound = read_timeout();
        if (t_uploading && !ready_now(fd, POLLOUT) &&
            !wait_while_taken(sock, Awaiting::room, bound))
            timed_out("The write operation timed out");
        // What does not fit the room at once waits in the library, on the
        // socket's own time-out.
        if (timeout_of(sock.attr("gettimeout")()) != bound) sock.attr("settimeout")(bound);
    }
    return handles().connection_send(self, data);
}

// The answer is waited for once the service has taken the whole body; its
// read time-out counts from then. Should the service stop reading, an answer
// it sent meanwhile (a refusal, say) is still read.
py::object connection_getresponse(const py::object &self) {
    if (t_uploading) {
        py::object sock = py::getattr(self, "sock", py::none());
        if (!wait_while_taken(sock, Awaiting::whole_body, timeout_of(self.attr("timeout"))) &&
            !ready_now(descriptor_of(sock), POLLIN))
            timed_out("The read operation timed out");
    }
    return handles().connection_getresponse(self);
}

}  // namespace

Uploading::Uploading() : previous(t_uploading) { t_uploading = true; }
Uploading::~Uploading() { t_uploading = previous; }

void watch_uploads_on(const py::object &connection_class, const py::object &base) {
    Handles &h = handles();
    h.connection_send = base.attr("send");
    h.connection_getresponse = base.attr("getresponse");
    veskor::method(connection_class, "send", {veskor::arg("data")},
                   [](veskor::Call &c) { return connection_send(c[0], c[1]); });
    veskor::method(connection_class, "getresponse", {},
                   [](veskor::Call &c) { return connection_getresponse(c[0]); });
}

}  // namespace jobwire
