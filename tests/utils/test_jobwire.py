"""The results-service client against the HTTPS stand-in on loopback."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest
from urllib3.util.retry import Retry

import veskor
from veskor.utils import jobwire
from veskor.utils.jobwire import VeskLogger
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


def test_base_url_must_be_https(monkeypatch):
    monkeypatch.setenv("VESKOR_RESULTS_URL", "http://127.0.0.1:9/api")
    with pytest.raises(ValueError, match="VESKOR_RESULTS_URL"):
        VeskLogger(KEY, {})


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


@pytest.mark.parametrize("status, rejected", [(399, False), (400, True), (503, True)])
def test_step_record_status(results_service, client, capsys, status, rejected):
    results_service.script("record", status)
    client.log(5, {"loss": {"total": 1.0}}, {})
    client.wait_for_completion()
    client.finish()
    client.finish()  # a second call sends nothing

    # A POST answered with a listed status is not retried.
    assert len(results_service.requests_to("record")) == 1
    ends = results_service.bodies("end")
    out = capsys.readouterr().out
    if rejected:
        message = f"Failed to upload log: <Response [{status}]>"
        assert ends == [{"job_id": "job-1", "error": True, "error_message": message}]
        assert out.count(f"Failed with {message}\n") == 1
    else:
        assert ends == [{"job_id": "job-1", "error": False, "error_message": None}]
        assert "Failed" not in out
    assert out.count("Finishing...") == 1
    assert KEY not in out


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


def test_put_exhausting_retries_loses_the_step(results_service, client, capsys, monkeypatch):
    # Exhaust the policy without waiting through its back-off.
    monkeypatch.setattr(Retry, "get_backoff_time", lambda self: 0)
    results_service.script("file", *[503] * 6)
    client.log(4, {}, {"imgs": [FileRecord(write_file("vesk_files/p.png"))]})
    client.wait_for_completion()
    client.finish()
    assert len(results_service.requests_to("file")) == 6
    assert results_service.requests_to("record") == []
    out = capsys.readouterr().out
    assert "Failed to send step 4: RetryError\n" in out
    (end,) = results_service.bodies("end")
    assert end == {"job_id": "job-1", "error": True, "error_message": "Failed to deliver 1 logged step"}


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
    steps, per_step = 500, 3
    # One in twenty PUTs answers 503 once; the retry sends it again at once.
    refused = set()

    def flaky(request):
        n = int(request.path.split("/")[2])
        if n % 20 == 0 and n not in refused:
            refused.add(n)
            return 503
        return None

    results_service.answer_with("file", flaky)
    paths = [write_file(f"vesk_files/s{i}.png", f"image {i}".encode()) for i in range(steps * per_step)]
    for step in range(steps):
        files = [FileRecord(paths[step * per_step + j], caption=str(j)) for j in range(per_step)]
        client.log(step, {"loss": {"total": float(step)}}, {"imgs": files})
    client.wait_for_completion()
    client.finish()

    assert len(refused) == steps * per_step // 20
    puts = results_service.requests_to("file")
    assert len(puts) == steps * per_step + len(refused)
    stored = sorted(results_service.files.values())
    assert stored == sorted(f"image {i}".encode() for i in range(steps * per_step))
    records = results_service.bodies("record")
    assert sorted(r["step"] for r in records) == list(range(steps))
    keys = [e["value"]["key"] for r in records for e in r["payload"]["data"] if e["type"] == "IMAGE"]
    assert len(keys) == len(set(keys)) == steps * per_step and None not in keys
    assert results_service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]


# -- the exit hook, in a process of its own -------------------------------

def run_script(body):
    """Runs `body` in a fresh interpreter that imports the same veskor."""
    package_root = pathlib.Path(veskor.__file__).resolve().parent.parent
    env = dict(os.environ)
    env["PYTHONPATH"] = str(package_root)
    script = textwrap.dedent("""
        import sys
        from veskor.utils.jobwire import VeskLogger
    """) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=60)


EXIT_CASES = {
    "finished": (
        """
        client = VeskLogger("k", {"a": 1})
        client.log(1, {"loss": {"x": 1.0}}, {})
        client.wait_for_completion()
        client.finish()
        """,
        {"job_id": "job-1", "error": False, "error_message": None}, 1),
    "stopped early": (
        """
        client = VeskLogger("k", {"a": 1})
        client.log(1, {"loss": {"x": 1.0}}, {})
        raise SystemExit(3)
        """,
        {"job_id": "job-1", "error": True, "error_message": "The run ended before it finished"}, 1),
}
START_FAILS = """
    try:
        VeskLogger("k", {"a": 1})
    except Exception as e:
        print(type(e).__name__)
    """
for name, answer, error in [
    ("start not answered", Answer(close=True), "ConnectionError"),
    ("start answer without job_id", Answer(200, json={"id": 1}), "ValueError"),
    ("start answer not json", Answer(200, body=b"<html>"), "JSONDecodeError"),
]:
    EXIT_CASES[name] = (START_FAILS, {"job_id": None, "error": True,
                                      "error_message": "The run ended before it finished"}, 0,
                        answer, error)


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_exit_hook_ends_the_job_once_and_truthfully(results_service, case):
    body, end, records, *start_failure = EXIT_CASES[case]
    if start_failure:
        results_service.script("start", start_failure[0])
    proc = run_script(body)
    assert proc.returncode == (3 if case == "stopped early" else 0), proc.stderr
    assert results_service.bodies("end") == [end]
    assert len(results_service.requests_to("record")) == records
    # Any step went out before the job ended.
    assert [r.endpoint for r in results_service.requests][-1] == "end"
    assert proc.stdout.count("Finishing...") == 1
    if start_failure:
        assert proc.stdout.startswith(start_failure[1] + "\n")
