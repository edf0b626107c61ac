#!/usr/bin/env python3
"""A web page on another origin, in headless Chromium, calls the real host.

The host serves on port 80; a small server on another loopback port serves
Cross.Origin.Page.html, whose fetch() calls reach the host across origins
and whose outcomes come back to that small server. Each outcome is checked
against the table below, which is printed with what the page saw. The large
answer must have travelled gzip'd, which the host's access log tells by the
bytes it sent, and reached the page decoded.

With --https the host also serves HTTPS on port 443, and the page comes over
HTTPS from the small server, with a certificate of a test CA made for the
run, which the browser trusts by its flags (the server key's SPKI hash and a
profile of its own), and calls the host's https:// address. The browser must
have spoken HTTP/2 to the host (its net log tells), and TOGETHER calls made at
once must all have been inside the host together (TRendezvous.Meet, which
lies beside that host: over HTTP/1.1 a browser opens 6 connections to a host,
so at most 6 could).

    Cross.Origin.Browser.Test.py <appserver-host> <page> [--https]

The browser is the program that APPSERVER_CHROMIUM names, else `chromium`
on PATH. Where there is none the test is skipped (exit code 77), unless a
browser is required: APPSERVER_CHROMIUM names one, or
APPSERVER_REQUIRE_BROWSER is set, as scripts/test.sh sets it, since its
set-up installs Chromium; then the test fails and says why.
"""

import dataclasses
import http.server
import json
import os
import re
import runpy
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

SKIPPED = 77
PLAIN_SERVER = "http://127.0.0.1"  # the host, on port 80
TLS_SERVER = "https://127.0.0.1"  # and on port 443
TOGETHER = 20
SESSION_ID = re.compile(r"[0-9a-f]{32}")

# Without the background-networking flags Chromium keeps dialling out, which
# a closed network refuses; a fresh profile keeps runs apart.
CHROMIUM_FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--enable-logging=stderr",
]


@dataclasses.dataclass
class Expected:
    name: str
    status: int
    body: str = ""          # the whole body, when it is known
    mentions: str = ""      # else a part of the error that the page must read
    session: str = "read"   # "read": an id the page can read; "kept": the first call's; "": not looked at


PREPARED_ADD = ('{"result":[{"handle":1,"method":"TEcho.Add","parameters":[{"name":"a","type":"integer"},'
                '{"name":"b","type":"integer"}],"resultType":"integer"}]}')

# In the page's order. The calls after "session: first call", the tunnel's
# among them, send back the session id that it answered with.
EXPECTED = [
    Expected("REST GET", 200, body='{"result":["hello"]}'),
    Expected("REST POST with a JSON body", 200, body='{"result":[5]}'),
    Expected("session: first call", 200, body='{"result":[]}'),
    Expected("session: call that sends it back", 200, body='{"result":[["apple"]]}', session="kept"),
    Expected("method error", 500, body='{"error":"oops"}', session="kept"),
    Expected("unknown class", 404, mentions="TNoSuchClass", session=""),
    Expected("tunnel prepare", 200, body=PREPARED_ADD, session="kept"),
    Expected("tunnel execute", 200, body='{"result":[42]}', session="kept"),
    Expected("tunnel close", 200, body='{"result":[]}', session="kept"),
    Expected("health", 200, mentions='"status":"serving"', session=""),
    Expected("a large answer", 200, body='{"result":["' + "abc" * 400 + '"]}', session=""),
]
# The calls made at once, each of which saw all of them inside the host.
EXPECTED_TOGETHER = [Expected(f"together {index}", 200, body=f'{{"result":[{TOGETHER}]}}', session="")
                     for index in range(1, TOGETHER + 1)]
# The access log line of the large answer (its path shortened there): its
# status and the bytes sent, which uncoded would be 1214.
LARGE_ANSWER_LOGGED = re.compile(r" GET /appserver/rest/TEcho/Echo/abcabc\S* 200 (\d+) ")


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def host_answers(server, context=None):
    try:
        with urllib.request.urlopen(server + "/appserver/rest/TEcho/Echo/hello", timeout=2,
                                    context=context) as response:
            return response.status == 200
    except OSError:
        return False


AUTHORITY = runpy.run_path(str(Path(__file__).resolve().parents[1] / "support" / "Test.Authority.py"))


@dataclasses.dataclass
class TestCertificates:
    authority: Path  # the test CA's certificate
    chain: Path      # the server's certificate, issued by the CA
    key: Path        # its key, readable by the owner alone
    spki: str        # base64 of the SHA-256 of the server key's SubjectPublicKeyInfo


def make_certificates(folder):
    """A test CA and a server certificate for 127.0.0.1 that it issued."""
    folder.mkdir(mode=0o700)
    certificates = AUTHORITY["Certificates"](folder, "appserver browser test CA")
    key = certificates.key("key.pem")
    chain = certificates.certificate(key, "chain.pem")
    return TestCertificates(certificates.ca, chain, key, AUTHORITY["spki_hash"](chain))


def spoke_http2_to(net_log, host):
    """Whether Chromium's net log holds an HTTP/2 session with host ("127.0.0.1:443"). The log has one
    event a line; a browser that was stopped may have left its last line cut."""
    lines = net_log.read_text(errors="replace").splitlines()
    if not lines or not lines[0].startswith('{"constants":'):
        return False
    kinds = json.loads(lines[0].removeprefix('{"constants":').rstrip(","))["logEventTypes"]
    session = kinds.get("HTTP2_SESSION")
    for line in lines[1:]:
        try:
            event = json.loads(line.rstrip(","))
        except json.JSONDecodeError:
            continue
        if isinstance(event, dict) and event.get("type") == session and \
                (event.get("params") or {}).get("host") == host:
            return True
    return False


def find_chromium():
    """The browser's path, or None with the reason why there is none."""
    named = os.environ.get("APPSERVER_CHROMIUM")
    if named:
        found = shutil.which(named)
        return found, f"APPSERVER_CHROMIUM names {named}, which is not a program"
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    return found, "no chromium on PATH: install the Debian package chromium (scripts/setup.sh does) " \
                  "or name the browser in APPSERVER_CHROMIUM"


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the page at / and takes its outcomes at /outcomes; over TLS when given a context."""

    def __init__(self, page, tls=None):
        self.page = page.read_bytes()
        self.outcomes = None
        self.reported = threading.Event()
        self.tls = tls
        super().__init__(("127.0.0.1", 0), PageRequest)

    def finish_request(self, request, client_address):
        # The handshake in the connection's own thread: one that stalls
        # holds up no other.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


class PageRequest(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?")[0] != "/":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(self.server.page)))
        self.end_headers()
        self.wfile.write(self.server.page)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(204)
        self.end_headers()
        if self.path == "/outcomes" and not self.server.reported.is_set():
            self.server.outcomes = json.loads(body)
            self.server.reported.set()

    def log_message(self, *arguments):
        pass


def verdict(expected, outcome, first_session):
    """What is wrong with one outcome, or "" when it is as expected."""
    if outcome is None:
        return "the page saw no answer to it"
    if "error" in outcome:
        return "blocked by the browser: " + outcome["error"]
    problems = []
    if outcome["status"] != expected.status:
        problems.append(f"status {outcome['status']}, not {expected.status}")
    if expected.body and outcome["body"] != expected.body:
        problems.append("another body")
    if expected.mentions and expected.mentions not in outcome["body"]:
        problems.append(f"the body does not mention {expected.mentions}")
    if expected.session and not SESSION_ID.fullmatch(outcome["session"]):
        problems.append("no session id that the page can read")
    elif expected.session == "kept" and outcome["session"] != first_session:
        problems.append("another session than the first call's")
    return "; ".join(problems)


def shortened(text, width=48):
    return text if len(text) <= width else text[:width - 3] + "..."


def check(outcomes, table):
    """Prints a table of the calls and returns whether each is as expected."""
    by_name = {outcome.get("name"): outcome for outcome in outcomes}
    first_session = by_name.get("session: first call", {}).get("session", "")
    rows = [("call", "expected", "seen by the page", "verdict")]
    for expected in table:
        outcome = by_name.pop(expected.name, None)
        seen = "" if outcome is None or "error" in outcome else f"{outcome['status']} {outcome['body']}"
        wanted = f"{expected.status} {expected.body or '... ' + expected.mentions + ' ...'}"
        rows.append((expected.name, shortened(wanted), shortened(seen),
                     verdict(expected, outcome, first_session) or "ok"))
    for name, outcome in by_name.items():
        rows.append((str(name), "", "", "a call the table does not know: " + outcome.get("error", "")))
    widths = [max(len(row[column]) for row in rows) for column in range(3)]
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)), row[3])
    return all(row[3] == "ok" for row in rows[1:])


def stop(process, seconds=10):
    """Ends a process that this test started, then what is left of its group."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def console_lines(log):
    """The page's console as Chromium logged it: CORS refusals among them."""
    return [line for line in log.read_text(errors="replace").splitlines() if "CONSOLE" in line or "CORS" in line]


def main():
    host_program, page = Path(sys.argv[1]), Path(sys.argv[2])
    https = sys.argv[3:] == ["--https"]
    chromium, missing = find_chromium()
    if chromium is None:
        if os.environ.get("APPSERVER_REQUIRE_BROWSER") or os.environ.get("APPSERVER_CHROMIUM"):
            print("Failed: " + missing, file=sys.stderr)
            return 1
        print("Skipped: " + missing, file=sys.stderr)
        return SKIPPED

    with tempfile.TemporaryDirectory(prefix="appserver-browser-", ignore_cleanup_errors=True) as scratch:
        scratch = Path(scratch)
        host_log = scratch / "host.log"
        command, table, server, page_tls, host_tls = [host_program, "/console"], EXPECTED, PLAIN_SERVER, None, None
        flags = CHROMIUM_FLAGS + [f"--user-data-dir={scratch / 'profile'}"]
        if https:
            certificates = make_certificates(scratch / "tls")
            command += ["/tls-certificate", certificates.chain, "/tls-key", certificates.key]
            table, server = EXPECTED + EXPECTED_TOGETHER, TLS_SERVER
            # The page's origin serves the same certificate: one key for the browser to trust.
            page_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            page_tls.load_cert_chain(certificates.chain, certificates.key)
            host_tls = ssl.create_default_context(cafile=certificates.authority)
            flags += [f"--ignore-certificate-errors-spki-list={certificates.spki}",
                      f"--log-net-log={scratch / 'net-log.json'}"]
        with open(host_log, "wb") as output:
            host = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        pages = PageServer(page, page_tls)
        threading.Thread(target=pages.serve_forever, daemon=True).start()
        browser = None
        try:
            if not wait_for(lambda: host_answers(server, host_tls) or host.poll() is not None, 20) \
                    or host.poll() is not None:
                print(f"The host never answered at {server}:\n" + host_log.read_text(errors="replace"),
                      file=sys.stderr)
                return 1
            # Chromium's sandbox refuses to start as root; users run it unprivileged.
            if os.geteuid() == 0:
                flags.append("--no-sandbox")
            url = (f"{'https' if https else 'http'}://127.0.0.1:{pages.server_port}/?server={server}"
                   + (f"&together={TOGETHER}" if https else ""))
            browser_log = scratch / "chromium.log"
            with open(browser_log, "wb") as output:
                browser = subprocess.Popen([chromium, *flags, url], stdout=output, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL, start_new_session=True)
            if not wait_for(lambda: pages.reported.is_set() or browser.poll() is not None, 30) \
                    or not pages.reported.is_set():
                print(f"The page never reported its calls ({chromium}):\n" + browser_log.read_text(errors="replace"),
                      file=sys.stderr)
                return 1
            stop(browser)
            passed = check(pages.outcomes, table)
            if not passed:
                print("\nThe page's console:", *console_lines(browser_log), sep="\n  ")
            if https and not spoke_http2_to(scratch / "net-log.json", "127.0.0.1:443"):
                print("The browser spoke no HTTP/2 to the host: its net log holds no HTTP/2 session with "
                      "127.0.0.1:443", file=sys.stderr)
                passed = False
            # The access log is written whole once the host has stopped.
            stop(host)
            sent = LARGE_ANSWER_LOGGED.search(host_log.read_text(errors="replace"))
            if sent is None or int(sent.group(1)) >= 1000:
                print("The large answer did not travel gzip'd: the host logged " +
                      (f"{sent.group(1)} bytes sent" if sent else "no line for it"), file=sys.stderr)
                passed = False
            return 0 if passed else 1
        finally:
            if browser is not None:
                stop(browser)
            pages.shutdown()
            stop(host)


if __name__ == "__main__":
    sys.exit(main())
