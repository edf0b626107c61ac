#!/usr/bin/env python3
"""The real host's metrics, read with a real Prometheus parser, and its access log.

    Host.Metrics.Test.py <appserver-host>

The host serves the example packages on port 80, in the test's own network
namespace, with its standard output in a file. The test scrapes
/appserver/metrics, makes calls, scrapes again and checks what moved; the
text is parsed by the parser of the Prometheus client library (Debian's
python3-prometheus-client). Then it reads the access log lines of those calls.
Last, a host whose standard output is a pipe that nobody reads still answers
at once, counts the lines it drops, and says so once the pipe is read.
"""

import contextlib
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from prometheus_client.parser import text_string_to_metric_families

SERVER = "http://127.0.0.1"
SESSION_HEADER = "X-AppServer-Session"
SERVED_NAMES = {"TEcho": {"Echo", "Add", "Divide", "Halve", "Repeat", "Sleep", "Fail"}, "TOrders": {"Add", "List", "Count"}}
LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\S+) (\d{3}) (\d+) (\d+\.\d{6}) (\S+) (HTTP/1\.[01])$")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def request(path, headers=None):
    """(status, headers, body) of GET path; errors are answers too."""
    try:
        with urllib.request.urlopen(urllib.request.Request(SERVER + path, headers=headers or {}), timeout=5) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def scrape():
    """{(name, labels as a sorted tuple): value} of every sample, and the text."""
    status, headers, body = request("/appserver/metrics")
    check(status == 200, f"/appserver/metrics answered {status}")
    check(headers.get("Content-Type") == "text/plain; version=0.0.4; charset=utf-8",
          f"the metrics came as {headers.get('Content-Type')}")
    text = body.decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples, text


def calls(samples, class_name, method, status):
    key = ("appserver_requests_total", (("class", class_name), ("method", method), ("status", str(status))))
    return samples.get(key, 0)


def wait_until_serving(host, host_log):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and host.poll() is None:
        try:
            if request("/appserver/health")[0] == 200:
                return
        except OSError:
            time.sleep(0.05)
    raise Failure("The host never answered on port 80:\n" + host_log.read_text(errors="replace"))


def raw_request(data):
    """Sends bytes that no HTTP client would, and reads the answer's status line."""
    with socket.create_connection(("127.0.0.1", 80), timeout=5) as connection:
        connection.sendall(data)
        return connection.recv(4096).split(b"\r\n", 1)[0]


def log_lines(host_log, wanted):
    """The access log lines once each of wanted is in one of them (the host's start line is no access log
    line); each thread's lines reach the log in batches of their own, so they come in no set order."""
    deadline = time.monotonic() + 10
    while True:
        lines = [line for line in host_log.read_bytes().split(b"\n") if LINE.match(line.decode("ascii", "replace"))]
        if all(any(part in line for line in lines) for part in wanted) or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


def check_metrics():
    before, _ = scrape()
    status, headers, _ = request("/appserver/rest/TEcho/Echo/hello")
    check(status == 200, f"the Echo call answered {status}")
    session = headers.get(SESSION_HEADER)
    check(session and len(session) == 32, f"the Echo call's session: {session!r}")
    check(request("/appserver/rest/TEcho/Add/2/3", {SESSION_HEADER: session})[0] == 200, "the Add call failed")
    # Names no package serves, one of them quoted in ways a label would have to escape.
    check(request("/appserver/rest/Evil%22Class%7B/Method")[0] == 404, "the unknown class was found")
    check(request("/appserver/rest/TEcho/NoSuchMethod")[0] == 404, "the unknown method was found")
    check(request("/not/served?token=secret")[0] == 404, "an unknown path was found")
    after, text = scrape()

    moved = {
        ("TEcho", "Echo", 200): 1,
        ("TEcho", "Add", 200): 1,
        ("unknown", "unknown", 404): 2,
    }
    for (class_name, method, status), delta in moved.items():
        got = calls(after, class_name, method, status) - calls(before, class_name, method, status)
        check(got == delta, f"{class_name}.{method} {status} moved by {got}, not {delta}")
    count = "appserver_request_duration_seconds_count", ()
    check(after[count] - before[count] >= 6, f"the latency histogram counted {after[count] - before[count]} requests")
    buckets = sorted((float(dict(labels)["le"]), value) for (name, labels), value in after.items()
                     if name == "appserver_request_duration_seconds_bucket")
    check(buckets[-1] == (float("inf"), after[count]), "the +Inf bucket is not the count")
    check(all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:])), "the buckets are not cumulative")

    for (name, labels), _ in after.items():
        labels = dict(labels)
        if name == "appserver_requests_total":
            class_name, method = labels["class"], labels["method"]
            check(class_name == "unknown" and method == "unknown" or method in SERVED_NAMES.get(class_name, ()),
                  f"a label names what is not served: {labels}")
    check("Evil" not in text and "NoSuchMethod" not in text and "secret" not in text,
          "a name from a request became a label value")

    sessions = sum(after[("appserver_sessions", (("segment", segment),))] for segment in ("probation", "protected"))
    check(sessions >= 1, f"{sessions} sessions after a call started one")
    check(after[("appserver_requests_in_flight", ())] >= 1, "the scrape itself is not in flight")
    check(after[("appserver_connections_open", (("tls", "false"),))] >= 1, "the scrape's connection is not open")
    check(after[("appserver_connections_open", (("tls", "true"),))] == 0, "a TLS connection without TLS")
    check(after[("appserver_io_threads", ())] >= 1, "no network thread is counted")
    for reason in ("malformed_request", "body_too_large", "header_too_large", "client_share", "stopping"):
        check(("appserver_refusals_total", (("reason", reason),)) in after, f"no refusals counted as {reason}")
    return session


def check_access_log(host_log, session):
    # A request line with a control character: refused, and logged escaped.
    check(raw_request(b"GET /bad\x7fpath HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400"),
          "the control character was not refused")
    fields = {}
    wanted = [rb" GET /appserver/rest/TEcho/Echo/hello ", rb" GET /not/served ", rb"/bad\x7fpath"]
    for line in log_lines(host_log, wanted):
        time_, client, method, path, status, size, duration, session_prefix, _protocol = LINE.match(line.decode()).groups()
        fields.setdefault((method, path), (client, int(status), int(size), float(duration), session_prefix))
    log = host_log.read_bytes()
    check(session.encode() not in log, "the access log holds a whole session id")
    check(not re.search(rb"[\x00-\x09\x0b-\x1f\x7f-\xff]", log), "the log holds a control character")

    echo = fields.get(("GET", "/appserver/rest/TEcho/Echo/hello"))
    check(echo == ("127.0.0.1", 200, len(b'{"result":["hello"]}'), echo and echo[3], session[:8]),
          f"the Echo call's line: {echo}")
    check(echo[3] < 5, f"the Echo call took {echo[3]} s")
    unknown = fields.get(("GET", "/not/served"))
    check(unknown is not None and unknown[1] == 404 and unknown[4] == "-", f"the unknown path's line: {unknown}")
    refused = [value for (method, path), value in fields.items() if "bad" in path]
    check(refused and refused[0][1] == 400, f"the refused request's line: {refused}")


@contextlib.contextmanager
def serving_host(host_program):
    """The host serving on port 80, and the file that takes its standard output."""
    with tempfile.TemporaryDirectory(prefix="appserver-metrics-") as scratch:
        host_log = Path(scratch) / "host.log"
        with open(host_log, "wb") as output:
            host = subprocess.Popen([host_program, "/console"], stdout=output, stderr=subprocess.STDOUT)
        try:
            wait_until_serving(host, host_log)
            yield host_log
        except Failure:
            print("Host output:\n" + host_log.read_text(errors="replace"), file=sys.stderr)
            raise
        finally:
            host.terminate()
            host.wait(20)


def timed_get(connection, path):
    """The status of GET path on a kept-alive connection, and the seconds it took."""
    start = time.monotonic()
    connection.request("GET", path)
    answer = connection.getresponse()
    answer.read()
    return answer.status, time.monotonic() - start


def dropped_lines():
    samples, _ = scrape()
    return samples[("appserver_log_lines_dropped_total", ())]


def check_blocked_output(host_program):
    """Standard output on a pipe nobody reads: the pipe and the log's buffer fill, and still every answer
    comes at once; the lines past the buffer are dropped and counted, and told of once the pipe moves."""
    with tempfile.TemporaryDirectory(prefix="appserver-blocked-") as scratch:
        config = Path(scratch) / "appserver.json"
        config.write_text(json.dumps({"endpoints": {"accessLogBufferBytes": 65536}}))
        errors = Path(scratch) / "stderr"
        reader, writer = os.pipe()
        with open(errors, "wb") as error_file:
            host = subprocess.Popen([host_program, "/console", "/config", str(config)], stdout=writer,
                                    stderr=error_file)
        os.close(writer)
        try:
            wait_until_serving(host, errors)
            connection = http.client.HTTPConnection("127.0.0.1", 80, timeout=5)
            # About 90 bytes a line: 3000 lines fill the pipe (64 KiB) and the buffer (64 KiB) twice over.
            for _ in range(3000):
                check(timed_get(connection, "/appserver/rest/TEcho/Echo/blocked")[0] == 200, "a call failed")
            deadline = time.monotonic() + 10
            while dropped_lines() == 0:
                check(time.monotonic() < deadline, "no line was dropped with the output blocked")
                timed_get(connection, "/appserver/rest/TEcho/Echo/blocked")
            for path in ("/appserver/health", "/appserver/rest/TEcho/Echo/still") * 10:
                status, seconds = timed_get(connection, path)
                check(status == 200 and seconds < 0.05, f"{path} answered {status} in {seconds * 1000:.1f} ms "
                                                        "with the log's output blocked")
            dropped = dropped_lines()
            output = bytearray()
            drain = threading.Thread(target=read_all, args=(reader, output), daemon=True)
            drain.start()
            notice = re.compile(rb"appserver-host: (\d+) access log lines were dropped")
            deadline = time.monotonic() + 10
            while not notice.search(output):
                check(time.monotonic() < deadline, "the log never told of the lines it dropped")
                timed_get(connection, "/appserver/rest/TEcho/Echo/moving")
                time.sleep(0.02)
            told = int(notice.search(output).group(1))
            check(dropped <= told <= dropped_lines(),
                  f"the log told of {told} dropped lines; the metric counted {dropped}, then {dropped_lines()}")
        finally:
            host.terminate()
            host.wait(20)


def read_all(descriptor, output):
    while chunk := os.read(descriptor, 65536):
        output.extend(chunk)


def main():
    try:
        with serving_host(Path(sys.argv[1])) as host_log:
            check_access_log(host_log, check_metrics())
        check_blocked_output(Path(sys.argv[1]))
    except Failure as failure:
        print(failure, file=sys.stderr)
        return 1
    print("The metrics parse and move with the calls; the access log names each call, and a blocked log "
          "holds no answer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
