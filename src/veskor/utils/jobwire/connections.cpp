// Connections that can be cut.
//
// A step given up may still wait on a socket. Its thread must not wake while
// the interpreter tears down (a thread that takes the GIL then is stopped on
// the spot, with this module's frames on its stack), so giving a step up
// shuts its client's sockets down, every connect of a bounded request is cut
// to the time left, and the exit waits for the workers to come back.
#include "jobwire.hpp"

namespace jobwire {

thread_local const std::atomic<bool> *t_cut_at_deadline = nullptr;

namespace {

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

}  // namespace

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
    watch_uploads_on(connection, base_connection);
    py::object pool = subclass("ServiceConnectionPool", h.https_pool_type,
                               "urllib3's HTTPS pool of ServiceConnection.");
    pool.attr("ConnectionCls") = connection;
    return pool;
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

}  // namespace jobwire
