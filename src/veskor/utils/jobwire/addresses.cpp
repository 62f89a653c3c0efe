// Addresses: the base URL, the access key and what the service answers.
#include "jobwire.hpp"

namespace jobwire {

// The origin of a URL as the HTTP library sends it: `requests` rewrites the
// address when it prepares a request, and its adapter connects to what
// `urlparse` reads in the prepared address, which can differ from what a
// parser reads in the address as given.
Origin origin_as_sent(const py::object &prepared_url) {
    py::object parts = handles().urlsplit(prepared_url);
    Origin o;
    o.scheme = py::str(parts.attr("scheme").attr("lower")()).cast<std::string>();
    py::object host = parts.attr("hostname");
    o.host = host.is_none() ? "" : host.cast<std::string>();
    py::object port = parts.attr("port");
    o.port = port.is_none() ? (o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0)
                            : port.cast<long>();
    o.has_user_info = !parts.attr("username").is_none() || !parts.attr("password").is_none();
    return o;
}

py::object prepared_url(const py::object &url) {
    return handles().request_type("GET", url).attr("prepare")().attr("url");
}

// The base URL from the environment: an https address whose path ends in
// "/api"; one trailing "/" is dropped, as the request paths bring their own.
py::str checked_base_url() {
    Handles &h = handles();
    py::object given = h.environ.attr("get")(kBaseUrlVariable, kDefaultBaseUrl);
    std::string url = veskor::utf8_text(given, kBaseUrlVariable);
    if (ends_with(url, "/")) url.pop_back();
    py::object parts = h.urlsplit(url);
    const bool ok = py::str(parts.attr("scheme").attr("lower")()).equal(py::str("https")) &&
                    !parts.attr("hostname").is_none() && !py::bool_(parts.attr("query")) &&
                    !py::bool_(parts.attr("fragment")) && ends_with(url, "/api") &&
                    ends_with(py::str(parts.attr("path")).cast<std::string>(), "/api");
    if (!ok)
        raise(PyExc_ValueError, std::string(kBaseUrlVariable) +
                                    " must be an https address whose path ends in \"/api\", got " +
                                    veskor::quoted(given));
    return py::str(url);
}

// The key travels as a header value; one that is not a valid value (a
// trailing newline from a key file, say) would make every request fail with
// an error that quotes it. Never show the key itself.
void check_access_key(const py::object &vesk_api_key) {
    if (!PyUnicode_Check(vesk_api_key.ptr()))
        raise(PyExc_TypeError, "vesk_api_key must be text (str), not " +
                                   py::str(py::type::of(vesk_api_key).attr("__name__"))
                                       .cast<std::string>());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(vesk_api_key.ptr());
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(vesk_api_key.ptr(), i);
        const bool blank = c == ' ' || c == '\t';
        ok = (c >= 0x21 && c <= 0x7e) || (blank && i > 0 && i < n - 1);
    }
    if (!ok)
        raise(PyExc_ValueError,
              "vesk_api_key is not a valid HTTP header value: it may hold only printable "
              "ASCII characters, with no line break and no white space at either end (a key "
              "read from a file often keeps its trailing newline)");
}

// A redirect is never followed (the key would travel with it), so an answer
// that only points elsewhere did not do what was asked: it counts as refused.
bool rejected(const py::object &response) {
    return !py::bool_(response.attr("ok")) || py::bool_(response.attr("is_redirect"));
}

std::string text_of(const py::object &response) { return py::str(response).cast<std::string>(); }

void close_quietly(const py::object &file) {
    // Keep the request's own error: it is the one worth seeing.
    py::error_scope keep;
    try {
        file.attr("close")();
    } catch (py::error_already_set &) {
    }
}

}  // namespace jobwire
