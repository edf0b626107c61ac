#!/usr/bin/env python3
"""The soak test's clients: many connections from one process (asyncio), each
phase bounded in time. Prints one JSON object with what it saw; bench/soak.sh
turns it into the table. Reads the host's resident memory from /proc itself,
at the moments that matter.

  Soak.Client.py slow    PORT PID CONNECTIONS SECONDS INTERVAL
  Soak.Client.py idle    PORT PID CONNECTIONS SESSION WAIT
  Soak.Client.py exhaust PORT PID CONNECTIONS TIMEOUT
  Soak.Client.py sleep   PORT PID CALLS MILLISECONDS
  Soak.Client.py chunks  PORT PID CONNECTIONS SECONDS
  Soak.Client.py readers PORT PID CONNECTIONS BYTES SECONDS
"""
import asyncio
import json
import os
import signal
import socket
import sys
import time

HOST = "127.0.0.1"
HELLO = "/appserver/rest/TEcho/Echo/hello"


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    """The processor time the process has used, in all its threads."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def quantile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class TLag:
    """How late this process's own event loop runs, which every time it
    takes is off by: with thousands of connections it is busy."""

    def __init__(self):
        self.worst = 0.0
        self.running = True

    async def watch(self):
        while self.running:
            before = time.monotonic()
            await asyncio.sleep(0.1)
            self.worst = max(self.worst, time.monotonic() - before - 0.1)


def request(target, session=None, keep_alive=True):
    lines = [f"GET {target} HTTP/1.1", f"Host: {HOST}"]
    if session:
        lines.append(f"X-AppServer-Session: {session}")
    if not keep_alive:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


async def read_response(reader):
    """The status of one response, its body read by Content-Length."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    await reader.readexactly(length)
    return status


def close(writer):
    try:
        writer.close()
    except (ConnectionError, OSError):
        pass


class TSlowConnection(asyncio.Protocol):
    """Sends a header that never ends, a byte every interval, and tells its
    owner how long the connection lived from its first byte. Callbacks, not
    a task per connection: ten thousand of them keep one loop on time."""

    # No deadline lets the header grow to the size limit at this pace.
    HEADER = f"GET {HELLO} HTTP/1.1\r\nHost: {HOST}\r\nX-Slow: ".encode() + b"x" * 100000

    def __init__(self, interval, on_end):
        self.interval = interval
        self.on_end = on_end
        self.sent = 0
        self.timer = None
        self.transport = None
        self.first_byte = None
        self.by_server = True

    def connection_made(self, transport):
        self.transport = transport
        self.first_byte = time.monotonic()
        self.send_next()

    def send_next(self):
        self.transport.write(self.HEADER[self.sent:self.sent + 1])
        self.sent += 1
        self.timer = asyncio.get_running_loop().call_later(self.interval, self.send_next)

    def data_received(self, data):
        # An answer (a refusal) ends it as well.
        self.transport.close()

    def connection_lost(self, exc):
        if self.timer:
            self.timer.cancel()
        self.on_end(self, time.monotonic() - self.first_byte)

    def close_by_client(self):
        self.by_server = False
        self.transport.close()


async def slow(port, pid, connections, seconds, interval):
    """Connections that send a header a byte every INTERVAL seconds, opened
    again whenever the server closes one, for SECONDS."""
    loop = asyncio.get_running_loop()
    end = time.monotonic() + seconds
    lifetimes, failures, peak_rss = [], [0], [0]
    live = set()
    done = asyncio.Event()

    reconnects = set()

    def ended(connection, lifetime):
        live.discard(connection)
        if connection.by_server:
            lifetimes.append(lifetime)
            if time.monotonic() < end:
                task = loop.create_task(open_one(0))
                reconnects.add(task)
                task.add_done_callback(reconnects.discard)
        if not live and time.monotonic() >= end:
            done.set()

    async def open_one(delay):
        await asyncio.sleep(delay)
        while time.monotonic() < end:
            try:
                _, connection = await loop.create_connection(lambda: TSlowConnection(interval, ended), HOST, port)
                live.add(connection)
                return
            except OSError:
                failures[0] += 1
                await asyncio.sleep(interval)

    lag = TLag()
    lag_watcher = asyncio.create_task(lag.watch())
    # The clients arrive over one interval, as slow clients come and go.
    openers = [asyncio.create_task(open_one(index * interval / connections)) for index in range(connections)]
    while time.monotonic() < end:
        peak_rss[0] = max(peak_rss[0], rss_bytes(pid))
        await asyncio.sleep(min(1, max(0, end - time.monotonic())))
    await asyncio.gather(*openers, *reconnects)
    for connection in list(live):
        connection.close_by_client()
    if live:
        await asyncio.wait_for(done.wait(), 10)
    lag.running = False
    await lag_watcher
    return {
        "client_lag_max": lag.worst,
        "closed_by_server": len(lifetimes),
        "close_after_p50": quantile(lifetimes, 0.5),
        "close_after_min": quantile(lifetimes, 0.0),
        "close_after_max": quantile(lifetimes, 1.0),
        "connect_failures": failures[0],
        "peak_rss": peak_rss[0],
    }


class TIdleConnection(asyncio.Protocol):
    """Makes one call, keeps the connection and stays silent; tells its
    owner the call's status, then how long after it the server closed."""

    def __init__(self, request_bytes, on_answer, on_end):
        self.request_bytes = request_bytes
        self.on_answer = on_answer
        self.on_end = on_end
        self.received = b""
        self.status = None
        self.answered_at = None

    def connection_made(self, transport):
        transport.write(self.request_bytes)

    def data_received(self, data):
        if self.status is not None:
            return
        self.received += data
        head, found, body = self.received.partition(b"\r\n\r\n")
        if not found:
            return
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(body) >= length:
            self.status = int(head.split(b" ", 2)[1])
            self.answered_at = time.monotonic()
            self.on_answer(self.status)

    def connection_lost(self, exc):
        if self.status is None:
            self.on_answer(None)
        else:
            self.on_end(time.monotonic() - self.answered_at)


async def idle(port, pid, connections, session, wait):
    """Connections that make one call, keep the connection and stay silent:
    how many were served, the memory they hold, and when the server closes them."""
    loop = asyncio.get_running_loop()
    rss_before = rss_bytes(pid)
    statuses, ends, transports = [], [], []
    all_answered = asyncio.Event()
    all_ended = asyncio.Event()
    request_bytes = request(HELLO, session)

    def answered(status):
        statuses.append(status)
        if len(statuses) == connections:
            all_answered.set()
        if status is None:
            ended(None)

    def ended(after):
        if after is not None:
            ends.append(after)
        if len(ends) + statuses.count(None) == connections:
            all_ended.set()

    async def open_one():
        try:
            transport, _ = await loop.create_connection(
                lambda: TIdleConnection(request_bytes, answered, ended), HOST, port)
            transports.append(transport)
        except OSError:
            answered(None)

    lag = TLag()
    lag_watcher = asyncio.create_task(lag.watch())
    await asyncio.gather(*[open_one() for _ in range(connections)])
    await asyncio.wait_for(all_answered.wait(), wait)
    await asyncio.sleep(1)  # let the last answers' buffers settle
    rss_held = rss_bytes(pid)
    try:
        await asyncio.wait_for(all_ended.wait(), wait)
    except asyncio.TimeoutError:
        pass
    for transport in transports:
        transport.close()
    lag.running = False
    await lag_watcher
    return {
        "client_lag_max": lag.worst,
        "accepted": statuses.count(200),
        "failed": len(statuses) - statuses.count(200),
        "rss_before": rss_before,
        "rss_held": rss_held,
        "closed_by_server": len(ends),
        "close_after_p50": quantile(ends, 0.5),
        "close_after_min": quantile(ends, 0.0),
        "close_after_max": quantile(ends, 1.0),
    }


async def exhaust(port, pid, connections, timeout):
    """Connections opened at once, each making a call and keeping the
    connection: which were answered, which were closed unanswered and how
    soon, which hung; the processor time the host takes while it stays out
    of descriptors with nothing arriving; then how soon a new call is served
    once they close."""
    answered, shed, hung, shed_after = [0], [0], [0], []
    writers = []

    async def one():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            shed[0] += 1
            shed_after.append(0)
            return
        connected = time.monotonic()
        writers.append(writer)
        try:
            writer.write(request(HELLO))
            status = await asyncio.wait_for(read_response(reader), timeout)
            answered[0] += status == 200
        except asyncio.TimeoutError:
            hung[0] += 1
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            shed[0] += 1
            shed_after.append(time.monotonic() - connected)

    await asyncio.gather(*[one() for _ in range(connections)])
    before = cpu_seconds(pid)
    await asyncio.sleep(2)
    busy_while_exhausted = (cpu_seconds(pid) - before) / 2
    for writer in writers:
        close(writer)
    released = time.monotonic()
    recovered_after = None
    while time.monotonic() - released < timeout:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(request(HELLO, keep_alive=False))
            if await asyncio.wait_for(read_response(reader), 1) == 200:
                recovered_after = time.monotonic() - released
                close(writer)
                break
            close(writer)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            pass
        await asyncio.sleep(0.01)
    return {
        "answered": answered[0],
        "closed_unanswered": shed[0],
        "closed_after_max": quantile(shed_after, 1.0),
        "hung": hung[0],
        "busy_while_exhausted": busy_while_exhausted,
        "recovered_after": recovered_after,
    }


async def sleep_calls(port, pid, calls, milliseconds):
    """CALLS calls of TEcho.Sleep; once the host runs them all, a stop
    (SIGTERM). Their statuses, and how long the host took to exit."""
    async def one():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(request(f"/appserver/rest/TEcho/Sleep/{milliseconds}", keep_alive=False))
            status = await asyncio.wait_for(read_response(reader), 30)
            close(writer)
            return status
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return None

    async def running():
        reader, writer = await asyncio.open_connection(HOST, port)
        writer.write(request("/appserver/metrics", keep_alive=False))
        text = (await reader.read()).decode(errors="replace")
        close(writer)
        for line in text.splitlines():
            if line.startswith("appserver_requests_in_flight"):
                return int(float(line.split()[-1]))
        return 0

    tasks = [asyncio.create_task(one()) for _ in range(calls)]
    # The metrics call counts itself as in flight.
    seen = 0
    for _ in range(200):
        seen = await running() - 1
        if seen >= calls:
            break
        await asyncio.sleep(0.01)
    stopped_at = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    statuses = await asyncio.gather(*tasks)
    # The host is the script's child: once it has exited it stays a zombie
    # until the script collects its exit code.
    exited_after = None
    while time.monotonic() - stopped_at < 30:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    exited_after = time.monotonic() - stopped_at
                    break
        except FileNotFoundError:
            exited_after = time.monotonic() - stopped_at
            break
        await asyncio.sleep(0.01)
    return {
        "running_at_stop": seen,
        "completed": sum(1 for status in statuses if status == 200),
        "statuses": sorted({str(status) for status in statuses}),
        "exited_after": exited_after,
    }


class TPeak:
    """The host's resident memory, sampled every 50 ms while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.before = rss_bytes(pid)
        self.peak = self.before
        self.running = True

    async def watch(self):
        while self.running:
            self.peak = max(self.peak, rss_bytes(self.pid))
            await asyncio.sleep(0.05)


# Chunked framing that never ends, each as fast as the host takes it: one
# chunk extension, leading zeros of a chunk size, one trailer field.
FLOODS = (b"1;x=", b"", b"0\r\nX-Flood: ")
FLOOD_FILL = (b"a", b"0", b"t")


async def chunks(port, pid, connections, seconds):
    """CONNECTIONS connections that each send a chunked body whose framing
    never ends, opened again as the host refuses them, for SECONDS. The
    host's memory before and at its peak, and the statuses it answered."""
    peak = TPeak(pid)
    watcher = asyncio.create_task(peak.watch())
    statuses = {}
    end = time.monotonic() + seconds
    block = 64 * 1024

    async def flood(index):
        kind = index % len(FLOODS)
        fill = FLOOD_FILL[kind] * block
        while time.monotonic() < end:
            try:
                reader, writer = await asyncio.open_connection(HOST, port)
                writer.write(f"POST /appserver/rest/TEcho/Echo HTTP/1.1\r\nHost: {HOST}\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n".encode() + FLOODS[kind])
                answer = asyncio.create_task(reader.readuntil(b"\r\n"))
                while not answer.done() and time.monotonic() < end:
                    writer.write(fill)
                    await writer.drain()
                if answer.done() and not answer.exception():
                    status = answer.result().split(b" ")[1].decode()
                    statuses[status] = statuses.get(status, 0) + 1
                answer.cancel()
                close(writer)
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                pass

    await asyncio.gather(*(flood(index) for index in range(connections)))
    peak.running = False
    await watcher
    return {"rss_before": peak.before, "rss_peak": peak.peak, "statuses": statuses}


async def readers(port, pid, connections, size, seconds):
    """CONNECTIONS connections that each post a string of SIZE bytes to
    TEcho.Echo and then take its answer a byte a second, for SECONDS. The
    host's memory before and at its peak, and the status of each answer."""
    peak = TPeak(pid)
    watcher = asyncio.create_task(peak.watch())
    loop = asyncio.get_running_loop()
    body = b'["' + b"a" * size + b'"]'
    head = (f"POST /appserver/rest/TEcho/Echo HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    statuses = {}
    end = time.monotonic() + seconds

    async def slow_reader():
        connection = socket.socket()
        # A small window, so that the answer waits in the host, not here.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        connection.setblocking(False)
        status = "none"
        try:
            await loop.sock_connect(connection, (HOST, port))
            await loop.sock_sendall(connection, head + body)
            first = b""
            while len(first) < 12 and time.monotonic() < end:
                byte = await asyncio.wait_for(loop.sock_recv(connection, 1), max(0.1, end - time.monotonic()))
                if not byte:
                    break
                first += byte
                await asyncio.sleep(1)
            status = first[9:12].decode() or "closed"
            while time.monotonic() < end:
                if not await asyncio.wait_for(loop.sock_recv(connection, 1), max(0.1, end - time.monotonic())):
                    break
                await asyncio.sleep(1)
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            connection.close()
        statuses[status] = statuses.get(status, 0) + 1

    await asyncio.gather(*(slow_reader() for _ in range(connections)))
    peak.running = False
    await watcher
    return {"rss_before": peak.before, "rss_peak": peak.peak, "statuses": statuses}


def main():
    phase, args = sys.argv[1], sys.argv[2:]
    if phase == "slow":
        port, pid, connections, seconds, interval = map(int, args)
        result = slow(port, pid, connections, seconds, interval)
    elif phase == "idle":
        port, pid, connections = map(int, args[:3])
        result = idle(port, pid, connections, args[3], int(args[4]))
    elif phase == "exhaust":
        port, pid, connections, timeout = map(int, args)
        result = exhaust(port, pid, connections, timeout)
    elif phase == "sleep":
        port, pid, calls, milliseconds = map(int, args)
        result = sleep_calls(port, pid, calls, milliseconds)
    elif phase == "chunks":
        port, pid, connections, seconds = map(int, args)
        result = chunks(port, pid, connections, seconds)
    elif phase == "readers":
        port, pid, connections, size, seconds = map(int, args)
        result = readers(port, pid, connections, size, seconds)
    else:
        sys.exit(f"unknown phase {phase!r}: slow, idle, exhaust, sleep, chunks or readers")
    print(json.dumps(asyncio.run(result)))


if __name__ == "__main__":
    main()
