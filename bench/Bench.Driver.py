#!/usr/bin/env python3
"""The measurements of bench/run.sh, which runs this inside a network namespace
of its own once everything is installed and built.

appserver-host runs as a user starts it (`/console /port 80 /threads T`, every
other setting its default, the access log included, standard output in a
file); nginx and h2o answer the same paths with the same body, content type,
cross-origin headers and a session header of the same length; the HTTP server
alone (appserver-bench-stub-server) answers the same bytes without the method
layer. Every server gets the same thread count and the same CPUs, wrk runs on
other CPUs, and the servers take turns in every round, so that load elsewhere
on the machine hits each of them alike. Each row prints the median and the
spread of every server and the ratios to the peers of the medians, beside the
figures of the last measurement (LAST_MEASURED) and the goal.
"""

import gzip
import http.client
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ["BUILD_DIR"])
QUICK = os.environ.get("QUICK", "") not in ("", "0")
DURATION = int(os.environ.get("DURATION") or (2 if QUICK else 5))
ROUNDS = int(os.environ.get("ROUNDS") or (3 if QUICK else 5))
CONNECTIONS = int(os.environ.get("CONNECTIONS") or 64)
IDLE_CONNECTIONS = int(os.environ.get("IDLE_CONNECTIONS") or 10000)
IDLE_TLS_CONNECTIONS = int(os.environ.get("IDLE_TLS_CONNECTIONS") or 2000)
H2_CONNECTIONS = int(os.environ.get("H2_CONNECTIONS") or 16)
H2_STREAMS = 100
# openssl s_time makes one connection at a time: this many run at once,
# enough to keep the client's CPUs busy while the server answers.
HANDSHAKE_CLIENTS = int(os.environ.get("HANDSHAKE_CLIENTS") or 16)
WARMUP = 1
PEER_ACCESS_LOG = os.environ.get("PEER_ACCESS_LOG", "on") != "off"
# Another build of the host, run beside this one as one more contender.
COMPARE_BUILD_DIR = Path(os.environ["COMPARE_BUILD_DIR"]) if os.environ.get("COMPARE_BUILD_DIR") else None

ECHO_PATH = "/appserver/rest/TEcho/Echo"
HELLO_PATH = ECHO_PATH + "/hello"
TUNNEL_PATH = "/appserver/tunnel"
# The compressed row's answer: a session's orders, as many as make 64 KiB of JSON.
ORDERS_PATH = "/appserver/rest/TOrders/List"
ORDERS_BYTES = 64 * 1024
SESSION = "X-AppServer-Session"
# What the peers and the HTTP layer alone send as their session header: as
# long as a real id.
PEER_SESSION_ID = "0771be360389824e62534d257e0d9c03"
# The host gathers its access log in 4 KiB batches and writes what is
# pending at least this often (web/AppServer.Access.Log.h); nginx gets the same.
HOST_LOG_FLUSH_MS = 100
H2O_LOG_NOTE = "h2o 2.2 cannot buffer its access log: one write per request"
PORTS = {"host": 80, "nginx": 8080, "h2o": 8081, "stub": 8082, "compare": 8083, "startup": 8090}
# The TLS listeners, beside the plain ones; the HTTP layer alone has none.
TLS_PORTS = {"host": 443, "nginx": 8443, "h2o": 8444, "compare": 8445}
# What bench/Bench.Tls.Clients.cnf (OPENSSL_CONF, which run.sh sets) makes
# every client offer, and so every server negotiate; checked before each TLS row.
TLS_OFFER = ("TLSv1.3", "TLS_AES_128_GCM_SHA256")
# The servers read no client settings.
SERVER_ENVIRONMENT = {name: value for name, value in os.environ.items() if name != "OPENSSL_CONF"}


class Failure(Exception):
    pass


# --- CPUs -------------------------------------------------------------------

def cpus_by_core():
    """The CPUs this process may use, one per physical core before any core's second thread."""
    def core(cpu):
        topology = Path(f"/sys/devices/system/cpu/cpu{cpu}/topology")
        try:
            return (topology / "physical_package_id").read_text().strip(), (topology / "core_id").read_text().strip()
        except OSError:
            return cpu
    seen, first, second = set(), [], []
    for cpu in sorted(os.sched_getaffinity(0)):
        (second if core(cpu) in seen else first).append(cpu)
        seen.add(core(cpu))
    return first + second


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.extend(range(int(low), int(high or low) + 1))
    return cpus


def pick_cpus(most_threads):
    """(server CPUs, client CPUs): SERVER_CPUS and CLIENT_CPUS, or taken from the affinity mask."""
    order = cpus_by_core()
    servers = cpu_list(os.environ["SERVER_CPUS"]) if os.environ.get("SERVER_CPUS") else order[:most_threads]
    if os.environ.get("CLIENT_CPUS"):
        clients = cpu_list(os.environ["CLIENT_CPUS"])
    else:
        # Every CPU the servers leave: wrk needs at least as many as they have.
        clients = [cpu for cpu in order if cpu not in servers]
    if not clients:
        raise Failure(f"no CPU is left for wrk: this process may use {sorted(order)}, the servers take {servers}; "
                      "set SERVER_CPUS and CLIENT_CPUS")
    if set(servers) & set(clients):
        print(f"note: the servers' CPUs {servers} and wrk's {clients} overlap", file=sys.stderr)
    return servers, clients


def cpu_text(cpus):
    return ",".join(map(str, cpus))


# --- HTTP from here ---------------------------------------------------------

@dataclass
class TlsFiles:
    """The run's certificate and key, which every server serves (make_certificate)."""
    certificate: Path = None
    key: Path = None


TLS_FILES = TlsFiles()


def make_certificate(work):
    """A self-signed ECDSA P-256 certificate for 127.0.0.1 and its key, readable by the owner alone."""
    folder = work / "tls"
    folder.mkdir(mode=0o700)
    TLS_FILES.certificate, TLS_FILES.key = folder / "certificate.pem", folder / "key.pem"
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", str(TLS_FILES.key), "-out", str(TLS_FILES.certificate),
                           "-days", "2", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        raise Failure(f"openssl could not make the test certificate: {made.stderr.strip()}")
    TLS_FILES.key.chmod(0o600)


def negotiated(port):
    """(protocol version, cipher, ALPN's choice) of a TLS connection to port that offers h2 and http/1.1."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
        with client_tls_context(("h2", "http/1.1")).wrap_socket(plain, server_hostname="127.0.0.1") as tls:
            return tls.version(), tls.cipher()[0], tls.selected_alpn_protocol() or "http/1.1"


def client_tls_context(protocols=("http/1.1",)):
    """The driver's own TLS connections: the run's certificate trusted, the protocols offered by ALPN."""
    context = ssl.create_default_context(cafile=str(TLS_FILES.certificate))
    context.set_alpn_protocols(list(protocols))
    return context


def call(port, method, path, body=None, headers=None, timeout=10, tls=False):
    """(status, headers as a dict with lower-case names, raw header bytes, body) of one request."""
    connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=client_tls_context()) \
        if tls else http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        content = answer.read()
        header_bytes = sum(len(f"{name}: {value}\r\n") for name, value in answer.getheaders())
        return answer.status, {name.lower(): value for name, value in answer.getheaders()}, header_bytes, content
    finally:
        connection.close()


def wait_until_answering(port, process, what, deadline=20.0, tls=False):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if process.poll() is not None:
            raise Failure(f"{what} ended with exit code {process.returncode} before it answered on port {port}")
        try:
            if call(port, "GET", HELLO_PATH, timeout=1, tls=tls)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise Failure(f"{what} did not answer GET {HELLO_PATH} {'over TLS ' if tls else ''}on port {port} "
                  f"within {deadline:.0f} s")


# --- The servers ------------------------------------------------------------

def process_tree(pid):
    """pid and every process below it."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    tree, pending = [], [pid]
    while pending:
        current = pending.pop()
        tree.append(current)
        pending.extend(children.get(current, []))
    return tree


def cpu_seconds(pid):
    """User and system time of pid's process tree so far (every thread of each process)."""
    total = 0
    for member in process_tree(pid):
        try:
            fields = Path(f"/proc/{member}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def scheduled_ns(pids):
    """(running, waiting for a CPU) in ns so far, summed over every thread of pids (/proc/<pid>/task/*/schedstat)."""
    running = waiting = 0
    for pid in pids:
        for task in Path(f"/proc/{pid}/task").glob("*/schedstat"):
            try:
                fields = task.read_text().split()
            except OSError:
                continue
            running += int(fields[0])
            waiting += int(fields[1])
    return running, waiting


def resident_kib(pid):
    """VmRSS of pid's process tree (nginx: the master and its workers), in KiB."""
    total = 0
    for member in process_tree(pid):
        try:
            status = Path(f"/proc/{member}/status").read_text()
        except OSError:
            continue
        match = re.search(r"^VmRSS:\s+(\d+) kB", status, re.MULTILINE)
        total += int(match.group(1)) if match else 0
    return total


class Server:
    """One server under test, started with a thread count on given CPUs."""
    label = ""
    key = ""

    def __init__(self, work):
        self.work = work
        self.port = PORTS[self.key]
        self.tls_port = TLS_PORTS.get(self.key)
        self.process = None
        self.cpus = 0
        self.logs = []

    def command(self, threads):
        raise NotImplementedError

    def serves_tls(self):
        return self.tls_port is not None

    def prepare(self, threads, answers):
        """Writes what the server reads at start (configuration, answer files)."""

    def start(self, threads, cpus, answers):
        self.cpus = len(cpus)
        self.prepare(threads, answers)
        output = open(self.work / f"{self.key}.out", "ab")
        self.process = subprocess.Popen(["taskset", "-c", cpu_text(cpus)] + self.command(threads),
                                        stdout=output, stderr=subprocess.STDOUT, cwd=self.work,
                                        env=SERVER_ENVIRONMENT)
        output.close()
        self.logs = [self.work / f"{self.key}.out"] + self.access_logs()
        try:
            wait_until_answering(self.port, self.process, self.label)
            if self.serves_tls():
                wait_until_answering(self.tls_port, self.process, self.label, tls=True)
        except Failure as failure:
            said = (self.work / f"{self.key}.out").read_text(errors="replace").strip()[-1000:]
            raise Failure(f"{failure}; it said: {said}") from None

    def access_logs(self):
        return []

    def truncate_logs(self):
        # Every server appends to its logs, so they can be emptied between
        # runs and the disk does not fill during a long run.
        for log in self.logs:
            if log.exists():
                os.truncate(log, 0)

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None


class Host(Server):
    label, key = "appserver-host", "host"

    def __init__(self, work, build=BUILD_DIR, key=None):
        if key:
            self.key, self.label = key, f"host of {build}"
        super().__init__(work)
        self.build = build
        # A build from before the TLS listener has no such switches.
        self.has_tls = any(b"tls-certificate" in binary.read_bytes()
                           for binary in [build / "bin" / "appserver-host", *(build / "bin").glob("*.so")])

    def command(self, threads):
        tls = ["/tls-port", str(self.tls_port), "/tls-certificate", str(TLS_FILES.certificate),
               "/tls-key", str(TLS_FILES.key)] if self.serves_tls() else []
        return [str(self.build / "bin" / "appserver-host"), "/console", "/port", str(self.port),
                "/threads", str(threads)] + tls

    def serves_tls(self):
        return self.has_tls

    def open_session(self):
        """The id of a new session of this host's, which its requests then keep."""
        status, headers, _, _ = call(self.port, "GET", HELLO_PATH)
        if status != 200 or SESSION.lower() not in headers:
            raise Failure(f"{self.label} answered GET {HELLO_PATH} with {status} and no {SESSION} header")
        return headers[SESSION.lower()]


class HttpLayerAlone(Server):
    label, key = "HTTP layer alone", "stub"

    def command(self, threads):
        return [str(BUILD_DIR / "bin" / "appserver-bench-stub-server"), str(self.port), str(threads)]


def answer_headers():
    return {"access-control-allow-origin": "*", SESSION: PEER_SESSION_ID,
            "access-control-expose-headers": SESSION}


class Nginx(Server):
    label, key = "nginx", "nginx"

    def prepare(self, threads, answers):
        root = self.work / "nginx"
        for folder in ("logs", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (root / folder).mkdir(parents=True, exist_ok=True)
        added = "\n".join(f'    add_header {name} "{value}";' for name, value in answer_headers().items())
        # Buffered as the host buffers its own log: batches of 4 KiB, out at
        # least once per HOST_LOG_FLUSH_MS.
        access_log = (f"access_log {root}/logs/access.log combined buffer=4k flush={HOST_LOG_FLUSH_MS}ms;"
                      if PEER_ACCESS_LOG else "access_log off;")
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        # The POST rows: nginx reads the whole body into one buffer in memory
        # before it passes the request on, as proxy_pass does, and the
        # upstream is a server block of its own on a Unix socket that
        # answers with the file named by the body's length, the host's answer
        # to that body; the body itself is not passed on. A static location
        # alone would answer a POST with 405, and with "error_page 405 =200"
        # it answers before the body has arrived, dropping the rest as it
        # comes: that would not read the body the way the host must.
        # Run as root, the workers would be nobody, who may not read the work directory.
        user = "user root;" if os.geteuid() == 0 else ""
        (root / "nginx.conf").write_text(f"""{user}
worker_processes {threads};
worker_rlimit_nofile {limit};
error_log {root}/logs/error.log warn;
pid {root}/nginx.pid;
events {{ worker_connections {limit}; }}
http {{
  {access_log}
  server_tokens off;
  keepalive_requests 1000000000;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  upstream answer_files {{ server unix:{root}/answers.sock; keepalive 64; }}
  server {{
    listen 127.0.0.1:{self.port};
    listen 127.0.0.1:{self.tls_port} ssl http2;
    ssl_certificate {TLS_FILES.certificate};
    ssl_certificate_key {TLS_FILES.key};
    # nginx 1.22 leaves TLS 1.3 out unless told.
    ssl_protocols TLSv1.2 TLSv1.3;
    default_type application/json;
{added}
    location = {HELLO_PATH} {{ return 200 '{answers.hello.decode()}'; }}
    # zlib's level 1, as the host codes its answers, from 1 KiB as the host.
    location = {ORDERS_PATH} {{
      root {answers.directory};
      try_files /orders.json =404;
      etag off;
      gzip on;
      gzip_comp_level 1;
      gzip_min_length 1024;
      gzip_types application/json;
      gzip_vary on;
    }}
    location = {ECHO_PATH} {{
      client_max_body_size 2m;
      client_body_buffer_size 2m;
      client_body_in_single_buffer on;
      proxy_pass http://answer_files/$content_length;
      proxy_http_version 1.1;
      proxy_method GET;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Connection "";
      proxy_buffers 64 32k;
    }}
  }}
  server {{
    listen unix:{root}/answers.sock;
    access_log off;
    etag off;
    root {answers.directory};
    default_type application/json;
  }}
}}
""")

    def command(self, threads):
        root = self.work / "nginx"
        return ["nginx", "-p", str(root), "-c", str(root / "nginx.conf"), "-g", "daemon off;"]

    def access_logs(self):
        return [self.work / "nginx" / "logs" / "access.log"]


class H2o(Server):
    label, key = "h2o", "h2o"

    def prepare(self, threads, answers):
        root = self.work / "h2o"
        root.mkdir(exist_ok=True)
        # h2o 2.2 takes one header per header.add, and the key again for the next.
        added = "\n".join(f'    header.add: "{name}: {value}"' for name, value in answer_headers().items())
        user = "user: root\n" if os.geteuid() == 0 else ""
        # h2o 2.2 has no log buffer: one write per request (H2O_LOG_NOTE).
        access_log = f"access-log: {root}/access.log\n" if PEER_ACCESS_LOG else ""
        # The POST rows: h2o 2.2 reads a request's whole body before any
        # handler runs; its file handler answers a POST with 405, so a small
        # mruby handler takes the body and answers with the host's answer to
        # a body of that length, read from the answer files at start.
        # The compressed row: zlib's level 1 from 1 KiB, as the host codes its answers.
        (root / "h2o.conf").write_text(f"""{user}listen:
  host: 127.0.0.1
  port: {self.port}
listen:
  host: 127.0.0.1
  port: {self.tls_port}
  ssl:
    certificate-file: {TLS_FILES.certificate}
    key-file: {TLS_FILES.key}
num-threads: {threads}
compress-minimum-size: 1024
max-connections: {resource.getrlimit(resource.RLIMIT_NOFILE)[0]}
send-server-name: OFF
limit-request-body: 2097152
error-log: {root}/error.log
pid-file: {root}/h2o.pid
{access_log}file.mime.addtypes:
  application/json: .json
hosts:
  default:
{added}
    paths:
      {HELLO_PATH}:
        file.file: {answers.directory}/hello.json
        file.etag: OFF
      {ORDERS_PATH}:
        file.file: {answers.directory}/orders.json
        file.etag: OFF
        compress:
          gzip: 1
      {ECHO_PATH}:
        mruby.handler: |
          answers = {{}}
          {json.dumps(sorted(answers.bodies))}.each do |length|
            answers[length.to_s] = File.open("{answers.directory}/" + length.to_s, "rb") {{ |file| file.read }}
          end
          Proc.new do |env|
            env["rack.input"].read
            [200, {{"content-type" => "application/json"}}, [answers[env["CONTENT_LENGTH"]]]]
          end
""")

    def command(self, threads):
        return ["h2o", "-c", str(self.work / "h2o" / "h2o.conf")]

    def access_logs(self):
        return [self.work / "h2o" / "access.log"]


@dataclass
class Answers:
    """The host's answers, which the peers give back byte for byte."""
    directory: Path
    hello: bytes = b""
    bodies: dict = field(default_factory=dict)  # body length: (body file, answer)
    orders: bytes = b""


def json_string_body(length):
    """A REST argument list of one JSON string of `length` characters that need no escape."""
    alphabet = "0123456789abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    return ('["' + (alphabet * (length // len(alphabet) + 1))[:length] + '"]').encode()


def host_answers(work, host, session_headers, with_bodies):
    answers = Answers(work / "answers")
    answers.directory.mkdir(exist_ok=True)
    status, _, _, answers.hello = call(host.port, "GET", HELLO_PATH, headers=session_headers)
    if status != 200:
        raise Failure(f"appserver-host answered GET {HELLO_PATH} with {status}")
    (answers.directory / "hello.json").write_bytes(answers.hello)
    for length in (64 * 1024, 1024 * 1024) if with_bodies else ():
        body = json_string_body(length)
        body_file = work / f"body-{len(body)}.json"
        body_file.write_bytes(body)
        status, _, _, answer = call(host.port, "POST", ECHO_PATH, body,
                                    {**session_headers, "Content-Type": "application/json"})
        if status != 200:
            raise Failure(f"appserver-host answered the POST of {len(body)} bytes with {status}: {answer[:200]!r}")
        (answers.directory / str(len(body))).write_bytes(answer)
        answers.bodies[len(body)] = (body_file, answer)
    if with_bodies:
        answers.orders = add_orders(host.port, session_headers)
        (answers.directory / "orders.json").write_bytes(answers.orders)
    return answers


def add_orders(port, session_headers):
    """The answer to GET ORDERS_PATH once the session holds orders of ORDERS_BYTES of JSON, made up alike
    each run: JSON that codes as a real answer's does, not a repeated string."""
    chance = random.Random(64)
    products = ["bolt", "washer", "hinge", "bracket", "gasket", "spring", "valve", "flange", "sprocket", "bearing"]
    cities = ["Lyon", "Porto", "Gdansk", "Tartu", "Bergen", "Cork", "Graz", "Brno", "Turku", "Ghent"]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        added = 0
        while added < ORDERS_BYTES:
            item = (f"{chance.randint(1, 500)} x {chance.choice(products)}-{chance.randint(10, 99)} "
                    f"({chance.choice(['steel', 'brass', 'nylon'])}), customer {chance.randint(1000, 99999)}, "
                    f"{chance.choice(cities)}, due 2027-{chance.randint(1, 12):02}-{chance.randint(1, 28):02}")
            connection.request("POST", "/appserver/rest/TOrders/Add", json.dumps([item]),
                               {**session_headers, "Content-Type": "application/json"})
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                raise Failure(f"appserver-host answered POST /appserver/rest/TOrders/Add with {answer.status}")
            added += len(item) + 3
        connection.request("GET", ORDERS_PATH, headers=session_headers)
        answer = connection.getresponse()
        content = answer.read()
        if answer.status != 200:
            raise Failure(f"appserver-host answered GET {ORDERS_PATH} with {answer.status}: {content[:200]!r}")
        return content
    finally:
        connection.close()


def receive(connection):
    chunk = connection.recv(65536)
    if not chunk:
        raise ConnectionError("the server closed the connection before its answer was complete")
    return chunk


# --- The load: wrk, h2load, openssl s_time ---------------------------------

@dataclass
class Load:
    """One request shape and the client that sends it: wrk (HTTP/1.1 keep-alive), h2load (HTTP/2, H2_STREAMS
    streams per connection) or s_time (openssl s_time -new: a full TLS handshake and one HTTP/1.0 GET per
    connection, so connections are its requests; `connections` its processes)."""
    method: str = "GET"
    path: str = HELLO_PATH
    session: bool = True
    body_file: Path = None
    connections: int = CONNECTIONS
    client: str = "wrk"
    tls: bool = False
    gzip: bool = False

    def headers(self, session_id):
        return ({SESSION: session_id} if self.session else {}) | ({"Accept-Encoding": "gzip"} if self.gzip else {})


def microseconds(text):
    number, unit = re.fullmatch(r"([0-9.]+)([a-z]+)", text).groups()
    return float(number) * {"us": 1, "ms": 1e3, "s": 1e6, "m": 6e7}[unit]


# A run where the client's threads were this busy and the server's CPUs less
# so measured the client, not the server.
BUSY = 0.9
# A run where the client's threads or the server's waited this long for a
# CPU, as a share of the time they ran, shared its CPUs with other work: its
# latency and rate say more about that work than about the server.
CPU_WAIT = 0.1


def client_commands(port, load, session_id, clients, duration, log_file):
    """(the client's commands, the CPUs they have, the environment's additions) of one run."""
    threads = min(len(clients), load.connections)
    pinned = ["taskset", "-c", cpu_text(clients)]
    headers = [f"{name}: {value}" for name, value in load.headers(session_id).items()]
    url = f"{'https' if load.tls else 'http'}://127.0.0.1:{port}{load.path}"
    if load.client == "h2load":
        return [pinned + ["h2load", "-t", str(threads), "-c", str(load.connections), "-m", str(H2_STREAMS),
                          "-D", str(duration), f"--log-file={log_file}", *[f"--header={h}" for h in headers], url]], \
            threads, {}
    if load.client == "s_time":
        # s_time sends "GET <path> HTTP/1.0" and nothing else: the header
        # fields ride in the path, the last one taking the protocol's name.
        request = "\r\n".join([f"{load.path} HTTP/1.0", *headers, "X-Bench: s_time"])
        return [pinned + ["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new", "-time", str(duration),
                          "-www", request] for _ in range(load.connections)], len(clients), {}
    command = pinned + ["wrk", "-t", str(threads), "-c", str(load.connections), "-d", f"{duration}s", "--latency"]
    for header in headers:
        command += ["-H", header]
    environment = {}
    if load.body_file is not None:
        command += ["-s", str(BENCH_DIR / "Bench.Post.lua")]
        environment["BENCH_BODY_FILE"] = str(load.body_file)
    return [command + [url]], threads, environment


def client_figures(load, outputs, elapsed, log_file):
    """{"rps", "p50", "p99", "errors", "requests"} from the client's outputs (latencies in microseconds; None
    where the client measures none)."""
    if load.client == "s_time":
        counts = [re.search(r"^(\d+) connections in [0-9.]+s", text, re.MULTILINE) for text, _ in outputs]
        if not all(counts):
            raise Failure("openssl s_time counted no connections: " +
                          next(error or text for (text, error), count in zip(outputs, counts) if not count)[-300:])
        requests = sum(int(count.group(1)) for count in counts)
        return {"rps": requests / elapsed, "p50": None, "p99": None, "errors": "", "requests": requests}
    text = outputs[0][0]
    if load.client == "h2load":
        done = re.search(r"^requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded, \d+ failed, "
                         r"(\d+) errored", text, re.MULTILINE)
        rate = re.search(r"^finished in [0-9.]+m?s, ([0-9.]+) req/s", text, re.MULTILINE)
        if not done or not rate:
            raise Failure(f"h2load measured nothing: {text.strip()[-300:]}")
        # The streams still open when the time is up end as errored.
        errored = int(done.group(3)) - load.connections * H2_STREAMS
        statuses = re.search(r"^status codes: \d+ 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text, re.MULTILINE)
        others = [f"{count} {kind}" for count, kind in zip(statuses.groups(), ("3xx", "4xx", "5xx"))
                  if int(count)] if statuses else []
        errors = "; ".join(([f"{errored} streams errored"] if errored > 0 else []) + others)
        # Each line: start (us since the epoch), status, us until the end of the answer.
        latencies = sorted(int(line.split("\t")[2]) for line in log_file.read_text().splitlines() if line)
        log_file.unlink()
        if not latencies:
            raise Failure("h2load logged no request")
        return {"rps": float(rate.group(1)), "p50": latencies[len(latencies) // 2],
                "p99": latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)], "errors": errors,
                "requests": int(done.group(2))}
    errors = [line.strip() for line in text.splitlines() if "Non-2xx" in line or "Socket errors" in line]
    rps = float(re.search(r"^Requests/sec:\s+([0-9.]+)", text, re.MULTILINE).group(1))
    requests = int(re.search(r"^\s+(\d+) requests in", text, re.MULTILINE).group(1))
    percentiles = dict(re.findall(r"^\s+(50|99)(?:\.0+)?%\s+(\S+)", text, re.MULTILINE))
    return {"rps": rps, "p50": microseconds(percentiles["50"]), "p99": microseconds(percentiles["99"]),
            "errors": "; ".join(errors), "requests": requests}


def run_load(server, load, session_id, clients, duration, count_syscalls=False):
    """{"rps", "p50", "p99", "errors", "client_busy", "server_busy", "cpu_wait", "requests"} of one run of the
    load's client (latencies in microseconds, busy as the share of the CPUs' time: the client's of its threads,
    the server's of its CPUs; cpu_wait the larger of the client's and the server's time waiting for a CPU per
    time running), and "syscalls" per request when count_syscalls asks: counted by perf, in a run of its own,
    since counting costs the server time."""
    port = server.tls_port if load.tls else server.port
    log_file = server.work / f"h2load-{server.key}.log"
    commands, threads, additions = client_commands(port, load, session_id, clients, duration, log_file)
    counter = None
    if count_syscalls:
        pids = ",".join(map(str, process_tree(server.process.pid)))
        counter = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", pids],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.2)  # perf attaches before the load begins
    server_before = cpu_seconds(server.process.pid)
    started = time.monotonic()
    files = [(tempfile.TemporaryFile(mode="w+"), tempfile.TemporaryFile(mode="w+")) for _ in commands]
    try:
        runs = [subprocess.Popen(command, stdout=out, stderr=err, text=True, env=os.environ | additions)
                for command, (out, err) in zip(commands, files)]
        # The client's threads are gone once it ends: their CPU waits are
        # read within the run, from just after its start to just before its end.
        margin = min(0.3, duration / 4)
        time.sleep(margin)
        server_pids = process_tree(server.process.pid)
        client_pids = [run.pid for run in runs]
        first = [scheduled_ns(client_pids), scheduled_ns(server_pids)]
        time.sleep(max(duration - 2 * margin, 0))
        last = [scheduled_ns(client_pids), scheduled_ns(server_pids)]
        client_time, failed = 0.0, []
        for run in runs:
            _, status, usage = os.wait4(run.pid, 0)
            run.returncode = os.waitstatus_to_exitcode(status)
            client_time += usage.ru_utime + usage.ru_stime
            if run.returncode != 0:
                failed.append(run)
        elapsed = time.monotonic() - started
        server_time = cpu_seconds(server.process.pid) - server_before
        outputs = []
        for out, err in files:
            out.seek(0)
            err.seek(0)
            outputs.append((out.read(), err.read()))
    finally:
        for out, err in files:
            out.close()
            err.close()
    syscalls = None
    if counter is not None:
        counter.send_signal(signal.SIGINT)
        counted = counter.communicate(timeout=20)[1]
        match = re.search(r"^(\d+),[^,]*,raw_syscalls:sys_enter", counted, re.MULTILINE)
        if not match:
            raise Failure(f"perf stat counted no system calls of {server.label}: {counted.strip()[-300:]}")
        syscalls = int(match.group(1))
    if failed:
        text, error = outputs[runs.index(failed[0])]
        raise Failure(f"{load.client} failed on port {port}: {error.strip() or text.strip()}")
    figures = client_figures(load, outputs, elapsed, log_file)
    return figures | {
        "client_busy": client_time / (elapsed * threads),
        "server_busy": server_time / (elapsed * server.cpus),
        # More client processes than CPUs wait for each other, not for other
        # work: only the server's waits count then.
        "cpu_wait": max((after[1] - before[1]) / max(after[0] - before[0], 1)
                        for before, after in list(zip(first, last))[len(runs) > len(clients):]),
        "syscalls": syscalls / figures["requests"] if syscalls is not None and figures["requests"] else None}


# --- Rows -------------------------------------------------------------------

@dataclass
class Row:
    key: str
    title: str
    before: str
    goal: str
    threads: int = 2


@dataclass
class ThroughputRow(Row):
    """Each contender is (label, server key, Load); the first is the host, the ratios are to the others."""
    contenders: list = field(default_factory=list)
    # The goal: (peer, figure, comparison, value) on the host's ratio to that
    # peer's median, ("nginx", "rps", ">=", 1.05); the peer "spread" checks the
    # host's own spread of a figure, (max - min) / median.
    checks: list = field(default_factory=list)
    # The ratios the summary shows, the goal's first.
    shown: tuple = ("rps",)
    header_bytes: dict = field(default_factory=dict)
    coded_bytes: dict = field(default_factory=dict)  # label: gzip'd answer bytes
    # The client also takes the server CPUs that the row's threads leave.
    spare_server_cpus: bool = False


def peers_of(load, with_stub=True):
    contenders = [("appserver-host", "host", load), ("nginx", "nginx", load), ("h2o", "h2o", load)]
    if COMPARE_BUILD_DIR:
        contenders.append((f"host of {COMPARE_BUILD_DIR}", "compare", load))
    # The HTTP layer alone has no TLS listener.
    return contenders + ([("HTTP layer alone", "stub", load)] if with_stub and not load.tls else [])


# What nginx and h2o do with a POST body (Nginx.prepare and H2o.prepare say why).
POST_PEERS = "nginx reads the body, then answers from a file server behind it; h2o reads it in an mruby handler"


# Each row's figures at the last measurement, which the summary shows beside
# the new ones: 2 server threads unless the row says, wrk on 4 CPUs.
LAST_MEASURED = {
    "get1": "0.92", "get2": "0.83", "get4": "0.81", "nosession": "0.74",
    "post64k": "1.44 (h2o 0.89)", "post1m": "1.32 (h2o 1.02)",
    "get1c8": "0.95", "get2c8": "0.81", "get4c8": "0.80", "nosessionc8": "0.93",
    "post64kc8": "1.45 (h2o 0.91)", "post1mc8": "1.30 (h2o 1.10)",
    "c1000": "0.85", "c1": "p50 1.02", "tunnel": "0.92", "syscalls": "2.07 (nginx 2.06)",
    "rss": "1.35 KiB (nginx 0.51)", "startup": "4.0 ms, 9.8 ms",
    "gzip64k": "0.69", "https": "1.00", "h2": "1.96", "tlsnew": "0.92", "rsstls": "14.46 KiB (nginx 14.11)",
}


def build_rows(answers_lengths):
    small, large = answers_lengths
    rows = []
    for connections in (CONNECTIONS, 8):
        suffix = "" if connections == CONNECTIONS else f"c{connections}"
        many = "" if connections == CONNECTIONS else f", {connections} connections"
        for threads in (1, 2, 4):
            rows.append(ThroughputRow(
                f"get{threads}{suffix}", f"GET TEcho/Echo/hello, session kept, {threads} thread"
                + ("s" if threads > 1 else "") + many, LAST_MEASURED[f"get{threads}{suffix}"], ">= 1.05, p99 <= 1.2x", threads,
                peers_of(Load(connections=connections)), [("nginx", "rps", ">=", 1.05), ("nginx", "p99", "<=", 1.2)],
                ("rps", "p99")))
        rows.append(ThroughputRow(
            f"nosession{suffix}", "the same without a session header (a session is created)" + many,
            LAST_MEASURED[f"nosession{suffix}"], ">= 1.0", 2, peers_of(Load(session=False, connections=connections),
                                                                     with_stub=False), [("nginx", "rps", ">=", 1.0)]))
        for key, size, body in (("post64k", "64 KiB", small), ("post1m", "1 MiB", large)):
            rows.append(ThroughputRow(
                f"{key}{suffix}", f"POST echo of a {size} JSON string{many} ({POST_PEERS})",
                LAST_MEASURED[f"{key}{suffix}"], ">= 1.0, h2o >= 0.8, p50 spread <= 10 %", 2,
                peers_of(Load("POST", ECHO_PATH, body_file=body, connections=connections)),
                [("nginx", "rps", ">=", 1.0), ("h2o", "rps", ">=", 0.8), ("spread", "p50", "<=", 0.10)]))
    rows += [
        ThroughputRow("c1000", "1000 connections", LAST_MEASURED["c1000"], ">= 1.0", 2,
                      peers_of(Load(connections=1000), with_stub=False), [("nginx", "rps", ">=", 1.0)]),
        ThroughputRow("c1", "1 connection (latency, p50)", LAST_MEASURED["c1"], "p50 <= 1.05x", 2,
                      peers_of(Load(connections=1), with_stub=False), [("nginx", "p50", "<=", 1.05)], ("p50", "rps")),
        ThroughputRow("tunnel", "tunnel execute, as a ratio to the REST GET", LAST_MEASURED["tunnel"], ">= 0.95", 2,
                      [], [("REST GET", "rps", ">=", 0.95)]),
        ThroughputRow("gzip64k", f"GET of a {ORDERS_BYTES // 1024} KiB JSON answer, gzip'd at zlib's level 1",
                      LAST_MEASURED["gzip64k"], "none set", 2,
                      # The host's same answer uncoded tells what coding costs it.
                      peers_of(Load(path=ORDERS_PATH, gzip=True), with_stub=False)
                      + [("host, uncoded", "host", Load(path=ORDERS_PATH))], [], ("rps", "p99")),
        ThroughputRow("https", "HTTPS/1.1 keep-alive GET (wrk over TLS)", LAST_MEASURED["https"], ">= 1.0", 2,
                      peers_of(Load(tls=True)), [("nginx", "rps", ">=", 1.0)], ("rps", "p99")),
        ThroughputRow("h2", f"HTTP/2 GET (h2load, {H2_CONNECTIONS} connections of {H2_STREAMS} streams)",
                      LAST_MEASURED["h2"], ">= 1.0", 2,
                      peers_of(Load(client="h2load", tls=True, connections=H2_CONNECTIONS)),
                      [("nginx", "rps", ">=", 1.0)], ("rps", "p99")),
        # A TLS client's handshake costs about three times the server's
        # (it decodes and checks the certificate): one server thread, and the
        # client on every other CPU.
        ThroughputRow("tlsnew", f"new TLS connections/s, 1 thread (openssl s_time -new, {HANDSHAKE_CLIENTS} at once: "
                      "a full handshake and one GET each)", LAST_MEASURED["tlsnew"], ">= 0.9", 1,
                      peers_of(Load(client="s_time", tls=True, connections=HANDSHAKE_CLIENTS)),
                      [("nginx", "rps", ">=", 0.9)], spare_server_cpus=True),
        Row("rss", f"RSS per idle keep-alive connection ({IDLE_CONNECTIONS} connections)", LAST_MEASURED["rss"],
            "<= 1.5 KiB", 2),
        Row("rsstls", f"RSS per idle TLS connection ({IDLE_TLS_CONNECTIONS} connections, handshaken, one GET each)",
            LAST_MEASURED["rsstls"], "<= 2x nginx", 2),
        Row("startup", "start-up: exec to the first answer, 1 and 100 packages", LAST_MEASURED["startup"], "kept", 2),
    ]
    return rows


def spread(values, unit_format):
    return f"{unit_format(statistics.median(values))} ({unit_format(min(values))}..{unit_format(max(values))})"


def passes(value, comparison, goal):
    return value >= goal if comparison == ">=" else value <= goal


class Bench:
    def __init__(self, work, servers_cpus, client_cpus):
        self.work = work
        self.server_cpus = servers_cpus
        self.client_cpus = client_cpus
        servers = [Host(work), Nginx(work), H2o(work), HttpLayerAlone(work)]
        if COMPARE_BUILD_DIR:
            servers.append(Host(work, COMPARE_BUILD_DIR, "compare"))
        self.servers = {server.key: server for server in servers}
        # The session each server's requests keep: the host's, which the
        # peers answer with, or another host's own.
        self.sessions = {}
        self.summary = []  # (title, before, measured text, peer text, goal, mark)
        self.syscalls = {}  # row key: {label: system calls per request}
        self.session_id = ""
        self.answers = None

    # Start and stop every server at a thread count.
    def start_all(self, threads, keys=("host", "nginx", "h2o", "stub"), with_bodies=True):
        cpus = self.server_cpus[:threads]
        host = self.servers["host"]
        host.start(threads, cpus, None)
        self.session_id = host.open_session()
        self.answers = host_answers(self.work, host, {SESSION: self.session_id}, with_bodies)
        if COMPARE_BUILD_DIR and "stub" in keys:
            keys += ("compare",)
        for key in keys:
            if key != "host":
                self.servers[key].start(threads, cpus, self.answers)
            server = self.servers[key]
            self.sessions[key] = server.open_session() if isinstance(server, Host) and key != "host" \
                else self.session_id
            if key == "compare" and with_bodies:
                add_orders(server.port, {SESSION: self.sessions[key]})

    def stop_all(self):
        for server in self.servers.values():
            server.stop()

    def check_answers(self, row):
        """Every contender answers the row's request with the host's bytes (gzip'd where the row asks), over
        TLS with the offered protocol and cipher, and HTTP/2 where the row's client speaks it."""
        for label, key, load in row.contenders:
            server = self.servers[key]
            headers = load.headers(self.sessions[key])
            body = None
            expected = self.answers.orders if load.path == ORDERS_PATH else self.answers.hello
            if load.body_file is not None:
                body = load.body_file.read_bytes()
                headers["Content-Type"] = "application/json"
                expected = self.answers.hello if load.path == TUNNEL_PATH else self.answers.bodies[len(body)][1]
            port = server.tls_port if load.tls else server.port
            if load.tls:
                self.check_tls(label, port, "h2" if load.client == "h2load" else "http/1.1")
            status, answer_headers_got, header_bytes, content = call(port, load.method, load.path, body, headers,
                                                                     tls=load.tls)
            if load.gzip:
                if answer_headers_got.get("content-encoding") != "gzip":
                    raise Failure(f"{label} answered {load.method} {load.path} with Accept-Encoding: gzip uncoded")
                row.coded_bytes[label] = len(content)
                content = gzip.decompress(content)
            if status != 200 or content != expected:
                raise Failure(f"{label} answered {load.method} {load.path} with {status} and {len(content)} bytes "
                              f"({content[:80]!r}), not the {len(expected)} bytes of the host's answer")
            missing = [name for name in answer_headers() if name.lower() not in answer_headers_got]
            if missing:
                raise Failure(f"{label} answered {load.method} {load.path} without {', '.join(missing)}")
            row.header_bytes[label] = header_bytes

    @staticmethod
    def check_tls(label, port, protocol):
        """The server on port negotiates TLS_OFFER, and ALPN's protocol when offered h2 and http/1.1."""
        *offer, chosen = negotiated(port)
        if tuple(offer) != TLS_OFFER or (protocol == "h2" and chosen != "h2"):
            raise Failure(f"{label} negotiated {' '.join(offer)} and {chosen} on port {port}, "
                          f"not {' '.join(TLS_OFFER)}{' and h2' if protocol == 'h2' else ''}")

    def sits_out(self, key, load):
        """Why a server sits out a load: a build of the host from before its TLS listener, or from before
        HTTP/2 over TLS; None when it serves the load."""
        server = self.servers[key]
        if not load.tls:
            return None
        if not server.serves_tls():
            return "no TLS listener"
        if load.client == "h2load" and negotiated(server.tls_port)[2] != "h2":
            return "no HTTP/2 over TLS"
        return None

    def throughput(self, row):
        """{label: [one result per round]}, and the label's system calls per request of a run of its own."""
        self.check_answers(row)
        results = {label: [] for label, _, _ in row.contenders}
        for label, key, load in row.contenders:
            run_load(self.servers[key], load, self.sessions[key], self.clients_of(row), WARMUP)
        for round_index in range(ROUNDS):
            # Each round starts with the next contender, so that none is always first after a pause.
            shift = round_index % len(row.contenders)
            for label, key, load in row.contenders[shift:] + row.contenders[:shift]:
                results[label].append(run_load(self.servers[key], load, self.sessions[key], self.clients_of(row),
                                              DURATION))
                self.truncate_logs()
        syscalls = {}
        for label, key, load in row.contenders:
            syscalls[label] = run_load(self.servers[key], load, self.sessions[key], self.clients_of(row),
                                      min(DURATION, 2), count_syscalls=True)["syscalls"]
            self.truncate_logs()
        return results, syscalls

    def clients_of(self, row):
        """The client's CPUs in a row: CLIENT_CPUS, and those of SERVER_CPUS that the row's servers leave
        when the row says so."""
        return self.client_cpus + (self.server_cpus[row.threads:] if row.spare_server_cpus else [])

    def truncate_logs(self):
        for server in self.servers.values():
            server.truncate_logs()

    def report_throughput(self, row, measured, reference_label="appserver-host"):
        """The reference's ratios to each other contender, and the contenders that the client limited."""
        results, syscalls = measured
        load = row.contenders[0][2]
        client_name = load.client
        print(f"\n{row.title}  [{row.key}; {row.threads} server threads on CPUs "
              f"{cpu_text(self.server_cpus[:row.threads])}, {client_name} on {cpu_text(self.clients_of(row))}, "
              f"{load.connections} {'processes' if client_name == 's_time' else 'connections'}"
              f"{', TLS ' + ' '.join(TLS_OFFER) + ' X25519' if load.tls else ''}]")
        print("  answer header bytes: " + ", ".join(f"{label} {size}" for label, size in row.header_bytes.items()))
        if row.coded_bytes:
            print("  gzip'd answer bytes: " + ", ".join(f"{label} {size}" for label, size in row.coded_bytes.items()))
        # s_time measures no latency: connections per second alone.
        figures = ("rps",) if client_name == "s_time" else ("rps", "p50", "p99")
        unit = "conn/s" if client_name == "s_time" else "req/s"
        limited, shared = set(), set()
        for label, rounds in results.items():
            for errors in sorted({r["errors"] for r in rounds if r["errors"]}):
                print(f"  note: {client_name} saw errors from {label}: {errors}")
            client = statistics.median(r["client_busy"] for r in rounds)
            server = statistics.median(r["server_busy"] for r in rounds)
            waited = statistics.median(r["cpu_wait"] for r in rounds)
            if client >= BUSY and server < BUSY:
                limited.add(label)
            # With one server CPU, the server's own threads wait for each
            # other there, and the client's processes outnumber its CPUs.
            if waited > CPU_WAIT and not row.spare_server_cpus:
                shared.add(label)
            latencies = "" if "p50" not in figures else (
                f"   p50 {spread([r['p50'] for r in rounds], lambda v: f'{v:.0f}'):>18} us"
                f"   p99 {spread([r['p99'] for r in rounds], lambda v: f'{v:.0f}'):>20} us")
            print(f"  {label:<18} {spread([r['rps'] for r in rounds], lambda v: f'{v:,.0f}'):>34} {unit}"
                  f"{latencies}   {syscalls[label]:.2f} syscalls/{'conn' if client_name == 's_time' else 'req'}"
                  f"   busy: {client_name} {client:.0%}, server {server:.0%}   CPU wait {waited:.0%}"
                  + (f"   LIMITED BY {client_name.upper()}" if label in limited else "")
                  + ("   CPUS SHARED" if label in shared else ""))
        medians = {label: {figure: statistics.median(r[figure] for r in rounds) for figure in figures}
                   for label, rounds in results.items()}
        reference = medians[reference_label]
        ratios = {}
        for label in medians:
            if label == reference_label:
                continue
            ratios[label] = {figure: reference[figure] / medians[label][figure] for figure in figures}
            # The ratio within each round too: its contenders ran one after the
            # other, so load that came and went between rounds cancels out.
            by_round = [mine["rps"] / theirs["rps"] for mine, theirs in zip(results[reference_label], results[label])]
            print(f"  {reference_label}/{label}: " + ", ".join(
                f"{'req/s' if figure == 'rps' else figure} {ratios[label][figure]:.2f}" for figure in figures)
                + f"; {unit} within each round {spread(by_round, lambda v: f'{v:.2f}')}")
        ratios["spread"] = {figure: (max(r[figure] for r in results[reference_label]) -
                                     min(r[figure] for r in results[reference_label])) / reference[figure]
                            for figure in figures}
        self.syscalls[row.key] = syscalls
        return ratios, limited, shared

    def summarize(self, row, measured, columns=("nginx", "h2o"), reference_label="appserver-host"):
        """One summary line: the ratios to the columns' peers, and whether the goal holds; a row where the
        client was the limit of the host or of a peer that the goal names is not judged, nor one without a goal."""
        ratios, limited, shared = measured

        rate = "conn/s" if row.contenders and row.contenders[0][2].client == "s_time" else "req/s"

        def shown(figures):
            return ", ".join(f"{rate if figure == 'rps' else figure} {figures[figure]:.2f}" for figure in row.shown)
        judged = {reference_label} | {peer for peer, _, _, _ in row.checks if peer != "spread"}
        if not row.checks:
            mark = ""
        elif judged & limited:
            mark = f"not judged: {row.contenders[0][2].client} limited {', '.join(sorted(judged & limited))}"
        elif judged & shared:
            mark = f"not judged: CPUs shared with other work ({', '.join(sorted(judged & shared))})"
        else:
            ok = all(passes(ratios[peer][figure], comparison, goal) for peer, figure, comparison, goal in row.checks)
            mark = "pass" if ok else "SHORT"
            spreads = [f"{figure} spread {ratios['spread'][figure]:.0%}" for peer, figure, _, _ in row.checks
                       if peer == "spread"]
            mark += "".join(f" ({text})" for text in spreads)
        texts = [shown(ratios[column]) if column in ratios else "" for column in columns]
        self.summary.append((row.title, row.before, *(texts + [""] * (2 - len(texts))), row.goal, mark))

    def peers_alone(self, row, reason):
        """A TLS row with the peers alone, for a build of the host without what the row needs."""
        ratios, _, _ = self.report_throughput(row, self.throughput(row), reference_label="nginx")
        self.summary.append((row.title, row.before, f"the host has {reason}",
                             f"nginx/h2o {ratios['h2o']['rps']:.2f}", row.goal, "-"))

    def tunnel(self, row):
        host = self.servers["host"]
        status, headers, _, content = call(host.port, "POST", TUNNEL_PATH, json.dumps(
            {"method": "prepare", "params": [1, None, "AppServer.ServerMethod", "TEcho.Echo"]}),
            {SESSION: self.session_id, "Content-Type": "application/json"})
        if status != 200:
            raise Failure(f"the tunnel's prepare of TEcho.Echo answered {status}: {content[:200]!r}")
        handle = json.loads(content)["result"][0]["handle"]
        execute = self.work / "tunnel-execute.json"
        execute.write_text(json.dumps({"method": "execute", "params": [handle, "hello"]}))
        row.contenders = [("REST GET", "host", Load()),
                          ("tunnel execute", "host", Load("POST", TUNNEL_PATH, body_file=execute))]
        measured = self.report_throughput(row, self.throughput(row), reference_label="tunnel execute")
        self.summarize(row, measured, columns=("REST GET",), reference_label="tunnel execute")

    def idle_connections(self, tls=False):
        """Bytes per idle keep-alive connection, each having served one request (over TLS: handshaken
        first), of host, nginx and h2o."""
        row_result = {}
        request = (f"GET {HELLO_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n{SESSION}: {{}}\r\n\r\n")
        count = IDLE_TLS_CONNECTIONS if tls else IDLE_CONNECTIONS
        keys = [key for key in ("host", "nginx", "h2o") if not tls or self.servers[key].serves_tls()]
        for round_index in range(ROUNDS):
            for key in keys:
                # Fresh servers each round, which have not seen a large body,
                # so that memory an earlier row, round or body left in the
                # allocator does not hide what connections take.
                self.start_all(2, keys=("host", key), with_bodies=False)
                server = self.servers[key]
                port = server.tls_port if tls else server.port
                wanted = request.format(self.session_id).encode()
                self.open_idle(port, wanted, 100, tls)
                before = resident_kib(server.process.pid)
                sockets = self.open_idle(port, wanted, count, tls)
                time.sleep(0.2)
                after = resident_kib(server.process.pid)
                for connection in sockets:
                    connection.close()
                row_result.setdefault(server.label, []).append((after - before) * 1024 / count)
                self.stop_all()
        return row_result

    def open_idle(self, port, request, count, tls):
        """count connections to port, each having sent request and read its answer."""
        own_cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.client_cpus)
        sockets = []
        context = client_tls_context() if tls else None
        try:
            for _ in range(count):
                number = len(sockets) + 1
                connection = socket.create_connection(("127.0.0.1", port))
                if context is not None:
                    connection = context.wrap_socket(connection, server_hostname="127.0.0.1")
                sockets.append(connection)
                connection.sendall(request)
                received = b""
                while b"\r\n\r\n" not in received:
                    received += receive(connection)
                head, _, rest = received.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                while len(rest) < length:
                    rest += receive(connection)
        except OSError as error:
            for connection in sockets:
                connection.close()
            raise Failure(f"idle connection {number} of {count} to port {port} failed: {error}") from None
        finally:
            os.sched_setaffinity(0, own_cpus)
        return sockets

    def startup(self):
        results = {}
        for packages, folder in ((1, "one"), (100, "hundred")):
            directory = BUILD_DIR / "bench-startup" / folder
            count = len(list(directory.glob("*.sm.catalog.so")))
            if count != packages:
                raise Failure(f"{directory} holds {count} packages, not {packages}")
            times = []
            for round_index in range(ROUNDS + 1):
                took = self.time_startup(directory)
                if round_index > 0:  # the first one fills the page cache
                    times.append(took)
            results[packages] = times
        return results

    def time_startup(self, directory):
        output = open(self.work / "startup.out", "wb")
        start = time.perf_counter()
        process = subprocess.Popen(["taskset", "-c", cpu_text(self.server_cpus[:2]), str(directory / "appserver-host"),
                                    "/console", "/port", str(PORTS["startup"]), "/threads", "2"],
                                   stdout=output, stderr=subprocess.STDOUT)
        output.close()
        try:
            deadline = start + 30
            while True:
                if process.poll() is not None:
                    raise Failure(f"{directory}/appserver-host ended with {process.returncode}: "
                                  f"{(self.work / 'startup.out').read_text()[-500:]}")
                if time.perf_counter() > deadline:
                    raise Failure(f"{directory}/appserver-host did not answer within 30 s")
                try:
                    if call(PORTS["startup"], "GET", "/appserver/health", timeout=5)[0] == 200:
                        return (time.perf_counter() - start) * 1000
                except OSError:
                    time.sleep(0.0005)
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=20)

    def run(self, rows):
        by_threads = {}
        for row in rows:
            if row.key in ("rss", "rsstls", "startup"):
                continue
            if row.threads > len(self.server_cpus):
                print(f"\n{row.title}: skipped, it needs {row.threads} server CPUs and SERVER_CPUS has "
                      f"{len(self.server_cpus)}")
                self.summary.append((row.title, row.before, "skipped", "", row.goal, "-"))
                continue
            if row.threads > len(self.client_cpus):
                # With fewer CPUs than the servers, wrk would measure itself.
                print(f"\n{row.title}: skipped, its {row.threads} server threads need as many CPUs for wrk, "
                      f"and CLIENT_CPUS has {len(self.client_cpus)}")
                self.summary.append((row.title, row.before, "skipped", "", row.goal, "-"))
                continue
            by_threads.setdefault(row.threads, []).append(row)
        for threads, group in by_threads.items():
            self.start_all(threads, keys=("host", "nginx", "h2o", "stub"))
            try:
                for row in group:
                    reasons = {key: self.sits_out(key, load) for _, key, load in row.contenders}
                    row.contenders = [(label, key, load) for label, key, load in row.contenders
                                      if reasons[key] is None]
                    if row.key == "tunnel":
                        self.tunnel(row)
                    elif reasons.get("host"):
                        self.peers_alone(row, reasons["host"])
                    else:
                        self.summarize(row, self.report_throughput(row, self.throughput(row)))
            finally:
                self.stop_all()
        for row in rows:
            if row.key in ("rss", "rsstls"):
                self.report_rss(row, self.idle_connections(tls=row.key == "rsstls"))
            elif row.key == "startup":
                self.report_startup(row, self.startup())
        order = {row.title: index for index, row in enumerate(rows)}
        if "get2" in self.syscalls:
            counted = self.syscalls["get2"]
            title = "system calls per keep-alive GET (get2)"
            order[title] = order[next(row.title for row in rows if row.key == "get2")] + 0.5
            self.summary.append((title, LAST_MEASURED["syscalls"], f"{counted['appserver-host']:.2f} "
                                 f"(nginx {counted['nginx']:.2f})", f"h2o {counted['h2o']:.2f}", "<= 2.1",
                                 "pass" if counted["appserver-host"] <= 2.1 else "SHORT"))
        # The summary in the order of the rows.
        self.summary.sort(key=lambda entry: order.get(entry[0], 0))

    def report_rss(self, row, results):
        print(f"\n{row.title}  [{row.key}; 2 server threads, fresh servers each round]")
        for label, values in results.items():
            print(f"  {label:<18} {spread(values, lambda v: f'{v / 1024:.2f}')} KiB per connection")
        nginx = statistics.median(results["nginx"]) / 1024
        h2o = statistics.median(results["h2o"]) / 1024
        if "appserver-host" not in results:
            self.summary.append((row.title, row.before, f"the host has no TLS listener (nginx {nginx:.2f} KiB)",
                                 f"h2o {h2o:.2f} KiB", row.goal, "-"))
            return
        host = statistics.median(results["appserver-host"]) / 1024
        holds = host <= 2 * nginx if row.key == "rsstls" else host <= 1.5
        self.summary.append((row.title, row.before, f"{host:.2f} KiB (nginx {nginx:.2f} KiB)", f"h2o {h2o:.2f} KiB",
                             row.goal, "pass" if holds else "SHORT"))

    def report_startup(self, row, results):
        print(f"\n{row.title}  [{row.key}; /threads 2, until GET /appserver/health answers 200]")
        for packages, values in results.items():
            print(f"  {packages:>3} package{'s' if packages > 1 else ' '} {spread(values, lambda v: f'{v:.1f}')} ms")
        text = ", ".join(f"{packages}: {statistics.median(values):.1f} ms" for packages, values in results.items())
        self.summary.append((row.title, row.before, text, "", row.goal, ""))

    def print_summary(self):
        widths = [max(len(str(entry[column])) for entry in self.summary + [SUMMARY_HEAD]) for column in range(6)]
        for entry in [SUMMARY_HEAD] + self.summary:
            print("  ".join(str(value).ljust(width) for value, width in zip(entry, widths)).rstrip())


SUMMARY_HEAD = ("request", "host/nginx last time", "host/nginx now", "host/h2o now", "goal", "")


def main():
    started = time.monotonic()
    selected = [key for key in os.environ.get("ROWS", "").replace(" ", ",").split(",") if key]
    work = Path(tempfile.mkdtemp(prefix="appserver-bench-", dir="/dev/shm" if Path("/dev/shm").is_dir() else None))
    try:
        body_lengths = (work / f"body-{len(json_string_body(64 * 1024))}.json",
                        work / f"body-{len(json_string_body(1024 * 1024))}.json")
        make_certificate(work)
        rows = build_rows(body_lengths)
        known = [row.key for row in rows]
        unknown = [key for key in selected if key not in known]
        if unknown:
            raise Failure(f"ROWS names {', '.join(unknown)}, which are no rows; the rows are {', '.join(known)}")
        if selected:
            rows = [row for row in rows if row.key in selected]
        server_cpus, client_cpus = pick_cpus(max(row.threads for row in rows))
        peer_logs = (f"with their access logs in files, nginx's buffered as the host's (4 KiB, flushed every "
                     f"{HOST_LOG_FLUSH_MS} ms; {H2O_LOG_NOTE})" if PEER_ACCESS_LOG else "without access logs")
        # The host reads the first of these that exists (docs/configuration.md).
        files = [path for path in (BUILD_DIR / "bin" / "appserver.json", Path("/etc/appserver/appserver.json"))
                 if path.exists()]
        settings = (f"the settings of {files[0]}" if files else
                    "no configuration file, so every other setting its default: the limits, the sessions' "
                    "limits, every endpoint, the access log on")
        bench = Bench(work, server_cpus, client_cpus)
        tls = (f" /tls-port {TLS_PORTS['host']} /tls-certificate FILE /tls-key FILE" if bench.servers["host"].serves_tls()
               else " (a build without a TLS listener: the TLS rows run the peers alone)")
        print(f"appserver-host as a user starts it: /console /port 80 /threads T{tls}, {settings} (standard output "
              f"in a file); nginx and h2o {peer_logs}; every TLS listener with one ECDSA P-256 certificate made "
              f"for the run, every TLS client offering {' '.join(TLS_OFFER)} and X25519 alone (OPENSSL_CONF); "
              f"servers on CPUs {cpu_text(server_cpus)} (the first T), clients on {cpu_text(client_cpus)} (a row "
              f"whose client threads were {BUSY:.0%} busy and the server less is the client's limit and not judged); "
              f"{ROUNDS} interleaved rounds of {DURATION} s, medians (min..max). \"HTTP layer alone\" is "
              f"appserver-bench-stub-server: the host's HTTP server with a handler that returns the same bytes, "
              f"without the method layer, sessions and access log")
        try:
            bench.run(rows)
        finally:
            bench.stop_all()
        print("\nSummary (ratios of medians; for req/s higher is better, for latency and memory lower):")
        bench.print_summary()
        print(f"\ntotal time {time.monotonic() - started:.0f} s")
    except Failure as failure:
        print(f"bench: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
