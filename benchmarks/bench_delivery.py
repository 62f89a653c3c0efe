"""Delivery of the results-service client against plain `requests` calls.

Both parts send to the HTTPS stand-in of the tests, which runs in a process of
its own on loopback.

Throughput: the same steps (records, and for some steps an image: upload
address, then the file), once through `VeskLogger` (log every step, then
`wait_for_completion` and `finish`), once through a plain loop of 100 threads
sharing one `requests` session. Prints the best of the interleaved repeats and
their ratio.

One step at a time: a step of ten small images (100 KiB), handed over and
waited for before the next one (`log`, then `wait_for_completion`), beside a
plain loop that sends the same requests one after the other on one session.
Many threads hide what each request waits; this shows it. Prints the median
and the best step of each, over the interleaved repeats.

    PYTHONPATH=src python benchmarks/bench_delivery.py [--steps 2000] [--images 800] [--repeats 3]
        [--small-steps 20] [--small-images 10] [--small-size 102400]
"""

import argparse
import contextlib
import io
import os
import pathlib
import ssl
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

REPO = pathlib.Path(__file__).resolve().parents[1]

SERVER = textwrap.dedent("""
    import ssl, sys, trustme
    sys.path.insert(0, sys.argv[1])
    from tests.support.results_service import ResultsService
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1")
    ca.cert_pem.write_to_path(sys.argv[2])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    cert.configure_cert(context)
    service = ResultsService(context)
    # Keep nothing: the stand-in otherwise records every request.
    for endpoint in ("upload", "file", "record"):
        service.answer_with(endpoint, lambda request: service.requests.clear() or service.files.clear())
    print(service.url, flush=True)
    sys.stdin.read()
""")


class File:
    content_type, caption, priority = "IMAGE", "image", 1

    def __init__(self, path):
        self.path = path


def steps_of(count, images, image_path):
    every = count / images if images else None
    for step in range(count):
        with_image = every is not None and int(step % every) == 0
        yield step, {"loss": {"total": float(step), "lr": 0.05}}, (
            {"imgs": [File(image_path)]} if with_image else {})


def through_client(url, steps):
    from veskor.utils.jobwire import VeskLogger

    began = time.perf_counter()
    client = VeskLogger("bench-key", {"bench": True})
    for step, data, files in steps:
        client.log(step, data, files)
    client.wait_for_completion()
    client.finish()
    return time.perf_counter() - began


def through_plain_loop(url, steps):
    import requests
    from requests.adapters import HTTPAdapter

    began = time.perf_counter()
    session = requests.Session()
    session.headers["x-api-key"] = "bench-key"
    session.mount("https://", HTTPAdapter(pool_maxsize=100))
    job = session.post(url + "/events/job/start", json={"config": {"bench": True}}).json()["job_id"]

    def send(step, data, files):
        entries = [{"name": n, "type": "NUMBER", "value": v, "priority": 3} for n, v in data.items()]
        for name, records in files.items():
            for record in records:
                name_only = record.path.rsplit("/", 1)[-1]
                answer = session.post(url + "/events/job/upload", json={
                    "job_id": job, "step": step, "entity_name": name_only,
                    "content_type": "IMAGE/png"}).json()
                with open(record.path, "rb") as f:
                    session.put(answer["upload_url"], data=f)
                entries.append({"name": name, "type": "IMAGE",
                                "value": {"key": answer["key"], "caption": record.caption},
                                "priority": record.priority})
        session.post(url + "/events/job/record", json={"step": step, "job_id": job,
                                                       "payload": {"data": entries}})

    with ThreadPoolExecutor(100) as pool:
        for future in [pool.submit(send, *s) for s in steps]:
            future.result()
    session.post(url + "/events/job/end", json={"job_id": job, "error": False, "error_message": None})
    session.close()
    return time.perf_counter() - began


def small_steps_through_client(url, steps, images):
    from veskor.utils.jobwire import VeskLogger

    client = VeskLogger("bench-key", {"bench": True})
    took = []
    # Every wait prints a line; twenty of them per repeat say nothing here.
    with contextlib.redirect_stdout(io.StringIO()):
        for step in range(steps):
            began = time.perf_counter()
            client.log(step, {"loss": {"total": float(step)}}, {"imgs": [File(p) for p in images]})
            client.wait_for_completion()
            took.append(time.perf_counter() - began)
        client.finish()
    return took


def small_steps_through_plain_loop(url, steps, images):
    import requests

    session = requests.Session()
    session.headers["x-api-key"] = "bench-key"
    job = session.post(url + "/events/job/start", json={"config": {"bench": True}}).json()["job_id"]
    took = []
    for step in range(steps):
        began = time.perf_counter()
        entries = [{"name": "loss", "type": "NUMBER", "value": {"total": float(step)}, "priority": 3}]
        for path in images:
            answer = session.post(url + "/events/job/upload", json={
                "job_id": job, "step": step, "entity_name": path.rsplit("/", 1)[-1],
                "content_type": "IMAGE/png"}).json()
            with open(path, "rb") as f:
                session.put(answer["upload_url"], data=f)
            entries.append({"name": "imgs", "type": "IMAGE",
                            "value": {"key": answer["key"], "caption": "image"}, "priority": 1})
        session.post(url + "/events/job/record", json={"step": step, "job_id": job,
                                                       "payload": {"data": entries}})
        took.append(time.perf_counter() - began)
    session.post(url + "/events/job/end", json={"job_id": job, "error": False, "error_message": None})
    session.close()
    return took


def throughput(args, url, image):
    times = {"client": [], "plain loop": []}
    for _ in range(args.repeats):
        for name, run in (("client", through_client), ("plain loop", through_plain_loop)):
            times[name].append(run(url, list(steps_of(args.steps, args.images, str(image)))))
    best = {name: min(t) for name, t in times.items()}
    print(f"{args.steps} steps, {args.images} with an image, best of {args.repeats}:")
    for name, t in best.items():
        print(f"  {name:10s} {t:6.2f} s")
    print(f"  ratio client / plain loop: {best['client'] / best['plain loop']:.3f}")


def one_step_at_a_time(args, url, work):
    images = []
    for i in range(args.small_images):
        path = work / f"small-{i}.png"
        path.write_bytes(os.urandom(args.small_size))
        images.append(str(path))
    times = {"client": [], "plain loop": []}
    for _ in range(args.repeats):
        for name, run in (("client", small_steps_through_client),
                          ("plain loop", small_steps_through_plain_loop)):
            times[name].extend(run(url, args.small_steps, images))
    print(f"one step of {args.small_images} images of {args.small_size // 1024} KiB at a time, "
          f"{args.small_steps} steps x {args.repeats} repeats (ms per step):")
    median = {}
    for name, t in times.items():
        median[name] = statistics.median(t)
        print(f"  {name:10s} median {1000 * median[name]:6.1f}  best {1000 * min(t):6.1f}"
              f"  worst {1000 * max(t):6.1f}")
    print(f"  ratio of medians client / plain loop: {median['client'] / median['plain loop']:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--images", type=int, default=800)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--small-steps", type=int, default=20)
    parser.add_argument("--small-images", type=int, default=10)
    parser.add_argument("--small-size", type=int, default=100 * 1024)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp())
    ca_path = work / "ca.pem"
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(REPO), str(ca_path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        os.environ["REQUESTS_CA_BUNDLE"] = str(ca_path)
        os.environ["VESKOR_RESULTS_URL"] = url
        image = work / "image.png"
        image.write_bytes(os.urandom(20_000))
        one_step_at_a_time(args, url, work)
        throughput(args, url, image)
    finally:
        server.stdin.close()
        server.wait(10)


if __name__ == "__main__":
    main()
