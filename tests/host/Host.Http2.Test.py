#!/usr/bin/env python3
"""The real host over HTTP/2 by prior knowledge (h2c) on port 80, serving the example packages.

    Host.Http2.Test.py <appserver-host> <HTTP2.Client.py> <nghttp> <h2load>

The host runs in the test's own network namespace with its standard output (the access log) in a file.
Through python3-h2 (the client of HTTP2.Client.py) one connection calls TEcho with GET and POST, reads
the error bodies of a failing and a wrongly called method, and keeps a TOrders session across its
streams; nghttp2's nghttp and h2load call it too, and the access log has a line for each call, HTTP/2.0.
"""

import json
import runpy
import subprocess
import sys
import tempfile
import time
import types
import urllib.request
from pathlib import Path

SESSION_HEADER = "x-appserver-session"
REST = "/appserver/rest/"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def load_client(path):
    return types.SimpleNamespace(**runpy.run_path(path))


def wait_until_serving(host, host_log):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and host.poll() is None:
        try:
            with urllib.request.urlopen("http://127.0.0.1/appserver/health", timeout=5) as answer:
                if answer.status == 200:
                    return
        except OSError:
            time.sleep(0.05)
    raise Failure("The host never answered on port 80:\n" + host_log.read_text(errors="replace"))


def ask(client, method, path, headers=(), body=b""):
    """The answer to one request on the client's connection, once it is in."""
    stream = client.request(method, path, headers, body)
    client.flush()
    client.read(lambda: client.done(stream), client.on_data)
    answer = client.answers[stream]
    check(answer.get("ended"), f"{method} {path} got no whole answer: {answer}")
    return answer["status"], answer["headers"], json.loads(answer["body"])


def check_calls(client_module):
    client = client_module.Client(80)
    echoed = ask(client, "GET", REST + "TEcho/Echo/hello")
    check(echoed[0] == 200 and echoed[2] == {"result": ["hello"]}, f"GET Echo: {echoed}")
    added = ask(client, "POST", REST + "TEcho/Add", [("content-type", "application/json")], b"[2,3]")
    check(added[0] == 200 and added[2] == {"result": [5]}, f"POST Add: {added}")
    failed = ask(client, "GET", REST + "TEcho/Fail/oops")
    check(failed[0] == 500 and failed[2] == {"error": "oops"}, f"Fail: {failed}")
    wrong = ask(client, "GET", REST + "TEcho/Add/1")
    check(wrong[0] == 400 and "takes 2 arguments" in wrong[2]["error"], f"Add with one argument: {wrong}")

    status, headers, _ = ask(client, "POST", REST + "TOrders/Add/apple")
    session = headers.get(SESSION_HEADER)
    check(status == 200 and session and len(session) == 32, f"the first order's session: {headers}")
    ask(client, "POST", REST + "TOrders/Add/pear", [(SESSION_HEADER, session)])
    listed = ask(client, "GET", REST + "TOrders/List", [(SESSION_HEADER, session)])
    check(listed[2] == {"result": [["apple", "pear"]]}, f"the session's orders: {listed}")
    fresh = ask(client, "GET", REST + "TOrders/List")
    check(fresh[2] == {"result": [[]]}, f"a call without the session: {fresh}")
    check(client.goaway is None and not client.closed, "the connection ended")


def check_nghttp2_clients(nghttp, h2load):
    url = "http://127.0.0.1" + REST + "TEcho/Echo/hi"
    got = subprocess.run([nghttp, "-s", url], capture_output=True, text=True, timeout=60)
    check(got.returncode == 0, f"nghttp failed: {got.stdout}{got.stderr}")
    load = subprocess.run([h2load, "-n", "1000", "-c", "2", "-m", "20", url], capture_output=True, text=True,
                          timeout=120)
    check(load.returncode == 0 and "1000 succeeded, 0 failed" in load.stdout, f"h2load: {load.stdout}{load.stderr}")


def check_access_log(host_log):
    deadline = time.monotonic() + 10
    wanted = [b" GET /appserver/rest/TEcho/Echo/hello 200 ", b" POST /appserver/rest/TEcho/Add 200 ",
              b" GET /appserver/rest/TEcho/Fail/oops 500 ", b" GET /appserver/rest/TEcho/Echo/hi 200 "]
    while True:
        lines = host_log.read_bytes().split(b"\n")
        missing = [part for part in wanted if not any(part in line and line.endswith(b" HTTP/2.0") for line in lines)]
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    check(not missing, f"the access log has no line with {missing}")


def main():
    host_program, client_path, nghttp, h2load = sys.argv[1:5]
    client_module = load_client(client_path)
    with tempfile.TemporaryDirectory(prefix="appserver-h2-") as scratch:
        host_log = Path(scratch) / "host.log"
        with open(host_log, "wb") as output:
            host = subprocess.Popen([host_program, "/console"], stdout=output, stderr=subprocess.STDOUT)
        try:
            wait_until_serving(host, host_log)
            check_calls(client_module)
            check_nghttp2_clients(nghttp, h2load)
            check_access_log(host_log)
        except Failure as failure:
            print(failure, file=sys.stderr)
            print("Host output:\n" + host_log.read_text(errors="replace")[-4000:], file=sys.stderr)
            return 1
        finally:
            host.terminate()
            host.wait(20)
    print("The host serves the packages over h2c: calls, error bodies and a session across streams, to "
          "python3-h2, nghttp and h2load, each call in the access log")
    return 0


if __name__ == "__main__":
    sys.exit(main())
