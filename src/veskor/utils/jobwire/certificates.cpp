// Certificates that cannot be verified.
//
// A certificate that no trusted authority signed does not come right on a
// second attempt: it is a set-up mistake (a private authority not given, a
// bundle that lacks it), so the request fails at once and says how to mend it.
#include "jobwire.hpp"

#include <vector>

namespace jobwire {

// The certificate check's failure behind `error` (the libraries wrap it in
// their own errors, as an argument or a cause), or None.
py::object certificate_failure(const py::handle &error) {
    Handles &h = handles();
    std::vector<py::object> seen;  // each exception of the chain once
    auto note = [&](const py::object &e) {
        if (seen.size() >= 64 || !py::isinstance(e, h.exception_type)) return;
        for (const py::object &s : seen)
            if (s.is(e)) return;
        seen.push_back(e);
    };
    note(py::reinterpret_borrow<py::object>(error));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        py::object e = seen[i];  // a copy: the list grows below
        if (py::isinstance(e, h.cert_unverified)) return e;
        note(e.attr("__cause__"));
        note(e.attr("__context__"));
        note(py::getattr(e, "reason", py::none()));  // urllib3's MaxRetryError
        for (auto arg : py::tuple(e.attr("args"))) note(py::reinterpret_borrow<py::object>(arg));
    }
    return py::none();
}

namespace {

// What to say when the certificate of `url`'s server could not be verified.
std::string certificate_advice(const py::object &failure, const py::object &url) {
    Handles &h = handles();
    py::object host = h.urlsplit(url).attr("hostname");
    py::object reason = py::getattr(failure, "verify_message", py::none());
    std::string text = "Could not verify the certificate of " +
                       (host.is_none() ? std::string("the server") : py::str(host).cast<std::string>());
    if (!reason.is_none() && py::bool_(reason)) text += " (" + py::str(reason).cast<std::string>() + ")";
    text += ". ";
    std::string variable;
    for (const char *name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
        if (!py::bool_(h.environ.attr("get")(name, ""))) continue;
        variable = name;
        break;
    }
    if (variable.empty())
        return text +
               "The client trusts certifi's bundle of public authorities; for a server whose "
               "certificate a private authority signed, set REQUESTS_CA_BUNDLE to a PEM file "
               "that holds that authority (see \"Results service\" in the README).";
    return text + variable + " (" + py::str(h.environ[variable.c_str()]).cast<std::string>() +
           ") is the bundle in use, in place of certifi's: it must hold the authority that "
           "signed this certificate, and for a public server the public ones too, as in "
           "cat \"$(python -m certifi)\" my-ca.pem > ca-bundle.pem";
}

}  // namespace

// Raises requests' SSLError with that advice when `e` is such a failure of a
// request to `url`; otherwise returns, and the caller re-raises `e`.
void raise_if_certificate_failure(py::error_already_set &e, const py::object &url) {
    if (!e.matches(handles().ssl_error)) return;
    py::object failure = certificate_failure(e.value());
    if (failure.is_none()) return;
    const std::string advice = certificate_advice(failure, url);
    py::raise_from(e, handles().ssl_error.ptr(), advice.c_str());
    throw py::error_already_set();
}

}  // namespace jobwire
