"""The results-service client against the HTTPS stand-in on loopback."""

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
from urllib3.util.retry import Retry

import veskor
from veskor.utils import jobwire
from veskor.utils.jobwire import VeskLogger
from tests.support.frameworks import BACKENDS
from tests.support.processes import child_env
from tests.support.results_service import Answer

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


def test_job_start_headers_and_session_settings(results_service, client):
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
    for manager in (adapter.poolmanager, adapter.proxy_manager_for("http://127.0.0.1:9")):
        pool = manager.connection_from_url(results_service.url)
        assert pool.ConnectionCls.__module__ == "veskor.utils.jobwire"


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:9/api",
    "https://127.0.0.1:9/v1",
    "https://127.0.0.1:9/api/v1",
    "https://127.0.0.1:9/api?x=/api",
    "https://127.0.0.1:9/api//",
])
def test_base_url_must_be_https_ending_in_api(monkeypatch, url):
    monkeypatch.setenv("VESKOR_RESULTS_URL", url)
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
        ("vesk_files/", "", "IMAGE/"),
    ],
)
def test_entity_name_and_content_type(results_service, client, path, entity_name, content_type):
    if path.endswith("/"):
        os.makedirs(path, exist_ok=True)
        with pytest.raises(IsADirectoryError):  # asked for an address, then cannot read it
            client.upload_file(4, path, content_type="IMAGE")
    else:
        write_file(path)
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
    (502, 1, True),
    # The service did not take these: the record is sent again.
    (503, 2, False),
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
        message = f"Failed to upload log: <Response [{answer}]>"
        assert ends == [{"job_id": "job-1", "error": True, "error_message": message}]
        assert out.count(f"Failed with {message}\n") == 1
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


def test_rejection_on_worker_ends_job_once_and_stops_logging(results_service, client, capsys):
    results_service.script("upload", 403)
    image = FileRecord(write_file("vesk_files/a.png"), caption="a")
    client.log(1, {}, {"imgs": [image]})
    client.wait_for_completion()
    # The file's entry still goes out, without a key.
    (record,) = results_service.bodies("record")
    assert record["payload"]["data"][0]["value"] == {"key": None, "caption": "a"}
    assert results_service.requests_to("file") == []
    (end,) = results_service.bodies("end")
    assert end == {"job_id": "job-1", "error": True,
                   "error_message": "Failed to get upload URL: <Response [403]>"}

    seen = len(results_service.requests)
    assert client.log(2, {"loss": {"x": 1.0}}, {}) is None
    client.wait_for_completion()
    client.finish()
    assert len(results_service.requests) == seen
    out = capsys.readouterr().out
    assert out.count("Finishing...") == 1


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
    # What is printed is what is sent, before the closing line.
    assert out.endswith(f"\nFailed with {message}\nFinishing...\n")
    (end,) = results_service.bodies("end")
    assert end == {"job_id": "job-1", "error": True, "error_message": message}


@pytest.mark.parametrize(
    "endpoint, answer, error_type",
    [
        ("upload", Answer(200, body=b"not json"), "JSONDecodeError"),
        ("upload", Answer(200, json={"key": "k"}), "ValueError"),
        ("upload", Answer(200, json={"upload_url": "https://127.0.0.1:1/x"}), "ValueError"),
        ("record", Answer(close=True), "ConnectionError"),
    ],
)
def test_failed_task_is_reported_once_and_ends_job_with_error(
        results_service, client, capsys, endpoint, answer, error_type):
    client.log(8, {"loss": {"x": 2.0}}, {})
    client.wait_for_completion()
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
    assert end["error_message"] == "Failed to upload log: <Response [307]>"
    assert KEY not in capsys.readouterr().out


def test_plain_http_upload_address_is_refused(results_service, client, capsys):
    results_service.script("upload", Answer(200, json={"upload_url": "http://127.0.0.1:9/f", "key": "k"}))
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

    return ({"tf": tf.constant(0.75), "tf_int": tf.constant(4), "tf_nan": tf.constant(float("nan"))},
            {"tf": 0.75, "tf_int": 4, "tf_nan": None})


@pytest.mark.parametrize("backend", BACKENDS)
def test_numbers_of_every_numeric_type_are_sent(results_service, make_client, backend):
    import numpy as np

    tensors, sent = framework_numbers(backend)
    group = {
        "np_f32": np.float32(1.5), "np_f16": np.float16(0.5), "np_i64": np.int64(3),
        "np_bool": np.bool_(True), "np_0d": np.array(2.5), "np_nan": np.float32("nan"),
        "np_inf": np.float64("-inf"), **tensors,
    }
    expected = {
        "np_f32": 1.5, "np_f16": 0.5, "np_i64": 3, "np_bool": True, "np_0d": 2.5, "np_nan": None,
        "np_inf": None, **sent,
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


def test_stand_in_gives_concurrent_uploads_their_own_keys(results_service):
    import requests

    # Both requests are counted before either answer is written.
    both_counted = threading.Barrier(2, timeout=10)

    def meet(request):
        both_counted.wait()

    results_service.answer_with("upload", meet)
    with ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(
            lambda i: requests.post(results_service.url + "/events/job/upload",
                                    json={"entity_name": f"{i}.png"}, timeout=20).json(),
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

def start_script(body):
    """Starts `body` in a fresh interpreter that imports the same veskor."""
    script = textwrap.dedent("""
        import sys
        from veskor.utils.jobwire import VeskLogger
    """) + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", script], env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish_script(proc, timeout=60):
    """Output of the script; it is killed when it outlives `timeout`."""
    try:
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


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
    message = f"Failed to start job: {error}"
    return dict(ends=[{"job_id": None, "error": True, "error_message": message}],
                stdout=f"{error}\nFailed with {message}\nFinishing...\n")


EXIT_CASES = {
    "finished": dict(
        body=FINISHED, records=1, stdout="Waiting for logging to complete...\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": False, "error_message": None}]),
    "stopped early": dict(
        body=STOPPED, records=1, returncode=3, stdout=f"Failed with {EARLY}\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": True, "error_message": EARLY}]),
    # The hook is a named function, so the report says whose exit failed.
    "end rejected at exit": dict(
        body=STOPPED, scripts={"end": [500]}, records=1, returncode=3,
        stdout=f"Failed with {EARLY}\nFinishing...\n",
        ends=[{"job_id": "job-1", "error": True, "error_message": EARLY}],
        stderr=["Exception ignored in atexit callback: <function VeskLogger.finish_at_exit at 0x",
                "RuntimeError: Failed to end job: <Response [500]>"]),
    # A job that never started says why, and leaves no traceback at exit.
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
    assert results_service.bodies("end") == case["ends"]
    assert len(results_service.requests_to("record")) == case.get("records", 0)
    if case["ends"]:
        # Any step went out before the job ended.
        assert [r.endpoint for r in results_service.requests][-1] == "end"
    else:
        assert results_service.requests == []
    assert out == case["stdout"]
    expected_err = case.get("stderr")
    if expected_err is None:
        assert err == ""
    else:
        assert all(part in err for part in expected_err), err
        assert "PyCapsule" not in err


def test_exit_waits_at_most_its_bound_and_says_what_was_lost(results_service):
    # One record is held past the bound; the other is asked to come back in 70 s.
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
        assert len(results_service.wait_for("record", 2, timeout=60)) == 2
    except BaseException:
        finish_script(proc, timeout=0)
        raise
    began = time.monotonic()
    out, err = finish_script(proc)
    took = time.monotonic() - began
    assert took < 35
    message = f"{EARLY}; Failed to deliver 2 logged steps"
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": message}]
    assert out.endswith(f"Failed with {message}\nFinishing...\n")
    assert (proc.returncode, err) == (0, "")
