// Connections that can be cut.
//
// A step given up may still wait on a socket. Its thread must not wake while
// the interpreter tears down (a thread that takes the GIL then is stopped on
// the spot, with this module's frames on its stack), so giving a step up
// shuts its client's sockets down (also one still connecting or in its TLS
// handshake), every connect of a bounded request is cut to the time left,
// and the exit waits for the workers to come back. A step given up sends
// nothing more: no connection is made for it and no request written.
#include "jobwire.hpp"

namespace jobwire {

thread_local const std::atomic<bool> *t_cut_at_deadline = nullptr;

namespace {

// The attribute of a connection being set up that holds a second descriptor
// of its socket. The connection's `sock` is set only once the TCP connect is
// over, and the TLS handshake then runs on a socket made from it, which
// takes the descriptor over (the first reads as closed): only a descriptor
// of its own reaches the socket all along. Shutting it down ends the connect
// or the handshake at once.
constexpr const char *kSettingUp = "_socket_being_set_up";

bool cut_at_deadline() { return t_cut_at_deadline != nullptr && t_cut_at_deadline->load(); }

void refuse_given_up_step() {
    if (running_task_abandoned()) raise(PyExc_RuntimeError, "the step was given up");
}

// Closes the connection's second descriptor, if any: the connect is over.
void forget_setting_up(const py::object &connection) {
    py::object kept = py::getattr(connection, kSettingUp, py::none());
    if (kept.is_none()) return;
    connection.attr(kSettingUp) = py::none();
    try {
        kept.attr("close")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Makes `sock` known to the cut before it connects. Registered first and
// checked after, so that a step given up meanwhile either cuts it or is
// seen here.
void keep_for_cut(const py::object &connection, const py::object &sock) {
    forget_setting_up(connection);  // an address tried before
    connection.attr(kSettingUp) = sock.attr("dup")();
    refuse_given_up_step();
}

// urllib3's create_connection, with each socket kept for the cut before it
// connects. The look-up of the address cannot be cut: a step given up
// during it is refused once it ends.
py::object open_socket(const py::object &self) {
    Handles &h = handles();
    py::str host = self.attr("_dns_host");
    if (py::bool_(host.attr("startswith")("["))) host = host.attr("strip")("[]");
    try {
        host.attr("encode")("idna");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        const std::string text = "'" + host.cast<std::string>() + "', label empty or too long";
        raise(h.location_error.ptr(), text);
    }
    py::object timeout = self.attr("timeout");
    py::object source = self.attr("source_address");
    py::list found = h.getaddrinfo(host, self.attr("port"), h.gai_family(), h.sock_stream);
    std::optional<py::error_already_set> last;
    for (auto entry : found) {
        py::tuple address = py::reinterpret_borrow<py::tuple>(entry);
        py::object sock = h.socket_type(address[0], address[1], address[2]);
        try {
            keep_for_cut(self, sock);
            h.socket_options(sock, self.attr("socket_options"));
            if (!timeout.is(h.default_timeout)) sock.attr("settimeout")(timeout);
            if (py::bool_(source)) sock.attr("bind")(source);
            sock.attr("connect")(address[4]);
            return sock;
        } catch (py::error_already_set &e) {
            sock.attr("close")();
            if (!e.matches(PyExc_OSError)) throw;
            last = e;
        }
    }
    if (last) throw *last;
    raise(PyExc_OSError, "getaddrinfo returns an empty list");
}

// Raises `error` (an instance) from `cause`.
[[noreturn]] void raise_instead(const py::object &error, const py::error_already_set &cause) {
    error.attr("__cause__") = cause.value();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// urllib3's `_new_conn` (its errors too), on a socket that can be cut while
// it connects.
py::object connection_new_conn(const py::object &self) {
    Handles &h = handles();
    py::object sock;
    try {
        sock = open_socket(self);
    } catch (py::error_already_set &e) {
        py::object host = self.attr("host");
        if (e.matches(h.gai_error)) raise_instead(h.name_resolution_error(host, self, e.value()), e);
        if (e.matches(PyExc_TimeoutError))
            raise_instead(h.connect_timeout(self, "Connection to " + py::str(host).cast<std::string>() +
                                                      " timed out. (connect timeout=" +
                                                      py::str(self.attr("timeout")).cast<std::string>() +
                                                      ")"),
                          e);
        if (e.matches(PyExc_OSError))
            raise_instead(h.new_connection_error(self, "Failed to establish a new connection: " +
                                                           py::str(e.value()).cast<std::string>()),
                          e);
        throw;
    }
    if (PySys_Audit("http.client.connect", "OOO", self.ptr(), self.attr("host").ptr(),
                    self.attr("port").ptr()) < 0)
        throw py::error_already_set();
    return sock;
}

void connection_connect(py::object self) {
    Handles &h = handles();
    refuse_given_up_step();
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
    // Known before connecting (and its socket before that connects: see
    // open_socket), so that a connect or a handshake in progress can be cut.
    task_connections().attr("add")(self);
    try {
        h.https_connect(self);
    } catch (py::error_already_set &e) {
        forget_setting_up(self);
        // A step given up meanwhile was cut: it ends as given up.
        if (running_task_abandoned() && !e.matches(PyExc_RuntimeError)) {
            py::raise_from(e, PyExc_RuntimeError, "the step was given up");
            throw py::error_already_set();
        }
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
    forget_setting_up(self);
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

// Calls `function` (a method of a base class) with the arguments a method
// received.
py::object call_base(const py::object &function, veskor::Call &c) {
    const std::size_t n = py::len(c.varargs);
    py::tuple args(1 + n);
    args[0] = c[0];
    for (std::size_t i = 0; i < n; ++i) args[i + 1] = c.varargs[i];
    PyObject *result = PyObject_Call(function.ptr(), args.ptr(), c.kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object make_pool_class() {
    Handles &h = handles();
    py::object base_connection = py::module_::import("urllib3.connection").attr("HTTPSConnection");
    h.https_connect = base_connection.attr("connect");
    h.https_request = base_connection.attr("request");
    py::object connection = subclass("ServiceConnection", base_connection,
                                     "urllib3's HTTPS connection, known to the exit hook.");
    veskor::method(connection, "connect", {}, [](veskor::Call &c) {
        connection_connect(c[0]);
        return py::object(py::none());
    });
    veskor::method(connection, "_new_conn", {},
                   [](veskor::Call &c) { return connection_new_conn(c[0]); });
    // A connection taken from the pool, or one made before its step was
    // given up, writes nothing of that step's request.
    veskor::method(
        connection, "request", {},
        [](veskor::Call &c) {
            refuse_given_up_step();
            return call_base(handles().https_request, c);
        },
        "", veskor::Options{true, true});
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
            call_base(handles().adapter_type.attr("init_poolmanager"), c);
            use_service_pools(c[0].attr("poolmanager"));
            return py::object(py::none());
        },
        "", any_arguments);
    veskor::method(
        cls, "proxy_manager_for", {},
        [](veskor::Call &c) {
            py::object manager = call_base(handles().adapter_type.attr("proxy_manager_for"), c);
            use_service_pools(manager);
            return manager;
        },
        "", any_arguments);
    return cls;
}

void cut_connections(const py::object &live) {
    Handles &h = handles();
    for (auto connection : py::list(live)) {
        for (const char *name : {"sock", kSettingUp}) {
            py::object sock = py::getattr(connection, name, py::none());
            if (sock.is_none()) continue;
            try {
                h.socket_shutdown(sock, h.shut_rdwr);
            } catch (py::error_already_set &) {
                // already closed, or not yet connected
            }
        }
    }
}

}  // namespace jobwire
