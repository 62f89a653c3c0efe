"""The results-service client against the HTTPS stand-in on loopback."""

import dataclasses
import errno
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
from urllib3.util.retry import Retry

import veskor
from veskor.utils import jobwire
from veskor.utils.jobwire import VeskLogger
from tests.support.frameworks import BACKENDS
from tests.support.processes import CHILD_TIMEOUT, child_env
from tests.support.results_service import SLOW_READ_BLOCK, WAIT_LIMIT_SECONDS, Answer

KEY = "secret-access-key"


class FileRecord:
    """Stand-in with the attributes the client reads of an image record."""

    def __init__(self, path, caption="", priority=1, content_type="IMAGE"):
        self.content_type = content_type
        self.path = path
        self.caption = caption
        self.priority = priority


class DataRecord:
    """Stand-in with the attributes the client reads of a table/chart record."""

    def __init__(self, content_type, data=None, priority=3):
        self.content_type = content_type
        self.data = data
        self.priority = priority


def write_file(path, content=None):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content if content is not None else f"bytes of {path}".encode())
    return str(path)


def ordered_keys(raw):
    """Keys of every JSON object in `raw`, in wire order (outermost first)."""
    seen = []
    json.loads(raw, object_pairs_hook=lambda pairs: seen.append([k for k, _ in pairs]) or dict(pairs))
    return seen


@pytest.fixture
def make_client(results_service):
    """Builds clients and makes sure each one has ended its job before the
    stand-in goes away (their exit hooks then send nothing)."""
    made = []

    def make(config=None):
        client = VeskLogger(KEY, {"lr": 0.05, "objective": "logit_objective"} if config is None else config)
        made.append(client)
        return client

    yield make
    for client in made:
        client.finish()


@pytest.fixture
def client(make_client):
    return make_client()


def test_job_start_headers_and_session_settings(results_service, client, closed_port):
    assert jobwire.NUMBER_PRIORITY == 3 and jobwire.MAX_THREADS == 100
    assert client.base_url == results_service.url
    assert client.job_id == "job-1"
    (start,) = results_service.requests_to("start")
    assert start.json == {"config": {"lr": 0.05, "objective": "logit_objective"}}
    assert ordered_keys(start.body) == [["lr", "objective"], ["config"]]
    assert start.headers["x-api-key"] == KEY
    assert start.headers["x-veskor-version"] == veskor.__version__
    assert start.headers["content-type"] == "application/json"

    retry = client.session.get_adapter("https://results.example/api").max_retries
    assert (retry.total, retry.backoff_factor) == (5, 1)
    assert set(retry.status_forcelist) == {429, 500, 502, 503, 504}
    default = Retry()
    for setting in ("connect", "read", "status", "redirect", "allowed_methods",
                    "respect_retry_after_header", "raise_on_status", "backoff_max"):
        assert getattr(retry, setting) == getattr(default, setting), setting
    assert "POST" not in retry.allowed_methods and "PUT" in retry.allowed_methods

    # Direct and proxied connections alike can be cut by a dying process.
    adapter = client.session.get_adapter(results_service.url)
    for manager in (adapter.poolmanager, adapter.proxy_manager_for(f"http://127.0.0.1:{closed_port}")):
        pool = manager.connection_from_url(results_service.url)
        assert pool.ConnectionCls.__module__ == "veskor.utils.jobwire"


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:{port}/api",
    "https://127.0.0.1:{port}/v1",
    "https://127.0.0.1:{port}/api/v1",
    "https://127.0.0.1:{port}/api?x=/api",
    "https://127.0.0.1:{port}/api//",
    "https://127.0.0.1:{port}/\udcff/api",  # read from an undecodable environment
])
def test_base_url_must_be_https_ending_in_api(monkeypatch, closed_port, url):
    monkeypatch.setenv("VESKOR_RESULTS_URL", url.format(port=closed_port))
    with pytest.raises(ValueError, match="VESKOR_RESULTS_URL"):
        VeskLogger(KEY, {})


def test_base_url_may_end_in_a_slash(results_service, monkeypatch, make_client):
    monkeypatch.setenv("VESKOR_RESULTS_URL", results_service.url + "/")
    client = make_client()
    assert client.base_url == results_service.url
    assert [r.path for r in results_service.requests] == ["/api/events/job/start"]


@pytest.mark.parametrize("key", ["s3cr3t\n", "s3cr3t\r\n", " s3cr3t", "s3cr3t\t", "s3c\nr3t",
                                 "s3c\x00r3t", "s3cr3t\u00e9", "s3cr3t\u20ac"])
def test_access_key_that_is_no_header_value_is_refused_unshown(results_service, key):
    # A key read from a file often keeps its newline.
    with pytest.raises(ValueError, match="vesk_api_key") as caught:
        VeskLogger(key, {})
    assert "s3c" not in str(caught.value)
    assert results_service.requests == []


@pytest.mark.parametrize(
    "path, entity_name, content_type",
    [
        ("vesk_files/prototype_10_0_cat.png", "prototype_10_0_cat.png", "IMAGE/png"),
        ("data", "data", "IMAGE/data"),
        ("a.b/c.tar.gz", "c.tar.gz", "IMAGE/gz"),
        # a path as `open` takes it
        (b"vesk_files/b.png", "b.png", "IMAGE/png"),
    ],
)
def test_entity_name_and_content_type(results_service, client, path, entity_name, content_type):
    write_file(os.fsdecode(path))
    assert client.upload_file(4, path, content_type="IMAGE") == "key-1"
    (upload,) = results_service.requests_to("upload")
    assert upload.json == {"job_id": "job-1", "step": 4, "entity_name": entity_name,
                           "content_type": content_type}
    assert ordered_keys(upload.body) == [["job_id", "step", "entity_name", "content_type"]]


def test_step_record_entries_in_order(results_service, client, capsys):
    files = [FileRecord(write_file(f"vesk_files/prototype_3_{i}_cat.png"), caption=f"cat {i}")
             for i in range(3)]
    single = FileRecord(write_file("vesk_files/one.png"), caption="one", priority=2)
    data_log = {
        "zz_group": {"b": 1.5, "a": float("nan"), "c": float("inf")},
        "wandb_table": DataRecord("WANDB_TABLE", data=object()),
        "prototype_entanglement": DataRecord("VEGA", data='{"mark": "bar"}'),
        "note": DataRecord("STRING", data="hello", priority=7),
        "empty": {},
    }
    file_log = {"cat_prototype": files, "aa_single": single, "none": []}
    data_log["zz_group"] = types.MappingProxyType(data_log["zz_group"])  # any mapping will do
    client.log(3, data_log, file_log)
    client.wait_for_completion()
    assert capsys.readouterr().out == "Waiting for logging to complete...\n"

    uploads = results_service.requests_to("upload")
    assert [u.json["entity_name"] for u in uploads] == [
        "prototype_3_0_cat.png", "prototype_3_1_cat.png", "prototype_3_2_cat.png", "one.png"]
    assert sorted(results_service.files.values()) == sorted(
        pathlib.Path(f.path).read_bytes() for f in files + [single])

    (record,) = results_service.requests_to("record")
    assert ordered_keys(record.body)[-1] == ["step", "job_id", "payload"]
    body = record.json
    assert (body["step"], body["job_id"]) == (3, "job-1")
    assert body["payload"]["data"] == [
        {"name": "zz_group", "type": "NUMBER", "value": {"b": 1.5, "a": None, "c": None}, "priority": 3},
        {"name": "prototype_entanglement", "type": "VEGA", "value": '{"mark": "bar"}', "priority": 3},
        {"name": "note", "type": "STRING", "value": "hello", "priority": 7},
        {"name": "empty", "type": "NUMBER", "value": {}, "priority": 3},
        {"name": "cat_prototype", "type": "IMAGE", "value": {"key": "key-1", "caption": "cat 0"}, "priority": 1},
        {"name": "cat_prototype", "type": "IMAGE", "value": {"key": "key-2", "caption": "cat 1"}, "priority": 1},
        {"name": "cat_prototype", "type": "IMAGE", "value": {"key": "key-3", "caption": "cat 2"}, "priority": 1},
        {"name": "aa_single", "type": "IMAGE", "value": {"key": "key-4", "caption": "one"}, "priority": 2},
    ]
    assert all(keys == ["name", "type", "value", "priority"]
               for keys in ordered_keys(record.body) if "priority" in keys)
    # The step's own group still holds its numbers: the client sent a copy.
    assert data_log["zz_group"]["c"] == float("inf")

    # Each upload finished (address, then file) before the next began.
    seq = [(r.endpoint) for r in results_service.requests if r.endpoint in ("upload", "file", "record")]
    assert seq == ["upload", "file"] * 4 + ["record"]


def test_step_with_nothing_to_send_makes_no_request(results_service, client):
    client.log(1, {"wandb_table": DataRecord("WANDB_TABLE")}, {})
    client.log(2, {}, {"images": []})
    client.wait_for_completion()
    assert [r.endpoint for r in results_service.requests] == ["start"]


def test_wait_for_completion_with_nothing_submitted(client, capsys):
    client.wait_for_completion()
    assert capsys.readouterr().out == "Waiting for logging to complete...\n"
    assert client.futures == []


@pytest.mark.parametrize("answer, sent, rejected", [
    (399, 1, False),
    (400, 1, True),
    (500, 1, True),
    # The service (or the gateway before it) did not take these: the record is
    # sent again.
    (502, 2, False),
    (503, 2, False),
    (504, 2, False),
    (Answer.retry_after(429, 1), 2, False),
])
def test_step_record_status(results_service, client, capsys, answer, sent, rejected):
    results_service.script("record", answer)
    client.log(5, {"loss": {"total": 1.0}}, {})
    client.wait_for_completion()
    client.finish()
    client.finish()  # a second call sends nothing

    # A POST that the service may have taken is never sent twice.
    records = results_service.bodies("record")
    assert len(records) == sent and all(r == records[0] for r in records)
    ends = results_service.bodies("end")
    out = capsys.readouterr().out
    if rejected:
        # The refused step is named and counted, as a step lost any other way.
        message = f"Failed to upload log: <Response [{answer}]>"
        assert out.count(f"Failed with {message}\n") == 1
        assert out.count(f"Failed to send step 5: <Response [{answer}]>\n") == 1
        message += "; Failed to deliver 1 logged step"
        assert ends == [{"job_id": "job-1", "error": True, "error_message": message}]
        assert out.endswith(f"Failed with {message}\n")
    else:
        assert ends == [{"job_id": "job-1", "error": False, "error_message": None}]
        assert "Failed" not in out
    assert out.count("Finishing...") == 1
    assert KEY not in out


def test_every_post_answered_busy_is_sent_again(results_service, make_client, monkeypatch):
    monkeypatch.setattr(Retry, "get_backoff_time", lambda self: 0)
    results_service.script("start", 503)
    results_service.script("upload", Answer.retry_after(429, 1))
    results_service.script("end", 503)
    client = make_client()
    assert client.job_id == "job-2"
    client.log(2, {}, {"imgs": [FileRecord(write_file("vesk_files/a.png"), caption="a")]})
    client.wait_for_completion()
    client.finish()
    assert [r.endpoint for r in results_service.requests] == [
        "start", "start", "upload", "upload", "file", "record", "end", "end"]
    (record,) = results_service.bodies("record")
    assert record["payload"]["data"][0]["value"] == {"key": "key-2", "caption": "a"}
    assert results_service.bodies("end")[-1] == {"job_id": "job-2", "error": False, "error_message": None}


class SeenOnStdout:
    """Standard output while a test runs: every write goes on to the stream it
    stands for, and a line named in ``on_line`` calls its function on the
    thread that printed it, before that thread goes on."""

    def __init__(self, stream, on_line):
        self._stream = stream
        self._on_line = on_line

    def write(self, text):
        written = self._stream.write(text)
        for line in text.splitlines():
            if line in self._on_line:
                self._on_line[line]()
        return written

    def flush(self):
        self._stream.flush()


# The upload address is refused while the caller has yet to wait for the step,
# or while it waits: the worker's two lines come before the wait's, or after.
@pytest.mark.parametrize("refused", ["before the wait", "during the wait"])
@pytest.mark.parametrize("caller_lag", [0, 0.05, 0.5], indirect=True)
def test_rejection_on_worker_ends_job_once_and_stops_logging(results_service, client, capsys,
                                                             monkeypatch, caller_lag, refused):
    waiting = "Waiting for logging to complete..."
    rejection = "Failed to get upload URL: <Response [403]>"
    before = refused == "before the wait"
    # Refused during the wait, the answer is held until the caller says it waits.
    results_service.script("upload", Answer(403, hold=not before))
    image = FileRecord(write_file("vesk_files/a.png"), caption="a")
    finishing = threading.Event()
    on_line = {"Finishing...": finishing.set} if before else {waiting: results_service.release}
    with monkeypatch.context() as patched:
        patched.setattr(sys, "stdout", SeenOnStdout(sys.stdout, on_line))
        client.log(1, {}, {"imgs": [image]})
        if before:
            assert finishing.wait(WAIT_LIMIT_SECONDS)
        client.wait_for_completion()
    # The file's entry still goes out, without a key.
    (record,) = results_service.bodies("record")
    assert record["payload"]["data"][0]["value"] == {"key": None, "caption": "a"}
    assert results_service.requests_to("file") == []
    lines = [f"Failed with {rejection}", "Finishing..."]
    lines = lines + [waiting] if before else [waiting] + lines
    assert capsys.readouterr().out == "".join(line + "\n" for line in lines)

    # Later steps are not sent, but counted in the one job end; steps that
    # had nothing to send are not counted.
    seen = len(results_service.requests)
    assert client.log(2, {"loss": {"x": 1.0}}, {}) is None
    assert client.log(3, {"loss": {"x": 1.0}}, {}) is None
    client.log(4, {}, {})
    client.log(5, {"wandb_table": DataRecord("WANDB_TABLE")}, {"imgs": []})
    client.wait_for_completion()
    client.finish()
    client.finish()
    message = f"{rejection}; 2 later steps not sent"
    assert [r.endpoint for r in results_service.requests[seen:]] == ["end"]
    (end,) = results_service.bodies("end")
    assert end == {"job_id": "job-1", "error": True, "error_message": message}
    out = capsys.readouterr().out
    assert out == f"Waiting for logging to complete...\nFailed with {message}\n"


@pytest.mark.parametrize(
    "answers, puts, key, message",
    [
        ([503], 2, "key-1", None),
        ([Answer.retry_after(429, 1)], 2, "key-1", None),
        ([Answer.retry_after(503, 1)], 2, "key-1", None),
        ([500, 502, 504], 4, "key-1", None),
        ([Answer(close=True)], 2, "key-1", None),
        ([403], 1, None, "Failed to get upload key: <Response [403]>"),
    ],
)
def test_file_put_retry(results_service, client, monkeypatch, answers, puts, key, message):
    # Computed back-off is skipped (its settings are checked on the adapter);
    # Retry-After is still obeyed.
    monkeypatch.setattr(Retry, "get_backoff_time", lambda self: 0)
    results_service.script("file", *answers)
    path = write_file("vesk_files/p.png", b"\x89PNG-bytes")
    client.log(9, {}, {"imgs": [FileRecord(path)]})
    client.wait_for_completion()
    client.finish()
    put_requests = results_service.requests_to("file")
    assert len(put_requests) == puts
    # The file is streamed again from its start on every attempt.
    assert {r.body for r in put_requests} == {b"\x89PNG-bytes"}
    (record,) = results_service.bodies("record")
    assert record["payload"]["data"][0]["value"]["key"] == key
    (end,) = results_service.bodies("end")
    assert end["error"] is (message is not None) and end["error_message"] == message


@pytest.mark.parametrize("endpoint", ["file", "record"])
@pytest.mark.parametrize("finish_args, message", [
    ((), "Failed to deliver 1 logged step"),
    ((True, "stage failed"), "stage failed; Failed to deliver 1 logged step"),
])
def test_exhausting_retries_loses_the_step(results_service, client, capsys, monkeypatch,
                                           endpoint, finish_args, message):
    # Exhaust the policy without waiting through its back-off.
    monkeypatch.setattr(Retry, "get_backoff_time", lambda self: 0)
    results_service.script(endpoint, *[503] * 6)
    client.log(4, {}, {"imgs": [FileRecord(write_file("vesk_files/p.png"))]})
    client.wait_for_completion()
    client.finish(*finish_args)
    assert len(results_service.requests_to(endpoint)) == 6
    assert len(results_service.requests_to("record")) == (6 if endpoint == "record" else 0)
    out = capsys.readouterr().out
    assert out.count("Failed to send step 4: RetryError\n") == 1
    # The closing line comes before the wait; what is printed last is what is sent.
    first = "Failed with stage failed\n" if finish_args else ""
    assert out.endswith(f"\n{first}Finishing...\nFailed with {message}\n")
    (end,) = results_service.bodies("end")
    assert end == {"job_id": "job-1", "error": True, "error_message": message}


@pytest.mark.parametrize(
    "endpoint, answer, error_type",
    [
        ("upload", Answer(200, body=b"not json"), "JSONDecodeError"),
        ("upload", Answer(200, json={"key": "k"}), "ValueError"),
        ("upload", Answer(200, json={"upload_url": "https://127.0.0.1:{port}/x"}), "ValueError"),
        ("record", Answer(close=True), "ConnectionError"),
    ],
)
def test_failed_task_is_reported_once_and_ends_job_with_error(
        results_service, client, capsys, closed_port, endpoint, answer, error_type):
    client.log(8, {"loss": {"x": 2.0}}, {})
    client.wait_for_completion()
    if isinstance(answer.json, dict) and "upload_url" in answer.json:  # an address nothing answers
        answer = dataclasses.replace(answer, json={"upload_url": answer.json["upload_url"].format(
            port=closed_port)})
    results_service.script(endpoint, answer)
    image = FileRecord(write_file("vesk_files/p.png"))
    client.log(7, {"loss": {"x": 1.0}}, {"imgs": [image]})
    client.wait_for_completion()  # never raises what a task raised
    client.finish()
    out = capsys.readouterr().out
    assert out.count("Failed to send step") == 1
    assert f"Failed to send step 7: {error_type}\n" in out
    assert KEY not in out
    steps = [b["step"] for b in results_service.bodies("record")]
    # A POST whose connection drops is not sent again.
    assert steps == ([8, 7] if endpoint == "record" else [8])
    (end,) = results_service.bodies("end")
    assert end == {"job_id": "job-1", "error": True, "error_message": "Failed to deliver 1 logged step"}


@pytest.mark.parametrize("how", ["direct", "logged"])
@pytest.mark.parametrize("path, error, opens", [
    # A regular file whose first read fails (EIO): a local error that no
    # second attempt mends, not a broken connection.
    ("/proc/self/mem", errno.EIO, True),
    # Files that cannot be opened: nothing is asked of the service for them.
    ("vesk_files/missing.png", errno.ENOENT, False),
    ("vesk_files/a.png/inner.png", errno.ENOTDIR, False),
])
def test_file_that_cannot_be_read_fails_at_once_with_its_own_error(results_service, client, capsys,
                                                                   monkeypatch, how, path, error, opens):
    monkeypatch.setattr(Retry, "get_backoff_time", lambda self: 0)
    write_file("vesk_files/a.png")
    if how == "direct":
        with pytest.raises(OSError) as caught:
            client.upload_file(1, path, content_type="IMAGE")
        assert not isinstance(caught.value, requests.RequestException), repr(caught.value)
        assert caught.value.errno == error
        lost = []
    else:
        client.log(1, {"loss": {"x": 1.0}}, {"imgs": [FileRecord(path)]})
        client.wait_for_completion()
        name = type(OSError(error, os.strerror(error))).__name__
        assert f"Failed to send step 1: {name}\n" in capsys.readouterr().out
        lost = ["Failed to deliver 1 logged step"]
    client.finish()
    assert len(results_service.requests_to("upload")) == int(opens)
    # Its one attempt may or may not have reached the store; none followed.
    assert len(results_service.requests_to("file")) <= 1
    assert results_service.requests_to("record") == []
    (end,) = results_service.bodies("end")
    assert end == {"job_id": "job-1", "error": bool(lost), "error_message": lost[0] if lost else None}


def swap_for(path, becomes):
    os.unlink(path)
    if becomes == "a named pipe":
        os.mkfifo(path)
    else:
        os.mkdir(path)


# When the step's second image stops being a regular file: while the service is
# asked for its upload address (the worker has opened it by then), or while the
# first image is under way (its worker has not come to it yet).
@pytest.mark.parametrize("swapped_while, becomes, delivered", [
    ("its address is asked", "a named pipe", True),
    ("the first image is sent", "a named pipe", False),
    ("the first image is sent", "a directory", False),
])
@pytest.mark.parametrize("caller_lag", [0, 0.05, 0.5], indirect=True)
def test_image_that_stops_being_a_regular_file_after_the_check(results_service, client, capsys, monkeypatch,
                                                               caller_lag, swapped_while, becomes, delivered):
    # Should a worker wait for the pipe's writer, the wait gives up soon.
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", 2.0)
    first, second = write_file("vesk_files/first.png"), write_file("vesk_files/second.png")
    content = pathlib.Path(second).read_bytes()
    swap_when = "second.png" if swapped_while == "its address is asked" else "first.png"

    def upload(request):
        if request.json["entity_name"] == swap_when:
            swap_for(second, becomes)
        # The step stays under way until the test holds its future.
        return Answer(hold=True) if request.json["entity_name"] == "first.png" else None

    results_service.answer_with("upload", upload)
    client.log(1, {}, {"imgs": [FileRecord(first), FileRecord(second)]})
    (future,) = client.futures
    results_service.release()
    client.wait_for_completion()
    client.finish()
    out = capsys.readouterr().out
    (end,) = results_service.bodies("end")
    if delivered:  # what was opened is what is sent, whatever the name names now
        assert sorted(results_service.files.values()) == sorted([pathlib.Path(first).read_bytes(), content])
        assert end == {"job_id": "job-1", "error": False, "error_message": None}
        assert "Failed" not in out
    else:
        assert str(future.exception()) == (
            f"'{second}' is not a regular file ({becomes}): only a file's bytes can be uploaded")
        assert [r.json["entity_name"] for r in results_service.requests_to("upload")] == ["first.png"]
        assert results_service.requests_to("record") == []
        assert "Failed to send step 1: ValueError\n" in out
        assert end == {"job_id": "job-1", "error": True, "error_message": "Failed to deliver 1 logged step"}


def test_rejected_job_start(results_service, make_client, capsys):
    results_service.script("start", 403)
    client = make_client()
    message = "Failed to start job: <Response [403]>"
    assert client.job_id is None
    assert capsys.readouterr().out == f"Failed with {message}\nFinishing...\n"
    assert results_service.bodies("end") == [{"job_id": None, "error": True, "error_message": message}]
    client.log(1, {"loss": {"x": 1.0}}, {})
    client.finish()
    assert [r.endpoint for r in results_service.requests] == ["start", "end"]


def test_log_after_finish_is_refused(results_service, client):
    client.finish()
    with pytest.raises(RuntimeError, match=r"after finish\(\)"):
        client.log(1, {"loss": {"x": 1.0}}, {})
    assert [r.endpoint for r in results_service.requests] == ["start", "end"]


def test_rejected_job_end_raises(results_service, client):
    results_service.script("end", 500)
    with pytest.raises(RuntimeError, match=r"^Failed to end job: <Response \[500\]>$"):
        client.finish()
    assert len(results_service.requests_to("end")) == 1
    client.finish()  # ended once: nothing more is sent
    assert len(results_service.requests_to("end")) == 1


def test_key_stays_with_the_service_origin(results_service, client, capsys):
    other = results_service.other
    results_service.upload_base = other.origin + "/files"
    client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/a.png"))]})
    client.wait_for_completion()
    (put,) = other.requests_to("file")
    assert "x-api-key" not in put.headers
    assert put.headers["x-veskor-version"] == veskor.__version__
    assert list(other.files.values()) == [pathlib.Path("vesk_files/a.png").read_bytes()]

    # Same origin: the key goes along.
    results_service.upload_base = results_service.origin + "/files"
    client.log(2, {}, {"imgs": [FileRecord(write_file("vesk_files/b.png"))]})
    client.wait_for_completion()
    (own_put,) = results_service.requests_to("file")
    assert own_put.headers["x-api-key"] == KEY

    # A redirect to another origin is not followed; it is a refusal.
    results_service.script("record", Answer.redirect(other.origin + "/api/events/job/record"))
    client.log(3, {"loss": {"x": 1.0}}, {})
    client.wait_for_completion()
    client.finish()
    assert [r for r in other.requests if r.method == "POST"] == []
    assert all("x-api-key" not in r.headers for r in other.requests)
    (end,) = results_service.bodies("end")
    assert end["error_message"] == "Failed to upload log: <Response [307]>; Failed to deliver 1 logged step"
    assert KEY not in capsys.readouterr().out


def test_upload_address_that_is_no_url_fails_its_step(results_service, client, capsys, closed_port):
    results_service.script("upload", Answer(200, json={"upload_url": f"https://127.0.0.1:{closed_port}/\udcff",
                                                       "key": "k"}))
    client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/a.png"), caption="a")]})
    client.wait_for_completion()
    client.finish()
    assert results_service.requests_to("file") == []
    assert "Failed to send step 1: ValueError" in capsys.readouterr().out
    (end,) = results_service.bodies("end")
    assert end["error"] is True and "Failed to deliver 1 logged step" in end["error_message"]


def test_plain_http_upload_address_is_refused(results_service, client, capsys, closed_port):
    results_service.script("upload", Answer(200, json={"upload_url": f"http://127.0.0.1:{closed_port}/f",
                                                       "key": "k"}))
    client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/a.png"), caption="a")]})
    client.wait_for_completion()
    assert results_service.requests_to("file") == []
    (record,) = results_service.bodies("record")
    assert record["payload"]["data"][0]["value"] == {"key": None, "caption": "a"}
    assert "not https" in capsys.readouterr().out


@pytest.mark.parametrize("form", [
    # The HTTP library connects to OTHER; a plain URL parser reads SERVICE.
    "https://127.0.0.1:{other}\\@127.0.0.1:{service}/files/a.png",
    "https://127.0.0.1:{service}@127.0.0.1:{other}/files/a.png",
    "https://user:pw@127.0.0.1:{service}/files/a.png",
])
def test_upload_address_with_user_information_or_backslash_is_refused(
        results_service, client, capsys, form):
    other = results_service.other
    address = form.format(service=results_service.origin.rsplit(":", 1)[1],
                          other=other.origin.rsplit(":", 1)[1])
    results_service.script("upload", Answer(200, json={"upload_url": address, "key": "k"}))
    client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/a.png"), caption="a")]})
    client.wait_for_completion()
    assert other.requests == [] and results_service.requests_to("file") == []
    (record,) = results_service.bodies("record")
    assert record["payload"]["data"][0]["value"] == {"key": None, "caption": "a"}
    message = "Failed to get upload key: the upload address holds user information or a backslash"
    assert f"Failed with {message}\n" in capsys.readouterr().out
    client.finish()
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]


def framework_numbers(backend):
    """(values, what each is sent as) of the backend's own 0-d tensors."""
    if backend == "pt":
        import torch

        return ({"pt": torch.tensor(0.25), "pt_int": torch.tensor(7),
                 "pt_inf": torch.tensor(float("inf")),
                 "pt_grad": torch.tensor(1.0, requires_grad=True) * 2},
                {"pt": 0.25, "pt_int": 7, "pt_inf": None, "pt_grad": 2.0})
    import tensorflow as tf

    return ({"tf": tf.constant(0.75), "tf_int": tf.constant(4), "tf_nan": tf.constant(float("nan")),
             "tf_var": tf.Variable(1.25), "tf_var_int": tf.Variable(3)},
            {"tf": 0.75, "tf_int": 4, "tf_nan": None, "tf_var": 1.25, "tf_var_int": 3})


@pytest.mark.parametrize("backend", BACKENDS)
def test_numbers_of_every_numeric_type_are_sent(results_service, make_client, backend):
    import numpy as np

    tensors, sent = framework_numbers(backend)
    group = {
        "np_f32": np.float32(1.5), "np_f16": np.float16(0.5), "np_i64": np.int64(3),
        "np_bool": np.bool_(True), "np_0d": np.array(2.5), "np_nan": np.float32("nan"),
        "np_inf": np.float64("-inf"), "np_long": np.longdouble(0.125), **tensors,
    }
    expected = {
        "np_f32": 1.5, "np_f16": 0.5, "np_i64": 3, "np_bool": True, "np_0d": 2.5, "np_nan": None,
        "np_inf": None, "np_long": 0.125, **sent,
    }
    client = make_client({"lr": np.float32(0.5), "steps": np.int32(10)})
    client.log(np.int64(6), {"values": group, "mean": DataRecord("NUMBER", np.float32(0.5))}, {})
    client.wait_for_completion()
    client.finish()
    assert results_service.bodies("start") == [{"config": {"lr": 0.5, "steps": 10}}]
    (record,) = results_service.bodies("record")
    assert record["step"] == 6
    values, mean = record["payload"]["data"]
    assert values["value"] == expected
    assert ordered_keys(json.dumps(values["value"])) == [list(expected)]
    assert mean["value"] == 0.5
    assert results_service.bodies("end")[0]["error"] is False


@pytest.mark.parametrize("value, seconds", [
    ("1.5", None), ("soon", None), ("-5", None), ("", None),
    ("3", 3.0), ("86400", 60.0), ("Fri, 31 Dec 2100 23:59:59 GMT", 60.0),
    ("0", 0.0), ("Thu, 01 Jan 2015 00:00:00 GMT", 0.0),
])
def test_retry_after_is_read_leniently_and_capped(client, value, seconds):
    retry = client.session.get_adapter("https://results.example/api").max_retries
    assert retry.parse_retry_after(value) == seconds


@pytest.mark.parametrize("endpoint", ["start", "upload", "record", "file"])
@pytest.mark.parametrize("value, backed_off", [
    ("1.5", True), ("soon", True), ("-5", True),
    # Readable: the service's delay replaces the back-off, so these wait not at all.
    ("0", False), ("Thu, 01 Jan 2015 00:00:00 GMT", False),
])
def test_retry_after_replaces_the_back_off_unless_unreadable(results_service, make_client, monkeypatch,
                                                             endpoint, value, backed_off):
    asked = []
    monkeypatch.setattr(Retry, "get_backoff_time", lambda self: asked.append(self) or 0)
    results_service.script(endpoint, Answer.retry_after(503, value))
    client = make_client()
    client.log(1, {"loss": {"x": 1.0}}, {"imgs": [FileRecord(write_file("vesk_files/a.png"))]})
    client.wait_for_completion()
    client.finish()
    assert len(results_service.requests_to(endpoint)) == 2
    record = results_service.bodies("record")[-1]
    assert record["payload"]["data"][1]["value"]["key"] is not None
    assert results_service.bodies("end")[0]["error"] is False
    assert bool(asked) is backed_off


def test_handshake_that_times_out_is_retried(results_service, make_client, monkeypatch):
    from urllib3.exceptions import ConnectTimeoutError

    assert jobwire._CONNECT_TIMEOUT == 10
    monkeypatch.setattr(jobwire, "_CONNECT_TIMEOUT", 1.0)
    # The service accepts no connection until the first handshake has timed out.
    timed_out = threading.Event()
    increment = Retry.increment

    def resume_after_time_out(self, *args, **kwargs):
        if isinstance(kwargs.get("error"), ConnectTimeoutError):
            timed_out.set()
            results_service.resume()
        return increment(self, *args, **kwargs)

    monkeypatch.setattr(Retry, "increment", resume_after_time_out)
    results_service.hang()
    client = make_client()
    assert timed_out.is_set()
    assert client.job_id == "job-1"
    assert len(results_service.requests_to("start")) == 1


@pytest.mark.parametrize("where", ["service", "file store"])
def test_certificate_that_cannot_be_verified_fails_at_once(results_service, untrusted_store,
                                                          make_client, monkeypatch, capsys, where):
    # A certificate no trusted authority signed is a set-up mistake, not a
    # passing fault: no second attempt, and the error says how to trust it.
    if where == "service":
        for variable in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
            monkeypatch.delenv(variable, raising=False)
        with pytest.raises(requests.exceptions.SSLError) as caught:
            make_client()
        message = str(caught.value)
        assert "set REQUESTS_CA_BUNDLE" in message
        assert results_service.connections == 1
        assert results_service.requests == []
    else:
        results_service.upload_base = untrusted_store.origin + "/files"
        client = make_client()
        client.log(1, {"loss": {"x": 1.0}}, {"imgs": [FileRecord(write_file("vesk_files/a.png"))]})
        client.wait_for_completion()
        client.finish()
        out = capsys.readouterr().out
        (line,) = [line for line in out.splitlines() if line.startswith("Failed to send step 1: ")]
        message = line.removeprefix("Failed to send step 1: SSLError: ")
        # The bundle in use does not hold the store's authority.
        assert "REQUESTS_CA_BUNDLE" in message and "certifi" in message
        assert untrusted_store.connections == 1
        assert results_service.requests_to("record") == []
        assert results_service.bodies("end")[0]["error_message"] == "Failed to deliver 1 logged step"
    assert message.startswith("Could not verify the certificate of 127.0.0.1 ")
    assert KEY not in message


def last_answer(service):
    """When the stand-in's last answer, other than to a job end, went out."""
    return max(r.answered for r in service.requests if r.answered is not None and r.endpoint != "end")


def test_finish_gives_up_once_nothing_moves(results_service, client, monkeypatch, capsys):
    assert jobwire._STALL_SECONDS == 60
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", 2.0)
    results_service.script("record", Answer(), *[Answer(hold=60)] * 6)
    for step in range(7):
        client.log(step, {"loss": {"x": float(step)}}, {})
    results_service.wait_for("record", 7)
    client.wait_for_completion()
    client.finish()
    took = time.monotonic() - last_answer(results_service)
    # One wait of 2 s from the last answer, not one per call, nor 60 s for
    # the held answers.
    assert 2.0 <= took < 30
    message = "No request to the results service completed for 2.0 s; Failed to deliver 6 logged steps"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]
    assert capsys.readouterr().out.endswith(f"Finishing...\nFailed with {message}\n")


def test_a_stall_counts_from_the_last_answer(results_service, client, monkeypatch, capsys):
    # The file store reads every upload and never answers: each one times out
    # and is sent again, which neither completes a request nor counts as one.
    stall, timeout, job_end = 7.0, 2.0, 2.0
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", stall)
    monkeypatch.setattr(jobwire, "_READ_TIMEOUT", timeout)
    monkeypatch.setattr(jobwire, "_JOB_REQUEST_SECONDS", job_end)
    monkeypatch.setattr(Retry, "get_backoff_time", lambda self: 0)
    results_service.answer_with("file", lambda request: Answer(hold=True))
    image = write_file("vesk_files/a.png")
    for step in range(3):
        client.log(step, {}, {"imgs": [FileRecord(image)]})
    # `finish` begins once every upload has been sent a third time, two
    # read time-outs after the last answer; it gives up the stall limit
    # after that answer, before the limit counted from its own start (or
    # from an upload sent again) could end. How much sooner is what the
    # stall gives away to those time-outs, not a guess at this machine's
    # speed.
    results_service.wait_for("file", 9)
    began = time.monotonic()
    client.finish()
    ended = time.monotonic()
    assert ended - last_answer(results_service) >= stall
    assert ended - began < stall, (began - last_answer(results_service), ended - began)
    message = f"No request to the results service completed for {stall} s; Failed to deliver 3 logged steps"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]
    assert capsys.readouterr().out.endswith(f"Finishing...\nFailed with {message}\n")


def test_a_step_handed_over_after_a_stall_is_sent(results_service, client, monkeypatch, capsys):
    stall = 2.0
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", stall)
    results_service.script("record", Answer(hold=60))
    client.log(1, {"loss": {"x": 1.0}}, {})
    results_service.wait_for("record")
    client.wait_for_completion()  # gives up waiting for the held step
    # The stall counts from this step on: it goes out, and the service takes it.
    client.log(2, {"loss": {"x": 2.0}}, {})
    client.finish()
    assert [b["step"] for b in results_service.bodies("record")] == [1, 2]
    message = f"No request to the results service completed for {stall} s; Failed to deliver 1 logged step"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]
    assert capsys.readouterr().out.endswith(f"Finishing...\nFailed with {message}\n")


def test_an_answer_cut_short_by_a_stall_is_no_delivery(results_service, client, monkeypatch):
    # The answer's status line arrives within the stall limit; its headers
    # (a long one before the length) take far longer: the cut ends them, and
    # what was read until then passes for a whole answer without a body.
    stall = 2.0
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", stall)
    results_service.script("record", Answer(trickle=0.05, headers={"X-Padding": "x" * 4000}))
    client.log(1, {"loss": {"x": 1.0}}, {})
    client.finish()
    assert len(results_service.requests_to("record")) == 1
    message = f"No request to the results service completed for {stall} s; Failed to deliver 1 logged step"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]


def test_a_silent_record_endpoint_ends_the_wait_however_many_steps_wait(results_service, client, monkeypatch):
    # Every record times out while every upload is answered at once: each
    # worker that loses its step takes the next one, whose uploads are
    # answers. The wait still ends once no step has been delivered for the
    # stall limit, not after every waiting step had its turn.
    stall, timeout = 2.0, 1.5
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", stall)
    results_service.answer_with("record", lambda request: Answer(hold=True))
    # However long the caller takes to hand every step over, no step gets
    # past its upload address before `finish`: the steps still wait when it
    # begins. (These first addresses are asked with the usual read time-out.)
    all_logged = threading.Event()

    def upload(request):
        all_logged.wait(WAIT_LIMIT_SECONDS)

    results_service.answer_with("upload", upload)
    steps = 8 * jobwire.MAX_THREADS
    image = write_file("vesk_files/a.png")
    for step in range(steps):
        client.log(step, {"loss": {"x": float(step)}}, {"imgs": [FileRecord(image)]})
    monkeypatch.setattr(jobwire, "_READ_TIMEOUT", timeout)
    all_logged.set()
    client.finish()
    results_service.release()
    assert len(results_service.requests_to("record")) < steps / 2
    message = f"No logged step was delivered for {stall} s; Failed to deliver {steps} logged steps"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]


@pytest.mark.parametrize("given_up_by", ["interrupt", "stall"])
def test_steps_given_up_are_counted_only_when_they_had_something_to_send(
        results_service, client, monkeypatch, given_up_by):
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", 1.0)
    held = jobwire.MAX_THREADS
    # Held until the test lets them go, however long the caller takes to log.
    results_service.script("record", *[Answer(hold=WAIT_LIMIT_SECONDS)] * held)
    for step in range(held):
        client.log(step, {"loss": {"x": float(step)}}, {})
    results_service.wait_for("record", held)
    # Every worker waits for an answer: these steps wait for a worker, and
    # one in six has something to send.
    for step in range(held, held + 60):
        if step % 6:
            client.log(step, {"table": DataRecord("WANDB_TABLE")}, {"imgs": []})
        else:
            client.log(step, {"loss": {"x": float(step)}}, {})
    if given_up_by == "interrupt":
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:  # a Ctrl-C ended the run: nothing is waited for
            client.finish()
    else:
        client.finish()
    results_service.release()
    (end,) = results_service.bodies("end")
    assert end["error"] is True
    assert end["error_message"].split("; ")[-1] == f"Failed to deliver {held + 10} logged steps", end


def test_a_wait_the_service_asked_for_is_not_a_stall(results_service, client, monkeypatch):
    # The service asks for a wait longer than the stall limit while the run
    # finishes: the step goes out after it and counts as delivered.
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", 4.0)
    results_service.script("record", Answer.retry_after(503, 5))
    client.log(1, {"loss": {"x": 1.0}}, {})
    results_service.wait_for("record")
    client.wait_for_completion()
    client.finish()
    assert len(results_service.requests_to("record")) == 2
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]


# Read in large blocks, the file moves through the client's reads of it;
# read at a small rate, all of it waits in the sockets' buffers long before
# the service has taken it, and only the bytes leaving them show it moving.
@pytest.mark.parametrize("pause, block", [(0.05, SLOW_READ_BLOCK), (0.25, 16 * 1024)],
                         ids=["large blocks", "slower than the buffers fill"])
def test_finish_never_cuts_a_moving_upload(results_service, client, monkeypatch, pause, block):
    # Each block waits far less than the stall limit and the read time-out,
    # which a loaded machine must not stretch to them; the whole file takes
    # longer than either.
    stall = 3.0
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", stall)
    monkeypatch.setattr(jobwire, "_READ_TIMEOUT", 2.0)
    results_service.read_slowly("file", pause, block)
    blocks = int(1.5 * stall / pause)
    content = os.urandom(blocks * block)
    client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/big.png", content))]})
    began = time.monotonic()
    client.wait_for_completion()
    client.finish()
    assert time.monotonic() - began > stall  # longer than the stall limit, and not cut
    assert list(results_service.files.values()) == [content]
    assert results_service.bodies("end")[0]["error"] is False


# The service stops taking a body for longer than the connect time-out, then
# takes the rest: a body waits for the service as long as an answer may, so it
# goes once and the step is delivered, whether the client waits for room in
# the buffers or (a file held in them) for the answer.
@pytest.mark.parametrize("endpoint, size", [("file", 512 * 1024), ("file", 16 * 1024 * 1024),
                                            ("record", 16 * 1024 * 1024)],
                         ids=["file held in the buffers", "file larger than the buffers",
                              "record larger than the buffers"])
def test_a_body_the_service_stops_taking_for_a_while_goes_once(results_service, client,
                                                               monkeypatch, endpoint, size):
    connect = 0.5
    monkeypatch.setattr(jobwire, "_CONNECT_TIMEOUT", connect)
    monkeypatch.setattr(jobwire, "_READ_TIMEOUT", 10 * connect)
    results_service.stop_reading(endpoint, after=64 * 1024, seconds=3 * connect)
    if endpoint == "file":
        content = os.urandom(size)
        client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/big.png", content))]})
    else:
        content = os.urandom(size // 2).hex()
        client.log(1, {"note": DataRecord("STRING", data=content)}, {})
    client.wait_for_completion()
    client.finish()
    assert len(results_service.requests_to(endpoint)) == 1
    sent = (results_service.files.values() if endpoint == "file"
            else [results_service.bodies("record")[0]["payload"]["data"][0]["value"]])
    assert list(sent) == [content]
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]


def test_an_uploaded_file_is_read_as_soon_as_its_answer_comes(results_service, client):
    # The store takes each body after a pause, long enough that the client has
    # sent what its buffers hold and waits for the store to take it, and
    # answers the moment it has read the last byte. How late the client reads
    # each answer is counted from when it went out. A wait that looked again
    # only every 100 ms would make each upload late by anything up to that
    # (50 ms on average): most uploads later than the bound. A loaded machine
    # makes most of them late by a few milliseconds, and now and then one by
    # more: a few may pass the bound.
    uploads, size, bound = 16, 8 * 1024 * 1024, 0.04
    results_service.read_slowly("file", 0.02, block=size)
    image = write_file("vesk_files/big.png", os.urandom(size))
    late = []
    for step in range(uploads):
        client.upload_file(step, image, "IMAGE")
        late.append(time.monotonic() - results_service.requests_to("file")[-1].answered)
    assert sum(t > bound for t in late) <= uploads // 4, late


# The store takes the first part of the file, then nothing more, and never
# answers: whether the rest waits in the sockets' buffers (the client waits
# for the answer) or does not fit there (the client waits for room), nothing
# leaves them, and the step is given up at the stall limit, long before a
# time-out or the store's own hold would end it.
@pytest.mark.parametrize("size", [512 * 1024, 16 * 1024 * 1024],
                         ids=["held in the buffers", "larger than the buffers"])
def test_an_upload_the_store_stops_taking_is_given_up_at_the_limit(results_service, client,
                                                                   monkeypatch, size):
    stall = 2.0
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", stall)
    results_service.stop_reading("file", after=64 * 1024)
    client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/big.png", os.urandom(size)))]})
    assert results_service.stopped_reading.wait(WAIT_LIMIT_SECONDS)
    began = time.monotonic()
    client.finish()
    assert time.monotonic() - began < 30
    message = f"No request to the results service completed for {stall} s; Failed to deliver 1 logged step"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]


# Where the worker of a step is when `finish` gives the step up: waiting for
# its record's answer; in the TLS handshake of a new connection (the service
# closed the job start's after answering); or connecting to a file store that
# answers no connect. Left alone, it would wait a whole time-out (60 s for
# the answer, 10 s for the connect), past the bound of `finish` and into the
# exit's.
GIVEN_UP_WHILE = ["waiting for its answer", "in a TLS handshake", "connecting"]


@pytest.mark.parametrize("where", GIVEN_UP_WHILE)
def test_a_step_given_up_is_cut_wherever_its_worker_waits(results_service, make_client, full_listener,
                                                         monkeypatch, where):
    stall = 1.0
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", stall)
    if where == "in a TLS handshake":
        results_service.script("start", Answer(headers={"Connection": "close"}))
    client = make_client()
    if where == "waiting for its answer":
        results_service.script("record", Answer(hold=True))
        client.log(1, {"loss": {"x": 1.0}}, {})
        results_service.wait_for("record")
    elif where == "in a TLS handshake":
        held = results_service.hold_handshake()
        client.log(1, {"loss": {"x": 1.0}}, {})
        assert held.waiting.wait(WAIT_LIMIT_SECONDS)
    else:
        results_service.upload_base = full_listener.origin + "/files"
        client.log(1, {}, {"imgs": [FileRecord(write_file("vesk_files/a.png"))]})
        assert full_listener.wait_connecting()
    (step,) = client.futures
    began = time.monotonic()
    client.finish()
    # The worker came back within the wait of `finish` for the steps it gave
    # up, which returns as soon as they are back.
    assert step.done()
    assert time.monotonic() - began < 30
    message = f"No request to the results service completed for {stall} s; Failed to deliver 1 logged step"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]
    if where == "in a TLS handshake":
        # The client dropped the connection: the handshake, let go on only
        # now, fails, and the step's record never went out on it.
        held.release()
        assert held.over.wait(WAIT_LIMIT_SECONDS)
        assert not held.completed
        assert results_service.requests_to("record") == []
    results_service.release()


def test_finish_sends_the_message_given_and_closes_before_waiting(results_service, client,
                                                                  monkeypatch):
    results_service.script("record", Answer(hold=True))
    client.log(1, {"loss": {"x": 1.0}}, {})
    results_service.wait_for("record")
    writes, closed = [], threading.Event()

    class Stdout:
        def write(self, text):
            writes.append(text)
            closed.set()
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Stdout())
    finishing = threading.Thread(target=client.finish, args=(False, "note"))
    finishing.start()
    assert closed.wait(WAIT_LIMIT_SECONDS)
    assert writes == ["Finishing...\n"]
    assert results_service.bodies("end") == []
    results_service.release()
    finishing.join(WAIT_LIMIT_SECONDS)
    assert not finishing.is_alive(), "finish did not return once the step's answer came"
    monkeypatch.undo()
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": "note"}]


def test_finish_from_many_threads_at_once_ends_the_job_once(results_service, client, monkeypatch):
    results_service.script("record", Answer(hold=True))
    client.log(1, {"loss": {"x": 1.0}}, {})
    results_service.wait_for("record")
    changed = threading.Condition()
    lines, returned, errors = [], [], []

    class Stdout:
        def write(self, text):
            with changed:
                lines.append(text)
                changed.notify_all()
            return len(text)

        def flush(self):
            pass

    def finish():
        try:
            client.finish()
        except Exception as e:
            errors.append(e)
        with changed:
            returned.append(threading.current_thread())
            changed.notify_all()

    monkeypatch.setattr(sys, "stdout", Stdout())
    threads = [threading.Thread(target=finish) for _ in range(8)]
    for thread in threads:
        thread.start()
    # While one call waits for the held step, the others come back at once;
    # had they gone on to wait too, each would have printed its own line.
    with changed:
        assert changed.wait_for(lambda: len(returned) == 7 or lines.count("Finishing...\n") == 8,
                                WAIT_LIMIT_SECONDS)
    results_service.release()
    for thread in threads:
        thread.join(WAIT_LIMIT_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a finish did not return"
    monkeypatch.undo()
    assert errors == []
    assert lines == ["Finishing...\n"]
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]
    assert len(results_service.bodies("record")) == 1


# An answer that comes a byte every 0.2 s never trips a read time-out: without
# a deadline for the whole request it takes over 200 s.
TRICKLING = Answer(trickle=0.2, pad=1000)


def finish_after_ctrl_c(client):
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt:  # as a run that a Ctrl-C stopped
        client.finish()


# What runs into the trickling answer, whether a step's record is held, and
# whether the job end says the run failed.
DEADLINE_CASES = {
    "job start": ("start", None, None),
    "job end": ("end", lambda client: client.finish(), False),
    "job end after a stall": ("end", lambda client: client.finish(), True),
    "job end after a Ctrl-C": ("end", finish_after_ctrl_c, True),
}


@pytest.mark.parametrize("case", list(DEADLINE_CASES))
def test_job_start_and_end_each_get_one_deadline(results_service, make_client, monkeypatch, case):
    endpoint, finish, failed = DEADLINE_CASES[case]
    deadline = 2.0
    monkeypatch.setattr(jobwire, "_JOB_REQUEST_SECONDS", deadline, raising=False)
    monkeypatch.setattr(jobwire, "_STALL_SECONDS", 1.0)
    results_service.script(endpoint, TRICKLING)
    began = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        client = make_client()
        if finish is not None:
            if failed:
                results_service.script("record", Answer(hold=True))
            client.log(1, {"loss": {"x": 1.0}}, {})
            results_service.wait_for("record")
            finish(client)
    # Far below what the answer would take, whatever a busy machine adds.
    assert time.monotonic() - began < 15 * deadline
    assert len(results_service.requests_to(endpoint)) == 1
    if endpoint == "end":
        (end,) = results_service.bodies("end")
        assert end["error"] is failed


def sockets_to(origin):
    """How many of this process's open sockets are connected to `origin`
    ("https://127.0.0.1:PORT"): the clients' side, not the server's."""
    port = int(origin.rsplit(":", 1)[1])
    inodes = set()
    for fd in pathlib.Path("/proc/self/fd").iterdir():
        try:
            link = os.readlink(fd)
        except OSError:  # closed meanwhile
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                remote_port, inode = int(fields[2].rsplit(":", 1)[1], 16), fields[9]
                count += remote_port == port and inode in inodes
    return count


def test_finished_clients_keep_no_connection(results_service):
    assert sockets_to(results_service.origin) == 0
    clients = []
    for _ in range(30):
        client = VeskLogger(KEY, {"a": 1})
        client.log(1, {"loss": {"x": 1.0}}, {})
        client.wait_for_completion()
        client.finish()
        clients.append(client)
    # Each finished client held two before.
    assert sockets_to(results_service.origin) == 0
    assert all(c.session is None for c in clients)
    assert len(results_service.bodies("end")) == 30


def test_memory_of_delivered_steps_is_not_kept(results_service):
    # Measured in a process of its own: the stand-in keeps every request.
    proc = start_script("""
        import gc, tracemalloc
        from concurrent.futures import Future
        from tests.support.waits import wait_until

        def deliver(first, count):
            for step in range(first, first + count):
                client.log(step, {"loss": {"x": float(step), "y": 1.0}}, {})
            # A future leaves the list once its step is delivered.
            wait_until(lambda: not client.futures, f"steps {first} to {first + count - 1} to be delivered")

        client = VeskLogger("k", {"a": 1})
        deliver(0, 500)  # every thread and connection exists from here on
        tracemalloc.start()
        # What the workers hold between steps (up to about 500 KB) is
        # replaced by traced copies over the first window and may swing in
        # any; what steps keep grows in every window.
        grown, first = [], 500
        for window in range(3):
            before = tracemalloc.get_traced_memory()[0]
            deliver(first, STEPS)
            grown.append(tracemalloc.get_traced_memory()[0] - before)
            first += STEPS
        # A worker lets go of its step's future a moment after it set the
        # result: what is kept is what is still there once every worker did.
        def alive():
            return sum(isinstance(o, Future) for o in gc.get_objects())

        try:
            wait_until(lambda: alive() == 0, "the workers to let go of every future", every=0.05)
        except AssertionError as e:
            print(e, file=sys.stderr)
        print(min(grown), alive())
        client.wait_for_completion()
        client.finish()
        """.replace("STEPS", "500"))
    out, err = finish_script(proc)
    assert proc.returncode == 0, err
    grown, alive = map(int, out.splitlines()[0].split())
    assert alive == 0, err
    # About 1.7 KB per step were kept; what is left is the pool's own noise,
    # which on two loaded cores reached 350 B a step.
    assert grown / 500 < 800, grown
    assert len(results_service.bodies("record")) == 2000


def test_each_line_is_printed_in_one_write(results_service, client, monkeypatch):
    # Workers print at the same time; a line written in two parts (text, then
    # its end) can have another worker's line between them.
    writes = []

    class Stdout:
        def write(self, text):
            writes.append(text)
            time.sleep(0)  # let another thread in, as a pipe or terminal may
            return len(text)

        def flush(self):
            pass

    class Broken:  # neither a group of numbers nor a record: the step is lost
        pass

    monkeypatch.setattr(sys, "stdout", Stdout())
    for step in range(100):
        client.log(step, {"bad": Broken()}, {})
    client.wait_for_completion()
    client.finish()
    monkeypatch.undo()
    assert all(w.endswith("\n") and w.count("\n") == 1 for w in writes), writes[:6]
    lost = sorted(w for w in writes if w.startswith("Failed to send"))
    assert lost == sorted(f"Failed to send step {n}: AttributeError\n" for n in range(100))


# Slow answers change which step meets each numbered fault, and let upload
# addresses run ahead of the file uploads or fall behind them.
@pytest.mark.parametrize("slowed, pause", [("file", 0), ("file", 0.25), ("upload", 0.6)],
                         ids=["quick", "slow files", "slow upload addresses"])
def test_fault_matrix_every_step_is_delivered_or_counted(results_service, client, capsys, closed_port,
                                                         slowed, pause):
    import re

    results_service.read_slowly(slowed, pause)
    # Faults by request number (counted per endpoint) while 600 steps go out
    # at once: each is survived or loses its step, whichever step it meets.
    survivable = {
        "upload": {100: 502, 110: 504, 120: Answer.retry_after(503, "1.5"), 130: 429},
        "file": {200: 503, 210: 500, 220: Answer(close=True), 230: Answer.retry_after(429, 1)},
        "record": {300: 502, 310: 504, 320: Answer.retry_after(503, "soon"), 330: Answer(hold=2.0),
                   340: Answer.retry_after(429, "-5")},
    }
    losing = {  # a POST whose connection drops may have been taken: not sent again
        "upload": {140: Answer(close=True), 400: Answer(200, body=b"<html>"),
                   410: Answer(200, json={"key": "k"})},
        "record": {420: Answer(close=True)},
    }
    for table in (survivable, losing):
        for endpoint, faults in table.items():
            results_service.faults(endpoint, faults)
    steps, first = 1000, 600
    image = write_file("vesk_files/a.png")
    for step in range(first):
        client.log(step, {"loss": {"x": float(step)}}, {"imgs": [FileRecord(image)]})
    client.wait_for_completion()

    # Then a refused file ends the job for new steps while two steps logged
    # before it are on their way: one is handed a plain-http upload address,
    # the other has its record refused. Their answers wait until the client
    # has taken the refusal, whatever the threads' order.
    plain, refused, rejecting = first, first + 1, first + 2
    rejection_taken = threading.Event()

    def upload(request):
        if request.json["step"] in (plain, refused):
            rejection_taken.wait(WAIT_LIMIT_SECONDS)
        if request.json["step"] == plain:
            return Answer(200, json={"upload_url": f"http://127.0.0.1:{closed_port}/f", "key": "k"})
        return None

    def record(request):
        if request.json["step"] == rejecting:  # sent after the client took the refusal
            rejection_taken.set()
        return 500 if request.json["step"] == refused else None

    results_service.answer_with("upload", upload)
    results_service.answer_with("file", lambda request: 403 if request.path.endswith("/no.png") else None)
    results_service.answer_with("record", record)
    for step in (plain, refused):
        client.log(step, {"loss": {"x": float(step)}}, {"imgs": [FileRecord(image)]})
    client.log(rejecting, {"loss": {"x": 0.0}}, {"imgs": [FileRecord(write_file("vesk_files/no.png"))]})
    assert rejection_taken.wait(WAIT_LIMIT_SECONDS)
    for step in range(rejecting + 1, steps):
        client.log(step, {"loss": {"x": float(step)}}, {"imgs": [FileRecord(image)]})
    client.wait_for_completion()
    client.finish()

    delivered = {r.json["step"] for r in results_service.requests_to("record")
                 if r.number not in losing["record"] and r.json["step"] != refused}
    (end,) = results_service.bodies("end")
    message = end["error_message"]
    assert end["error"] is True
    assert message.startswith("Failed to get upload key: <Response [403]>; ")
    later = int(re.search(r"; (\d+) later steps? not sent", message).group(1))
    lost = int(re.search(r"; Failed to deliver (\d+) logged steps?$", message).group(1))
    assert (lost, later) == (5, steps - rejecting - 1)
    assert {plain, rejecting} <= delivered
    assert len(delivered) + later + lost == steps
    assert f"Failed with {message}\n" in capsys.readouterr().out


def test_stand_in_gives_concurrent_uploads_their_own_keys(results_service):
    import requests

    # Both requests are counted before either answer is written.
    both_counted = threading.Barrier(2, timeout=WAIT_LIMIT_SECONDS)

    def meet(request):
        both_counted.wait()

    results_service.answer_with("upload", meet)
    with ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(
            lambda i: requests.post(results_service.url + "/events/job/upload",
                                    json={"entity_name": f"{i}.png"},
                                    timeout=2 * WAIT_LIMIT_SECONDS).json(),
            range(2)))
    assert sorted(a["key"] for a in answers) == ["key-1", "key-2"]


def test_log_returns_at_once_while_answers_are_held(results_service, client):
    results_service.script("record", *[Answer(hold=True)] * 20)
    for step in range(20):
        client.log(step, {"loss": {"x": float(step)}}, {})
    # Every log call came back although no answer has been given yet.
    assert len(results_service.wait_for("record", 20)) == 20
    assert len(client.futures) == 20 and not any(f.done() for f in client.futures)
    results_service.release()
    client.wait_for_completion()
    assert sorted(b["step"] for b in results_service.bodies("record")) == list(range(20))
    # The workers share the session's persistent connections.
    assert len({r.connection for r in results_service.requests}) <= 21


def test_load_every_file_and_record_arrives_once(results_service, client):
    steps, per_step = 300, 3
    # One in twenty upload addresses, PUTs and records is answered 503 once;
    # the retry sends it again at once.
    refused = {"upload": set(), "file": set(), "record": set()}

    def flaky(kind, number_of):
        def decide(request):
            n = number_of(request)
            if n % 20 == 0 and n not in refused[kind]:
                refused[kind].add(n)
                return 503
            return None
        return decide

    image_number = lambda name: int(name.rsplit("/", 1)[-1][1:-len(".png")])
    results_service.answer_with("upload", flaky("upload", lambda r: image_number(r.json["entity_name"])))
    results_service.answer_with("file", flaky("file", lambda r: image_number(r.path) + 7))
    results_service.answer_with("record", flaky("record", lambda r: r.json["step"] + 3))
    paths = [write_file(f"vesk_files/s{i}.png", f"image {i}".encode()) for i in range(steps * per_step)]
    for step in range(steps):
        files = [FileRecord(paths[step * per_step + j], caption=str(j)) for j in range(per_step)]
        client.log(step, {"loss": {"total": float(step)}}, {"imgs": files})
    client.wait_for_completion()
    client.finish()

    files = steps * per_step
    assert {kind: len(numbers) for kind, numbers in refused.items()} == {
        "upload": files // 20, "file": files // 20, "record": steps // 20}
    assert len(results_service.requests_to("upload")) == files + files // 20
    assert len(results_service.requests_to("file")) == files + files // 20
    stored = sorted(results_service.files.values())
    assert stored == sorted(f"image {i}".encode() for i in range(files))
    records = results_service.bodies("record")
    by_step = {}
    for r in records:
        by_step.setdefault(r["step"], []).append(r)
    assert sorted(by_step) == list(range(steps))
    # A refused record was sent again unchanged; every other one once.
    assert sorted(s for s, sent in by_step.items() if len(sent) == 2) == sorted(n - 3 for n in refused["record"])
    assert all(len(sent) <= 2 and sent[-1] == sent[0] for sent in by_step.values())
    keys = [e["value"]["key"] for sent in by_step.values() for e in sent[-1]["payload"]["data"]
            if e["type"] == "IMAGE"]
    assert len(keys) == len(set(keys)) == files and None not in keys
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]


# -- the exit hook, in a process of its own -------------------------------

# The children's exit waits at most this long (30 s by default; their job end
# keeps the same share of it), and their connects time out at an eighth of it
# (a third by default): a connect under way when the exit begins is cut no
# sooner than its step is given up, and its own time-out must end it well
# within the exit's bound even when a loaded machine wakes the threads late.
EXIT_WAIT = 8.0
CHILD_PRELUDE = textwrap.dedent(f"""
    import sys
    from veskor.utils import jobwire
    from veskor.utils.jobwire import VeskLogger
    jobwire._EXIT_WAIT_SECONDS = {EXIT_WAIT}
    jobwire._CONNECT_TIMEOUT = {EXIT_WAIT / 8}
""")


def start_script(body, **popen):
    """Starts `body` in a fresh interpreter that imports the same veskor, with
    the exit bound lowered."""
    return subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)],
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **popen)


def finish_script(proc, timeout=CHILD_TIMEOUT):
    """Output of the script; it is killed when it outlives `timeout`."""
    try:
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def read_until(proc, wanted, timeout=WAIT_LIMIT_SECONDS):
    """Reads the script's output up to the line `wanted`. Fails the test,
    with the script killed, when the line has not come within `timeout` s
    or the script ended first."""
    seen = []

    def read():
        while not seen or seen[-1] not in (wanted, ""):
            seen.append(proc.stdout.readline())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    late = reader.is_alive()
    if late or seen[-1] != wanted:
        proc.kill()
        reader.join(WAIT_LIMIT_SECONDS)
        _, err = finish_script(proc)
        pytest.fail(f"waited for {wanted!r}: " + (
            f"it had not come within {timeout} s" if late else
            f"the script ended first, with status {proc.returncode}") + f"; it printed {seen!r}\n{err[-2000:]}")


EARLY = "The run ended before it finished"
FINISHED = """
    client = VeskLogger("k", {"a": 1})
    client.log(1, {"loss": {"x": 1.0}}, {})
    client.wait_for_completion()
    client.finish()
    """
STOPPED = """
    client = VeskLogger("k", {"a": 1})
    client.log(1, {"loss": {"x": 1.0}}, {})
    raise SystemExit(3)
    """


def start_fails(key="k"):
    return f"""
    try:
        VeskLogger({key!r}, {{"a": 1}})
    except Exception as e:
        print(type(e).__name__)
    """


def start_failed(error):
    # The service gave no job to end: the exit sends nothing and says nothing.
    return dict(ends=[], stdout=f"{error}\n")


EXIT_CASES = {
    "finished": dict(
        body=FINISHED, records=1, stdout="Waiting for logging to complete...\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": False, "error_message": None}]),
    "stopped early": dict(
        body=STOPPED, records=1, returncode=3, stdout=f"Failed with {EARLY}\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": True, "error_message": EARLY}]),
    # One line says what failed, not a traceback.
    "end rejected at exit": dict(
        body=STOPPED, scripts={"end": [500]}, records=1, returncode=3,
        stdout=f"Failed with {EARLY}\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": True, "error_message": EARLY}],
        stderr="Failed to end job: <Response [500]>\n"),
    # Its bound holds for a job end whose answer trickles in.
    "end trickled at exit": dict(
        body=STOPPED, scripts={"end": [TRICKLING]}, records=1, returncode=3,
        stdout=f"Failed with {EARLY}\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": True, "error_message": EARLY}],
        stderr="Failed to end job: ReadTimeout\n"),
    "end not answered at exit": dict(
        body=STOPPED, scripts={"end": [Answer(close=True)]}, records=1, returncode=3,
        stdout=f"Failed with {EARLY}\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": True, "error_message": EARLY}],
        stderr="Failed to end job: ConnectionError\n"),
    # A job that never started: the caller saw why; no job end, no traceback at exit.
    "start not answered": dict(
        body=start_fails(), scripts={"start": [Answer(close=True)]}, **start_failed("ConnectionError")),
    "start and end not answered": dict(
        body=start_fails(), scripts={"start": [Answer(close=True)], "end": [Answer(close=True)]},
        **start_failed("ConnectionError")),
    "start answer without job_id": dict(
        body=start_fails(), scripts={"start": [Answer(200, json={"id": 1})]}, **start_failed("ValueError")),
    "start answer not json": dict(
        body=start_fails(), scripts={"start": [Answer(200, body=b"<html>")]},
        **start_failed("JSONDecodeError")),
    "access key with a newline": dict(
        body=start_fails("k\n"), ends=[], stdout="ValueError\n"),
}


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_exit_hook_ends_the_job_once_and_truthfully(results_service, case):
    case = EXIT_CASES[case]
    for endpoint, answers in case.get("scripts", {}).items():
        results_service.script(endpoint, *answers)
    proc = start_script(case["body"])
    out, err = finish_script(proc)
    assert proc.returncode == case.get("returncode", 0), err
    # Within the exit's bound from the job start on (the child's start-up,
    # slow on a busy machine, is not the exit's), with room for a busy machine.
    if results_service.requests:
        assert time.monotonic() - results_service.requests[0].at < 3 * EXIT_WAIT
    assert results_service.bodies("end") == case["ends"]
    assert len(results_service.requests_to("record")) == case.get("records", 0)
    if case["ends"]:
        # Any step went out before the job ended.
        assert [r.endpoint for r in results_service.requests][-1] == "end"
    else:
        assert {r.endpoint for r in results_service.requests} <= {"start"}
    assert out == case["stdout"]
    assert err == case.get("stderr", "")


def test_exit_waits_at_most_its_bound_and_says_what_was_lost(results_service):
    assert jobwire._EXIT_WAIT_SECONDS == 30
    # One record is held past the bound; the other is asked to come back in 70 s
    # (the longest wait a Retry-After gets is 60 s).
    results_service.script("record", Answer(hold=90), Answer.retry_after(503, 70))
    # The held answer comes while the process tears down: a thread given up
    # must not wake then.
    results_service.answer_with("end", lambda request: results_service.release())
    proc = start_script("""
        client = VeskLogger("k", {"a": 1})
        client.log(1, {"loss": {"x": 1.0}}, {})
        client.log(2, {"loss": {"x": 2.0}}, {})
        """)
    try:
        assert len(results_service.wait_for("record", 2)) == 2
    except BaseException:
        finish_script(proc, timeout=0)
        raise
    began = time.monotonic()
    out, err = finish_script(proc)
    took = time.monotonic() - began
    assert (proc.returncode, err) == (0, "")
    # Far below the waits the bound cuts short, and below the default bound.
    assert took < 25
    message = f"{EARLY}; Failed to deliver 2 logged steps"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]
    assert out.startswith(f"Failed with {EARLY}\nFinishing...\n")
    assert out.endswith(f"\nFailed with {message}\n")


def test_exit_waits_for_a_worker_still_busy_when_its_bound_ends(results_service, tmp_path):
    # The step's worker is inside the caller's own code (a slow attribute) when
    # the exit bound ends: nothing can cut that short. Woken while the
    # interpreter tears down, it would be stopped with this module's frames on
    # its stack (a crash, or a step that never comes back); the exit waits for it.
    proc = start_script("""
        import pathlib, threading, time
        from tests.support.waits import WAIT_LIMIT_SECONDS
        jobwire._EXIT_WAIT_SECONDS = 2.0
        client = VeskLogger("k", {"a": 1})
        busy = threading.Event()

        class Slow:
            @property
            def content_type(self):
                busy.set()
                time.sleep(3 * jobwire._EXIT_WAIT_SECONDS)
                pathlib.Path("back").write_text("back")
                return "WANDB_TABLE"

        client.log(1, {"table": Slow()}, {})
        if not busy.wait(WAIT_LIMIT_SECONDS):
            sys.exit("the step's worker did not begin")
        """, cwd=tmp_path)
    out, err = finish_script(proc)
    assert (proc.returncode, err) == (0, "")
    assert (tmp_path / "back").read_text() == "back"
    message = f"{EARLY}; Failed to deliver 1 logged step"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]


VALUES_THAT_HOLD_THEMSELVES = """
    import collections.abc

    class Record:
        def __init__(self, content_type, data):
            self.content_type, self.data, self.priority = content_type, data, 3

    class Itself(collections.abc.Mapping):  # not a dict
        def __getitem__(self, key):
            return self

        def __iter__(self):
            return iter(["self"])

        def __len__(self):
            return 1

    def holding_itself():
        group = {"x": 1.0}
        group["self"] = group
        return group

    def deep(depth=200_000):
        value = 1.0
        for _ in range(depth):
            value = [value]
        return value

    def attempt(name, call):
        try:
            call()
            print("=", name, "passed")
        except Exception as e:
            print("=", name, type(e).__name__, e if isinstance(e, ValueError) else "")

    attempt("config holding itself", lambda: VeskLogger("k", holding_itself()))
    attempt("config nested deep", lambda: VeskLogger("k", {"a": deep()}))
    client = VeskLogger("k", {"a": 1})
    attempt("group holding itself", lambda: client.log(1, {"loss": holding_itself()}, {}))
    attempt("group nested deep", lambda: client.log(2, {"loss": {"x": deep()}}, {}))
    attempt("mapping holding itself", lambda: client.log(3, {"loss": Itself()}, {}))
    attempt("record holding itself", lambda: client.log(4, {"chart": Record("VEGA", holding_itself())}, {}))
    attempt("record nested deep", lambda: client.log(5, {"note": Record("STRING", deep())}, {}))
    attempt("step task", lambda: client.log_thread(6, {"loss": holding_itself()}, {}))
    attempt("step record", lambda: client.upload_log(7, {"data": deep()}))
    print("= queued", len(client.futures))
    client.log(8, {"loss": {"x": 1.0}}, {})
    client.wait_for_completion()
    client.finish()
    """


def test_values_that_hold_themselves_or_nest_too_deep_are_refused_by_the_caller(results_service):
    # Each of these used to crash the process, on the worker or in the caller.
    proc = start_script(VALUES_THAT_HOLD_THEMSELVES)
    out, err = finish_script(proc)
    assert proc.returncode == 0, err[-3000:]
    circular, deep = "ValueError Circular reference detected", "RecursionError "
    assert [line[2:] for line in out.splitlines() if line.startswith("= ")] == [
        f"config holding itself {circular}", f"config nested deep {deep}",
        f"group holding itself {circular}", f"group nested deep {deep}",
        f"mapping holding itself {circular}",
        f"record holding itself {circular}", f"record nested deep {deep}",
        f"step task {circular}", f"step record {deep}",
        "queued 0",
    ]
    # Nothing of them was sent; the client goes on.
    assert [r.endpoint for r in results_service.requests] == ["start", "record", "end"]
    assert results_service.bodies("record")[0]["step"] == 8


PATHS_THAT_ARE_NO_FILES = """
    import os, resource
    from urllib3.util.retry import Retry

    # Should an upload begin, it fails at once: its address refuses connections,
    # the back-off is skipped, and a read that never ends runs out of memory here.
    Retry.get_backoff_time = lambda self: 0
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    soft = size + (1 << 30) if hard == resource.RLIM_INFINITY else min(size + (1 << 30), hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    class Record:
        content_type, caption, priority = "IMAGE", "", 1

        def __init__(self, path):
            self.path = path

    os.mkdir("folder")
    os.mkfifo("pipe")  # last: opening it waits for a writer that never comes
    with open("image.png", "wb") as image:
        image.write(b"png bytes")
    client = VeskLogger("k", {"a": 1})
    for path in ["/dev/zero", "folder", b"folder", "pipe"]:
        for how, call in [("direct", lambda: client.upload_file(1, path, content_type="IMAGE")),
                          ("logged", lambda: client.log(2, {}, {"imgs": [Record("image.png"), Record(path)]}))]:
            try:
                call()
                print("=", how, "passed")
            except Exception as e:
                print("=", how, type(e).__name__, e)
    client.log(3, {"loss": {"x": 1.0}}, {})
    client.wait_for_completion()
    client.finish()
    """


def test_paths_that_are_no_regular_files_are_refused_by_the_caller(results_service, tmp_path, closed_port):
    results_service.upload_base = f"https://127.0.0.1:{closed_port}/files"
    proc = start_script(PATHS_THAT_ARE_NO_FILES, cwd=tmp_path)
    out, err = finish_script(proc)
    assert proc.returncode == 0, err[-3000:]
    kinds = [("'/dev/zero'", "a character device"), ("'folder'", "a directory"),
             ("'folder'", "a directory"), ("'pipe'", "a named pipe")]
    assert [line[2:] for line in out.splitlines() if line.startswith("= ")] == [
        f"{how} ValueError {path} is not a regular file ({kind}): only a file's bytes can be uploaded"
        for path, kind in kinds for how in ("direct", "logged")]
    # Nothing was asked or sent for them; the client goes on.
    assert [r.endpoint for r in results_service.requests] == ["start", "record", "end"]


HUNG_RUN = """
    import pathlib, select, signal, time
    from tests.support.waits import WAIT_LIMIT_SECONDS
    client = VeskLogger("k", {"a": 1})
    image = pathlib.Path("vesk_files/img.png")
    image.parent.mkdir(exist_ok=True)
    image.write_bytes(b"png bytes")

    class File:
        content_type, path, caption, priority = "IMAGE", str(image), "c", 1

    def step(n):
        client.log(n, {"loss": {"x": float(n)}}, {"imgs": [File()]} if WITH_IMAGES else {})

    for n in range(50):
        step(n)
    client.wait_for_completion()
    print("delivered", flush=True)
    # The service hangs from now on.
    if not select.select([sys.stdin], [], [], WAIT_LIMIT_SECONDS)[0] or not sys.stdin.readline():
        sys.exit("no word to go on came")
    for n in range(50, 300):
        step(n)
        time.sleep(0.01)
    if INTERRUPT:
        signal.signal(signal.SIGALRM, lambda *a: signal.default_int_handler(signal.SIGINT, None))
        signal.alarm(2)
        try:
            client.wait_for_completion()
            client.finish()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """


def test_exit_with_a_hung_service_is_clean_and_bounded(results_service, tmp_path):
    # Ten runs at once: plain steps, steps with images, and a Ctrl-C while
    # the run waits for its steps; none may crash at exit.
    kinds = [(False, False)] * 4 + [(True, False)] * 3 + [(False, True)] * 3
    procs = []
    for i, (images, interrupt) in enumerate(kinds):
        folder = tmp_path / str(i)
        folder.mkdir()
        procs.append(start_script(f"WITH_IMAGES, INTERRUPT = {images}, {interrupt}\n"
                                  + textwrap.dedent(HUNG_RUN),
                                  cwd=folder, stdin=subprocess.PIPE))
    try:
        for proc in procs:
            read_until(proc, "delivered\n")
        results_service.hang()
        for proc in procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()
        began = time.monotonic()
        outcomes = [finish_script(proc) for proc in procs]
        took = time.monotonic() - began
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
    assert [proc.returncode for proc in procs] == [0] * len(procs), [err[-300:] for _, err in outcomes]
    for (out, err), (images, interrupt) in zip(outcomes, kinds):
        # The job end cannot reach a hung service either: one line says so.
        assert err == "Failed to end job: ConnectTimeout\n", (images, interrupt, err[-2000:])
        assert ("interrupted\n" in out) is interrupt
    # 2.5 s of logging, then at most the exit bound (or 15 s for the job end
    # after an interrupted finish), with room for a busy machine; a wait the
    # bound failed to cut would take 60 s or more.
    assert took < 45
