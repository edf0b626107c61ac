#!/usr/bin/env python3
"""The soak test's clients: many connections from one process (asyncio), each
phase bounded in time. Prints one JSON object with what it saw; bench/soak.sh
turns it into the table. Reads the host's resident memory from /proc itself,
at the moments that matter.

  Soak.Client.py slow    PORT PID CONNECTIONS SECONDS INTERVAL
  Soak.Client.py idle    PORT PID CONNECTIONS SESSION WAIT
  Soak.Client.py exhaust PORT CONNECTIONS TIMEOUT
  Soak.Client.py sleep   PORT PID CALLS MILLISECONDS
"""
import asyncio
import json
import os
import signal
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


async def wait_for_end(reader):
    """Reads until the server ends the connection (end of stream or reset)."""
    try:
        while await reader.read(4096):
            pass
    except (ConnectionError, OSError):
        pass


def close(writer):
    try:
        writer.close()
    except (ConnectionError, OSError):
        pass


async def slow(port, pid, connections, seconds, interval):
    """Connections that send a header a byte every INTERVAL seconds, opened
    again whenever the server closes one, for SECONDS."""
    end = time.monotonic() + seconds
    lifetimes, failures, peak_rss = [], [0], [0]
    open_now = [0]
    # A header that never ends: no deadline lets it grow to the size limit.
    header = f"GET {HELLO} HTTP/1.1\r\nHost: {HOST}\r\nX-Slow: ".encode() + b"x" * 100000

    async def one(index):
        # The clients arrive over one interval, as slow clients come and go.
        await asyncio.sleep(index * interval / connections)
        while time.monotonic() < end:
            try:
                reader, writer = await asyncio.open_connection(HOST, port)
            except OSError:
                failures[0] += 1
                await asyncio.sleep(interval)
                continue
            open_now[0] += 1
            first_byte = time.monotonic()
            closed = False
            try:
                for byte in header:
                    writer.write(bytes([byte]))
                    await writer.drain()
                    remaining = end - time.monotonic()
                    if remaining <= 0:
                        break
                    try:
                        # Data or end of stream means the server is done with it.
                        await asyncio.wait_for(reader.read(4096), min(interval, remaining))
                        closed = True
                        break
                    except asyncio.TimeoutError:
                        pass
            except (ConnectionError, OSError):
                closed = True
            if closed:
                lifetimes.append(time.monotonic() - first_byte)
            open_now[0] -= 1
            close(writer)

    async def watch():
        while time.monotonic() < end:
            peak_rss[0] = max(peak_rss[0], rss_bytes(pid))
            await asyncio.sleep(1)

    lag = TLag()
    lag_watcher = asyncio.create_task(lag.watch())
    tasks = [asyncio.create_task(one(index)) for index in range(connections)]
    watcher = asyncio.create_task(watch())
    await asyncio.gather(*tasks)
    await watcher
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


async def idle(port, pid, connections, session, wait):
    """Connections that make one call, keep the connection and stay silent:
    how many were served, the memory they hold, and when the server closes them."""
    rss_before = rss_bytes(pid)
    accepted, ends, failures = [0], [], [0]
    all_answered = asyncio.Event()
    answered = [0]
    deadline = time.monotonic() + wait

    async def one():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(request(HELLO, session))
            status = await asyncio.wait_for(read_response(reader), 30)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            failures[0] += 1
            status = None
            writer = None
        answered[0] += 1
        if answered[0] == connections:
            all_answered.set()
        if status != 200:
            if writer:
                close(writer)
            return
        accepted[0] += 1
        answered_at = time.monotonic()
        try:
            await asyncio.wait_for(wait_for_end(reader), max(0.1, deadline - time.monotonic()))
            ends.append(time.monotonic() - answered_at)
        except asyncio.TimeoutError:
            pass
        close(writer)

    lag = TLag()
    lag_watcher = asyncio.create_task(lag.watch())
    tasks = [asyncio.create_task(one()) for _ in range(connections)]
    await all_answered.wait()
    await asyncio.sleep(1)  # let the last answers' buffers settle
    rss_held = rss_bytes(pid)
    await asyncio.gather(*tasks)
    lag.running = False
    await lag_watcher
    return {
        "client_lag_max": lag.worst,
        "accepted": accepted[0],
        "failed": failures[0],
        "rss_before": rss_before,
        "rss_held": rss_held,
        "closed_by_server": len(ends),
        "close_after_p50": quantile(ends, 0.5),
        "close_after_min": quantile(ends, 0.0),
        "close_after_max": quantile(ends, 1.0),
    }


async def exhaust(port, connections, timeout):
    """Connections opened at once, each making a call and keeping the
    connection: which were answered, which were closed unanswered and how
    soon, which hung; then how soon a new call is served once they close."""
    answered, shed, hung, shed_after = [0], [0], [0], []
    writers = []
    started = time.monotonic()

    async def one():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            shed[0] += 1
            shed_after.append(time.monotonic() - started)
            return
        writers.append(writer)
        try:
            writer.write(request(HELLO))
            status = await asyncio.wait_for(read_response(reader), timeout)
            answered[0] += status == 200
        except asyncio.TimeoutError:
            hung[0] += 1
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            shed[0] += 1
            shed_after.append(time.monotonic() - started)

    await asyncio.gather(*[one() for _ in range(connections)])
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


def main():
    phase, args = sys.argv[1], sys.argv[2:]
    if phase == "slow":
        port, pid, connections, seconds, interval = map(int, args)
        result = slow(port, pid, connections, seconds, interval)
    elif phase == "idle":
        port, pid, connections = map(int, args[:3])
        result = idle(port, pid, connections, args[3], int(args[4]))
    elif phase == "exhaust":
        port, connections, timeout = map(int, args)
        result = exhaust(port, connections, timeout)
    elif phase == "sleep":
        port, pid, calls, milliseconds = map(int, args)
        result = sleep_calls(port, pid, calls, milliseconds)
    else:
        sys.exit(f"unknown phase {phase!r}: slow, idle, exhaust or sleep")
    print(json.dumps(asyncio.run(result)))


if __name__ == "__main__":
    main()
