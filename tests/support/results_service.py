"""HTTPS stand-in of the results service on loopback.

A pytest plugin (registered in ``tests/conftest.py``). It serves the four job
endpoints and a file store over real TLS on 127.0.0.1, records every request
and plays answers that a test scripts per endpoint.

Fixtures
--------
``results_service_ca`` (session)
    A ``trustme`` CA and a server certificate for 127.0.0.1/localhost, made
    once per test session. ``.ca_path`` is the PEM bundle that clients trust.
``results_service`` (function)
    A running :class:`ResultsService`. While the test runs,
    ``REQUESTS_CA_BUNDLE`` points at the session CA and ``VESKOR_RESULTS_URL``
    at ``results_service.url``, so a client built in the test (or in a
    subprocess that inherits ``os.environ``) talks to it.

Endpoints (names used by :meth:`ResultsService.script` and friends)
-------------------------------------------------------------------
``"start"``, ``"upload"``, ``"record"``, ``"end"``
    POST ``/api/events/job/<name>``.
``"file"``
    PUT ``/files/...``: stores the raw bytes in ``server.files[path]``.

Unscripted answers are successes: ``start`` gives ``{"job_id": "job-1"}``
(numbered per server), ``upload`` gives ``{"upload_url":
<server.upload_base>/<n>/<entity_name>, "key": "key-<n>"}``, the others
``{"ok": true}``.

Typical use::

    def test_something(results_service):
        results_service.script("record", Answer(500))      # next record: 500
        results_service.script("file", 503, 503)            # next two PUTs: 503
        results_service.script("start", Answer(200, hold=True))
        ...
        results_service.release()                           # let held answers go
        bodies = results_service.bodies("record")           # decoded JSON bodies

``server.other`` is a second origin (another port, same certificate) that
also stores PUT files; point upload addresses at it with
``server.upload_base = server.other.origin + "/files"``.

Faults beyond scripted answers:

- ``server.faults("record", {3: 500, 7: Answer(close=True)})``: the 3rd and
  7th requests to the endpoint get those answers (counted per endpoint from 1).
- ``server.read_slowly("file", 0.1)``: bodies sent to the endpoint are read
  slowly, so a large upload takes a while but keeps moving; with
  ``block=16 * 1024`` they are read at a fixed small rate (here 160 KiB/s),
  slower than the client's socket buffers fill.
- ``server.stop_reading("file", after=65536)``: bodies sent to the endpoint
  are read that far, then not at all until :meth:`ResultsService.release`
  (``server.stopped_reading`` is set then), as a store that hung mid-upload;
  with ``seconds=2.0`` each body is read on after that pause, as a store that
  stops taking bytes for a while.
- ``server.hang()``: the service accepts nothing and answers nothing, as a
  stopped process does: new connections are held without a TLS handshake and
  requests on open connections get no answer, until ``server.resume()``.
- ``held = server.hold_handshake()``: the next connection the server takes
  waits before its TLS handshake (``held.waiting`` is set then) until
  ``held.release()``; ``held.over`` is set once the handshake completed or
  failed (``held.completed`` says which), and ``held.connection`` is the
  connection's number in :class:`Recorded`. A client is then in the middle
  of its handshake for as long as the test needs.
- ``Answer(trickle=0.2)``: the answer arrives a byte every 0.2 s, so no read
  of the client's ever waits long enough to time out.
- fixture ``untrusted_store``: a file store (PUT only) on another port whose
  certificate an authority the clients do not trust signed.
- :class:`SilentListener` (fixture ``silent_listener``): a TCP listener that
  accepts connections and never speaks, so a TLS handshake with it never ends.
- :class:`FullListener` (fixture ``full_listener``): a TCP listener whose
  queue of connections waiting to be accepted is full, so a connect to it
  gets no answer at all and stays under way until its time-out.
- fixture ``closed_port``: a port on 127.0.0.1 that refuses every connection
  (bound for the test, never listening), for addresses nothing may answer.

Waits for requests (``wait_for``) end as soon as the requests are there; their
time-out only bounds a test whose requests never come, and fails it.

``VESKOR_TEST_SERVICE_HOLD=<seconds>`` (see tests/support/forced_order.py)
makes each handler sleep after an answer's body went out; ``after_answer``
sets it for one server.
"""

from __future__ import annotations

import http.server
import json
import socket
import ssl
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import unquote, urlsplit

import pytest

from tests.support import forced_order

# How long `wait_for` waits by default: far longer than requests take on a
# loaded machine, so only requests that never come end it.
from tests.support.waits import WAIT_LIMIT_SECONDS

__all__ = ["Answer", "FullListener", "HeldHandshake", "Recorded", "ResultsService",
           "SilentListener", "ENDPOINTS"]

ENDPOINTS = ("start", "upload", "record", "end", "file")

# A held answer never keeps a test (or teardown) waiting longer than this,
# unless the answer names a longer hold itself.
HOLD_LIMIT_SECONDS = 30.0
# A slowed endpoint reads request bodies in blocks of this size.
SLOW_READ_BLOCK = 512 * 1024

_DEFAULT = object()


@dataclass
class Answer:
    """One scripted answer.

    ``status``: HTTP status. ``json``: the JSON body (default: the endpoint's
    normal answer for statuses below 400, ``{"error": ...}`` otherwise).
    ``body``: raw bytes instead of JSON (e.g. ``b"not json"``). ``headers``:
    extra headers (``{"Retry-After": "1"}``, ``{"Location": ...}``).
    ``close``: read the request, then drop the connection without answering.
    ``hold``: wait for :meth:`ResultsService.release` before answering (at
    most ``HOLD_LIMIT_SECONDS``, or as many seconds as ``hold`` gives).
    ``trickle``: send the whole answer (status line, headers, body) one byte
    at a time, this many seconds apart, so that every read of the client's
    gets something long before a time-out; ``pad`` lengthens the body by as
    many blanks (JSON ignores them), so the answer takes longer still.
    """

    status: int = 200
    json: Any = _DEFAULT
    body: bytes | None = None
    headers: dict = field(default_factory=dict)
    close: bool = False
    hold: bool | float = False
    trickle: float = 0.0
    pad: int = 0

    @classmethod
    def redirect(cls, location: str, status: int = 307) -> "Answer":
        return cls(status, body=b"", headers={"Location": location})

    @classmethod
    def retry_after(cls, status: int, seconds: int | str) -> "Answer":
        return cls(status, headers={"Retry-After": str(seconds)})


def _as_answer(given) -> Answer:
    if isinstance(given, Answer):
        return given
    if isinstance(given, int):
        return Answer(given)
    if isinstance(given, dict):
        return Answer(**given)
    raise TypeError(f"not an answer: {given!r}")


@dataclass
class Recorded:
    """One request as the server saw it."""

    method: str
    path: str
    endpoint: str | None
    headers: dict  # lower-cased names
    body: bytes
    connection: int  # same number for requests on the same TCP connection
    origin: str
    number: int = 0  # 1 for the first request to its endpoint, 2 for the next, ...
    at: float = field(default_factory=time.monotonic)  # when it arrived (its body read)
    # When its answer began to go out (time.monotonic()): the client cannot
    # have it before. None while it is held, and for one never given.
    answered: float | None = None

    @property
    def json(self):
        return json.loads(self.body)


@dataclass
class HeldHandshake:
    """The TLS handshake of one connection, held (see
    :meth:`ResultsService.hold_handshake`)."""

    waiting: threading.Event = field(default_factory=threading.Event)  # the connection came
    over: threading.Event = field(default_factory=threading.Event)  # the handshake ended
    completed: bool = False  # ... and the client went through with it
    connection: int = 0
    _go: threading.Event = field(default_factory=threading.Event)

    def release(self) -> None:
        """Let the handshake go on."""
        self._go.set()

    def _hold(self, handler: "_Handler") -> None:
        self.connection = handler.connection_id
        self.waiting.set()
        self._go.wait(HOLD_LIMIT_SECONDS)
        try:
            handler.connection.do_handshake()
            self.completed = True
        finally:
            self.over.set()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive
    server: "_Server"

    def log_message(self, format, *args):  # keep pytest output clean
        pass

    def setup(self):
        super().setup()
        self.connection_id = self.server.service._next_connection()
        held = self.server.service._handshake_to_hold()
        if held is not None:
            held._hold(self)

    def _read_body(self, pause: float = 0.0, block: int = SLOW_READ_BLOCK,
                   stop_after: int | None = None,
                   stop_for: float = HOLD_LIMIT_SECONDS) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        head = b""
        if stop_after is not None:  # a store that hung mid-upload
            head = self.rfile.read(min(length, stop_after))
            length -= len(head)
            self.server.service.stopped_reading.set()
            self.server.service._held.wait(stop_for)
        if not pause:
            return head + (self.rfile.read(length) if length else b"")
        chunks = [head]
        while length > 0:  # a slow reader: the sender's progress is throttled
            time.sleep(pause)
            chunk = self.rfile.read(min(length, block))
            if not chunk:
                break
            chunks.append(chunk)
            length -= len(chunk)
        return b"".join(chunks)

    def _handle(self):
        service = self.server.service
        path = self.path
        endpoint = service._endpoint(self.command, path)
        body = self._read_body(*service._read_pause.get(endpoint, (0.0,)),
                               stop_after=service._stop_after.get(endpoint),
                               stop_for=service._stop_for.get(endpoint, 0.0))
        if not service._wait_while_hung():
            self.close_connection = True
            return
        rec = Recorded(
            method=self.command,
            path=path,
            endpoint=endpoint,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body,
            connection=self.connection_id,
            origin=service.origin,
        )
        answer = service._record_and_pick(rec)
        if answer.hold:
            limit = HOLD_LIMIT_SECONDS if answer.hold is True else float(answer.hold)
            service._held.wait(limit)
        if answer.close:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if endpoint is None:
            answer = Answer(404, json={"error": "no such endpoint"})
        payload = service._payload(endpoint, rec, answer) + b" " * answer.pad
        # Stored before the answer goes out: a client that holds the answer
        # finds the file in the store.
        if endpoint == "file" and answer.status < 300:
            with service._lock:
                service.files[unquote(urlsplit(path).path)] = body
        rec.answered = time.monotonic()
        self.send_response(answer.status)
        headers = {"Content-Type": "application/json"} if answer.body is None else {}
        headers.update(answer.headers)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        if answer.trickle:
            self._trickle(payload, answer.trickle)
        else:
            self.end_headers()
            self.wfile.write(payload)
        if service.after_answer:
            time.sleep(service.after_answer)

    def _trickle(self, payload: bytes, pause: float) -> None:
        # `send_response` buffered the status line and the headers; they go
        # out with the body, a byte at a time, until the client hangs up or
        # the stand-in closes.
        head = b"".join(self._headers_buffer) + b"\r\n"
        self._headers_buffer = []
        for i, byte in enumerate(head + payload):
            if i:
                time.sleep(pause)
            if self.server.service._closed:
                break
            self.wfile.write(bytes([byte]))

    do_GET = do_POST = do_PUT = do_DELETE = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 256

    def __init__(self, service, context):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.service = service
        self._context = context

    def handle_error(self, request, client_address):
        # Clients that cut their connection mid-answer (at exit, or when a
        # test gives up on a hung service) are part of what is tested; only
        # other errors of the stand-in itself are worth a traceback.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def get_request(self):
        # A hung service accepts nothing: connections wait in the kernel's
        # accept queue (their TLS handshake never starts), and once it is full
        # new ones are not even connected.
        self.service._running.wait()
        sock, addr = self.socket.accept()
        # An answer goes out as its status line and headers, then its body:
        # held back for the client's delayed acknowledgement, the body would
        # add some 40 ms to every request, which a real service does not.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs on the handler thread, so one slow client cannot
        # stall the accept loop.
        return self._context.wrap_socket(sock, server_side=True,
                                         do_handshake_on_connect=False), addr


class ResultsService:
    """A threaded HTTPS server on 127.0.0.1 that plays the results service.

    Attributes: ``url`` (base URL ending in "/api"), ``origin``
    ("https://127.0.0.1:PORT"), ``requests`` (list of :class:`Recorded`, in
    arrival order), ``files`` (PUT path -> bytes), ``upload_base`` (prefix of
    the upload addresses handed out), ``other`` (second origin, started on
    first use).
    """

    def __init__(self, context: ssl.SSLContext, *, with_api: bool = True):
        self._context = context
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)  # notified on every request
        self._held = threading.Event()
        self._running = threading.Event()  # clear while the service hangs
        self._running.set()
        self._closed = False
        self._faults: dict[str, dict] = {name: {} for name in ENDPOINTS}
        self._stop_for: dict[str, float] = {}  # how long a body stopped (see stop_reading)
        self._read_pause: dict[str, tuple] = {}
        self._stop_after: dict[str, int] = {}
        self._handshakes_to_hold: deque[HeldHandshake] = deque()
        self._handshakes_held: list[HeldHandshake] = []
        self.stopped_reading = threading.Event()
        self._scripts: dict[str, deque] = {name: deque() for name in ENDPOINTS}
        self._handlers: dict[str, Callable] = {}
        self._counts = {name: 0 for name in ENDPOINTS}
        self._connections = 0
        self._with_api = with_api
        # Seconds a handler sleeps after each answer's body went out (see
        # tests/support/forced_order.py, VESKOR_TEST_SERVICE_HOLD).
        self.after_answer = forced_order.seconds(forced_order.SERVICE_HOLD)
        self._other: ResultsService | None = None
        self.requests: list[Recorded] = []
        self.files: dict[str, bytes] = {}
        self._server = _Server(self, context)
        host, port = self._server.server_address[:2]
        self.origin = f"https://{host}:{port}"
        self.url = self.origin + "/api"
        self.upload_base = self.origin + "/files"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    # -- scripting -------------------------------------------------------
    def script(self, endpoint: str, *answers) -> None:
        """Queue one-shot answers for the next requests to ``endpoint``.

        Each answer is an :class:`Answer`, a status code or a dict of
        :class:`Answer` fields. Once the queue is empty the endpoint answers
        normally again (or through :meth:`answer_with`).
        """
        self._check(endpoint)
        with self._lock:
            self._scripts[endpoint].extend(_as_answer(a) for a in answers)

    def answer_with(self, endpoint: str, decide: Callable[[Recorded], Any]) -> None:
        """Answer ``endpoint`` through ``decide(request)`` whenever no
        scripted answer is queued; ``decide`` returns an answer (as for
        :meth:`script`) or None for the normal answer. It runs on a server
        thread."""
        self._check(endpoint)
        with self._lock:
            self._handlers[endpoint] = decide

    def release(self) -> None:
        """Let every held answer (and every later one) go."""
        self._held.set()

    def faults(self, endpoint: str, by_number: dict) -> None:
        """Answer the n-th request to ``endpoint`` (n counted from 1 over the
        server's life) with ``by_number[n]`` (as for :meth:`script`); scripted
        answers come first, other requests are answered as usual."""
        self._check(endpoint)
        with self._lock:
            self._faults[endpoint].update({n: _as_answer(a) for n, a in by_number.items()})

    def read_slowly(self, endpoint: str, pause: float, block: int = SLOW_READ_BLOCK) -> None:
        """Read the bodies of requests to ``endpoint`` in blocks of ``block``
        bytes, ``pause`` seconds before each."""
        self._check(endpoint)
        self._read_pause[endpoint] = (pause, block)

    def stop_reading(self, endpoint: str, after: int,
                     seconds: float = HOLD_LIMIT_SECONDS) -> None:
        """Read the bodies of requests to ``endpoint`` up to ``after`` bytes,
        then nothing more for ``seconds`` (or until :meth:`release`);
        ``stopped_reading`` is set when a body stopped there."""
        self._check(endpoint)
        self._stop_after[endpoint] = after
        self._stop_for[endpoint] = seconds

    def hold_handshake(self) -> HeldHandshake:
        """Hold the TLS handshake of the next connection the server takes,
        until the returned handshake's ``release()``."""
        held = HeldHandshake()
        with self._lock:
            self._handshakes_to_hold.append(held)
        return held

    def hang(self) -> None:
        """From now on accept nothing and answer nothing, until :meth:`resume`."""
        self._running.clear()

    def resume(self) -> None:
        """Serve again: waiting connections are accepted, waiting requests
        answered."""
        self._running.set()

    # -- reading what arrived -------------------------------------------
    @property
    def connections(self) -> int:
        """How many connections the server has taken (a handshake that then
        failed included)."""
        with self._lock:
            return self._connections

    def requests_to(self, endpoint: str) -> list[Recorded]:
        self._check(endpoint)
        with self._lock:
            return [r for r in self.requests if r.endpoint == endpoint]

    def bodies(self, endpoint: str) -> list:
        """Decoded JSON bodies of the POSTs to ``endpoint``, in arrival order."""
        return [r.json for r in self.requests_to(endpoint)]

    def wait_for(self, endpoint: str, count: int = 1,
                 timeout: float = WAIT_LIMIT_SECONDS) -> list[Recorded]:
        """Wait until ``count`` requests reached ``endpoint``; returns those
        that did. Fails the test, saying what it waited for, when they have
        not come within ``timeout`` seconds."""
        self._check(endpoint)

        def arrived():
            return [r for r in self.requests if r.endpoint == endpoint]

        with self._arrived:
            if not self._arrived.wait_for(lambda: len(arrived()) >= count, timeout):
                raise AssertionError(f"waited {timeout} s for {count} request(s) to {endpoint!r}: "
                                     f"{len(arrived())} came")
            return arrived()

    @property
    def other(self) -> "ResultsService":
        """A second origin (own port, own records) for upload addresses."""
        if self._other is None:
            self._other = ResultsService(self._context, with_api=False)
        return self._other

    def close(self) -> None:
        self._closed = True
        self._running.set()
        self.release()
        with self._lock:
            for held in self._handshakes_held + list(self._handshakes_to_hold):
                held.release()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
        if self._other is not None:
            self._other.close()

    # -- server side -----------------------------------------------------
    def _check(self, endpoint):
        if endpoint not in ENDPOINTS:
            raise ValueError(f"endpoint must be one of {ENDPOINTS}, not {endpoint!r}")

    def _wait_while_hung(self) -> bool:
        """False when the server closed while the request waited."""
        self._running.wait()
        return not self._closed

    def _handshake_to_hold(self) -> HeldHandshake | None:
        with self._lock:
            if not self._handshakes_to_hold:
                return None
            held = self._handshakes_to_hold.popleft()
            self._handshakes_held.append(held)
            return held

    def _next_connection(self) -> int:
        with self._lock:
            self._connections += 1
            return self._connections

    def _endpoint(self, method: str, path: str) -> str | None:
        route = urlsplit(path).path
        if method == "PUT" and route.startswith("/files/"):
            return "file"
        if self._with_api and method == "POST" and route.startswith("/api/events/job/"):
            name = route[len("/api/events/job/"):]
            if name in ("start", "upload", "record", "end"):
                return name
        return None

    def _record_and_pick(self, rec: Recorded) -> Answer:
        with self._lock:
            self.requests.append(rec)
            self._arrived.notify_all()
            if rec.endpoint is None:
                return Answer(404)
            self._counts[rec.endpoint] += 1
            # Taken under the lock: concurrent requests must not share a number.
            rec.number = self._counts[rec.endpoint]
            queue = self._scripts[rec.endpoint]
            if queue:
                return queue.popleft()
            fault = self._faults[rec.endpoint].pop(rec.number, None)
            if fault is not None:
                return fault
            decide = self._handlers.get(rec.endpoint)
        if decide is not None:
            given = decide(rec)
            if given is not None:
                return _as_answer(given)
        return Answer()

    def _payload(self, endpoint, rec: Recorded, answer: Answer) -> bytes:
        if answer.body is not None:
            return answer.body
        if answer.json is not _DEFAULT:
            return json.dumps(answer.json).encode()
        if answer.status >= 400:
            return json.dumps({"error": answer.status}).encode()
        n = rec.number
        if endpoint == "start":
            return json.dumps({"job_id": f"job-{n}"}).encode()
        if endpoint == "upload":
            try:
                name = rec.json.get("entity_name") or "file"
            except (ValueError, AttributeError):
                name = "file"
            return json.dumps({"upload_url": f"{self.upload_base}/{n}/{name}",
                               "key": f"key-{n}"}).encode()
        return json.dumps({"ok": True}).encode()


class SilentListener:
    """A TCP listener on 127.0.0.1 that accepts every connection and never
    sends a byte: a TLS handshake with it never completes. ``url`` is an https
    base URL ending in "/api"; ``accepted`` counts the connections."""

    def __init__(self):
        self._socket = socket.create_server(("127.0.0.1", 0), backlog=256)
        self._socket.settimeout(0.05)
        self._held: list = []
        self._stop = threading.Event()
        port = self._socket.getsockname()[1]
        self.origin = f"https://127.0.0.1:{port}"
        self.url = self.origin + "/api"
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def accepted(self) -> int:
        return len(self._held)

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._socket.accept()
            except OSError:
                continue
            self._held.append(conn)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._socket.close()
        for conn in self._held:
            conn.close()


class FullListener:
    """A TCP listener on 127.0.0.1 that never accepts and whose queue of
    connections waiting to be accepted is full (one connection of its own
    fills it): the kernel drops every further connect's SYN, so a connect
    to it stays under way until its time-out. ``origin`` is an https
    origin on it."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(0)
        self.port = self._socket.getsockname()[1]
        self._filler = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_LIMIT_SECONDS)
        self.origin = f"https://127.0.0.1:{self.port}"

    def connecting(self) -> bool:
        """Whether a connect to the listener is under way (a socket waits in
        SYN-SENT for it)."""
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    if int(fields[2].rsplit(":", 1)[1], 16) == self.port and fields[3] == "02":
                        return True
        return False

    def wait_connecting(self, timeout: float = WAIT_LIMIT_SECONDS) -> bool:
        """Wait until a connect to the listener is under way (at most
        ``timeout`` seconds). The kernel tells of no such event: its table
        of sockets is looked at every few milliseconds."""
        until = time.monotonic() + timeout
        while not self.connecting():
            if time.monotonic() >= until:
                return False
            time.sleep(0.005)
        return True

    def close(self) -> None:
        self._filler.close()
        self._socket.close()


@dataclass
class _CA:
    ca: Any
    cert: Any
    ca_path: str

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.cert.configure_cert(ctx)
        return ctx


@pytest.fixture(scope="session")
def results_service_ca(tmp_path_factory) -> _CA:
    """Session CA and loopback server certificate (``.ca_path``: PEM bundle)."""
    import trustme

    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1", "localhost")
    path = tmp_path_factory.mktemp("results-ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return _CA(ca, cert, str(path))


@pytest.fixture
def results_service(results_service_ca, monkeypatch) -> ResultsService:
    """A running stand-in; clients of this test (and subprocesses that
    inherit the environment) reach it through ``VESKOR_RESULTS_URL``."""
    server = ResultsService(results_service_ca.server_context())
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", results_service_ca.ca_path)
    monkeypatch.setenv("VESKOR_RESULTS_URL", server.url)
    for var in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(var, raising=False)
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def untrusted_store() -> ResultsService:
    """A file store (no job endpoints) whose certificate is signed by a CA
    of its own, which no client of the tests trusts."""
    import trustme

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    trustme.CA().issue_cert("127.0.0.1", "localhost").configure_cert(context)
    store = ResultsService(context, with_api=False)
    try:
        yield store
    finally:
        store.close()


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 that refuses connections: bound for the test's
    length (so nothing else takes it) and never listening."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


@pytest.fixture
def full_listener():
    """A :class:`FullListener`, closed after the test."""
    listener = FullListener()
    try:
        yield listener
    finally:
        listener.close()


@pytest.fixture
def silent_listener():
    """A :class:`SilentListener`, closed after the test."""
    listener = SilentListener()
    try:
        yield listener
    finally:
        listener.close()
