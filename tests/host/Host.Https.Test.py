#!/usr/bin/env python3
"""The real host serving HTTPS, with certificates made at test time by the openssl command line.

    Host.Https.Test.py <appserver-host>

In the test's own network namespace the host serves plain HTTP on port 80
and HTTPS on 443, as a console host. The test calls it over TLS 1.2 and 1.3
with Python's ssl module (OpenSSL), reads the metrics and the access log,
and checks what the TLS port refuses. Then it renews the certificate with
the same key and sends SIGUSR1, the service's reload: new handshakes get
the new certificate. A certificate of another key fails the reload, which
says so and keeps the old one. Last, a key that others may read stops the
start, and "only" serves TLS alone.
"""

import contextlib
import json
import os
import runpy
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SESSION_HEADER = "X-AppServer-Session"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


AUTHORITY = runpy.run_path(str(Path(__file__).resolve().parents[1] / "support" / "Test.Authority.py"))
Certificates = AUTHORITY["Certificates"]


def first_certificate_der(chain):
    text = chain.read_text()
    end = text.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")
    return ssl.PEM_cert_to_DER_cert(text[:end] + "\n")


def client_context(ca, version=None, ciphers=None):
    context = ssl.create_default_context(cafile=str(ca))
    context.set_alpn_protocols(["http/1.1"])
    if version is not None:
        context.minimum_version = context.maximum_version = version
    if ciphers is not None:
        context.set_ciphers(ciphers)
    return context


@contextlib.contextmanager
def tls_connection(context, port=443):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as plain:
        with context.wrap_socket(plain, server_hostname="localhost") as secure:
            yield secure


def exchange(connection, path, headers=None):
    """(status, headers, body) of GET path on a kept-alive connection."""
    lines = [f"GET {path} HTTP/1.1", "Host: localhost"] + [f"{name}: {value}" for name, value in (headers or {}).items()]
    connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        check(chunk, f"the connection closed before the answer to {path}: {data!r}")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    status_line, *fields = head.decode("latin-1").split("\r\n")
    answer_headers = {name.lower(): value.strip() for name, value in (field.split(":", 1) for field in fields)}
    length = int(answer_headers.get("content-length", "0"))
    while len(body) < length:
        chunk = connection.recv(65536)
        check(chunk, f"the connection closed inside the answer to {path}")
        body += chunk
    return int(status_line.split(" ")[1]), answer_headers, body


def https_get(context, path, port=443):
    with tls_connection(context, port) as connection:
        return exchange(connection, path)


def served_certificate(context):
    with tls_connection(context) as connection:
        return connection.getpeercert(binary_form=True)


def answers(context, port=443):
    try:
        return https_get(context, "/appserver/health", port)[0] == 200
    except (OSError, Failure):
        return False


def wait_for(condition, what, seconds=20, host=None):
    deadline = time.monotonic() + seconds
    while not condition():
        if host is not None and host.process.poll() is not None:
            raise Failure(f"the host ended ({host.process.returncode}) while waiting for {what}:\n{host.output()}")
        check(time.monotonic() < deadline,
              f"{what}: not within {seconds} s" + (":\n" + host.output() if host is not None else ""))
        time.sleep(0.05)


class Host:
    def __init__(self, program, scratch, settings):
        self.log = scratch / "host.log"
        self.errors = scratch / "host.errors"
        config = scratch / "appserver.json"
        config.write_text(json.dumps(settings))
        with open(self.log, "wb") as output, open(self.errors, "wb") as errors:
            self.process = subprocess.Popen([program, "/console", "/config", str(config)], stdout=output,
                                            stderr=errors)

    def output(self):
        return self.log.read_text(errors="replace") + self.errors.read_text(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        return self.process.wait(20)


def metric(context, name, labels):
    status, _, body = https_get(context, "/appserver/metrics")
    check(status == 200, f"the metrics over TLS answered {status}")
    wanted = name + "{" + ",".join(f'{key}="{value}"' for key, value in labels.items()) + "} "
    for line in body.decode().splitlines():
        if line.startswith(wanted):
            return float(line[len(wanted):])
    raise Failure(f"no sample {wanted.strip()} in the metrics:\n{body.decode()}")


def check_serving(host, context, certificates):
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        with tls_connection(client_context(certificates.ca, version)) as connection:
            status, headers, body = exchange(connection, "/appserver/rest/TEcho/Echo/secure")
            check((status, body) == (200, b'{"result":["secure"]}'), f"{version.name}: {status} {body!r}")
            check(connection.selected_alpn_protocol() == "http/1.1",
                  f"{version.name} negotiated {connection.selected_alpn_protocol()!r}")
            # The session goes on over the same connection, as over plain HTTP.
            session = headers.get(SESSION_HEADER.lower())
            check(session, f"{version.name}: no session header in {headers}")
            added = exchange(connection, "/appserver/rest/TOrders/Add/apple", {SESSION_HEADER: session})
            counted = exchange(connection, "/appserver/rest/TOrders/Count", {SESSION_HEADER: session})
            check(added[0] == 200 and counted[2] == b'{"result":[1]}', f"{version.name}: the session: {counted}")
    status, _, body = https_get(context, "/appserver/health")
    check(status == 200 and b'"status"' in body, f"the health check over TLS: {status} {body!r}")
    with socket.create_connection(("127.0.0.1", 80), timeout=5) as plain:
        status, _, _ = exchange(plain, "/appserver/rest/TEcho/Echo/plain")
        check(status == 200, f"plain HTTP beside TLS answered {status}")

    # CBC suites and key exchanges without forward secrecy are not offered.
    try:
        served_certificate(client_context(certificates.ca, ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-SHA"))
        raise Failure("a TLS 1.2 handshake with a CBC suite passed")
    except ssl.SSLError:
        pass

    # Plain HTTP on the TLS port gets a close, not an answer.
    with socket.create_connection(("127.0.0.1", 443), timeout=5) as confused:
        confused.sendall(b"GET /appserver/health HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            got = confused.recv(4096)
        except ConnectionResetError:
            got = b""
        check(not got.startswith(b"HTTP/"), f"plain HTTP on the TLS port was answered: {got!r}")
    # A TLS hello on the plain port is refused at once, not after the header deadline.
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", 80), timeout=5) as plain:
        try:
            with context.wrap_socket(plain, server_hostname="localhost"):
                raise Failure("a TLS handshake on the plain port passed")
        except (ssl.SSLError, ConnectionResetError, OSError) as error:
            check(not isinstance(error, Failure), str(error))
    check(time.monotonic() - started < 2, f"a TLS hello on the plain port took {time.monotonic() - started:.1f} s")

    with tls_connection(context) as held:
        exchange(held, "/appserver/rest/TEcho/Echo/held")
        check(metric(context, "appserver_connections_open", {"tls": "true"}) >= 2,
              "the TLS connections open are not counted")
    deadline = time.monotonic() + 10
    while b"/appserver/rest/TEcho/Echo/secure " not in host.log.read_bytes():
        check(time.monotonic() < deadline, "the access log has no line of the TLS requests:\n" + host.output())
        time.sleep(0.02)


def check_reload(host, context, certificates, key, chain):
    before = served_certificate(context)
    check(before == first_certificate_der(chain), "the host does not serve its certificate")
    # Renewed with the same key, written in place as an ACME client does.
    renewed = certificates.certificate(key, "renewed.pem")
    chain.write_text(renewed.read_text())
    host.process.send_signal(signal.SIGUSR1)
    # The reload's own line: the server also reads changed files by itself, once a second.
    wait_for(lambda: b"read the TLS certificate and key again" in host.log.read_bytes(), "the reload's line",
             host=host)
    check(served_certificate(context) == first_certificate_der(renewed),
          "the renewed certificate is not served after SIGUSR1")
    with socket.create_connection(("127.0.0.1", 80), timeout=5) as plain:
        check(exchange(plain, "/appserver/health")[0] == 200, "plain HTTP after the reload")

    # A certificate of another key: the reload fails, says so, and keeps what serves.
    other = certificates.certificate(certificates.key("other-key.pem"), "other.pem")
    chain.write_text(other.read_text())
    host.process.send_signal(signal.SIGUSR1)
    wait_for(lambda: b"cannot read the TLS files again" in host.errors.read_bytes(), "the failed reload's message",
             host=host)
    check(str(chain) in host.errors.read_text(errors="replace") or str(key) in host.errors.read_text(errors="replace"),
          "the failed reload does not name the files:\n" + host.output())
    check(served_certificate(context) == first_certificate_der(renewed), "a failed reload changed the certificate")
    check(host.process.poll() is None, "a failed reload ended the host")


def check_refused_key(program, scratch, certificates):
    key = certificates.key("open-key.pem")
    chain = certificates.certificate(key, "open.pem")
    key.chmod(0o644)
    host = Host(program, scratch, {"tls": {"certificate": str(chain), "key": str(key)}})
    code = host.process.wait(20)
    check(code == 3, f"a key others may read: exit code {code}, not 3, the code of bad settings\n{host.output()}")
    errors = host.errors.read_text(errors="replace")
    check(str(key) in errors and "chmod" in errors, f"the refusal names no key and no fix: {errors}")
    check("Serving" not in host.output(), "the host served with a key others may read")


def check_tls_only(program, scratch, certificates, context):
    key = certificates.key("only-key.pem")
    host = Host(program, scratch, {"tls": {"certificate": str(certificates.certificate(key, "only.pem")),
                                           "key": str(key), "only": True}})
    try:
        wait_for(lambda: answers(context), "HTTPS alone on 443", host=host)
        with socket.socket() as probe:
            check(probe.connect_ex(("127.0.0.1", 80)) != 0, "plain HTTP listens with tls.only")
        wait_for(lambda: "on TLS port 443 (https://127.0.0.1/)" in host.output(), "the serving line", host=host)
    finally:
        check(host.stop() == 0, "the host with tls.only did not stop cleanly:\n" + host.output())


def main():
    program = Path(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="appserver-https-") as scratch:
        scratch = Path(scratch)
        os.chmod(scratch, 0o755)
        certificates = Certificates(scratch)
        context = client_context(certificates.ca)
        key = certificates.key("key.pem")
        chain = certificates.certificate(key, "chain.pem")
        try:
            serving = scratch / "serving"
            serving.mkdir()
            host = Host(program, serving, {"tls": {"certificate": str(chain), "key": str(key)}})
            try:
                wait_for(lambda: answers(context), "the host answering over TLS on 443", host=host)
                wait_for(lambda: "on port 80 (http://127.0.0.1/) and TLS port 443 (https://127.0.0.1/)" in host.output(),
                         "the serving line", host=host)
                check_serving(host, context, certificates)
                check_reload(host, context, certificates, key, chain)
            finally:
                code = host.stop()
            check(code == 0, f"the host exited with {code}:\n{host.output()}")
            for name in ("refused", "only"):
                (scratch / name).mkdir()
            check_refused_key(program, scratch / "refused", certificates)
            check_tls_only(program, scratch / "only", certificates, context)
        except Failure as failure:
            print(failure, file=sys.stderr)
            return 1
    print("HTTPS serves beside HTTP, refuses what it should, reloads its certificate on SIGUSR1 and keeps the "
          "old one when the new one fails")
    return 0


if __name__ == "__main__":
    sys.exit(main())
