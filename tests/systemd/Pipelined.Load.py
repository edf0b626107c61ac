#!/usr/bin/env python3
"""Sends a set number of GET requests, pipelined on a few connections, and counts the answers.

    Pipelined.Load.py <port> <path> <requests> <requests per second> [connections]

Prints "<answered 200> <seconds> <requests per second>"; the rate is held to
the one asked for, or below. Pipelining lets one
Python process drive the host far past what it could with one request at a
time, and every request sent is read back, so the count is exact.
"""

import re
import selectors
import socket
import sys
import time

BATCH = 64  # requests written at a time on a connection


CONTENT_LENGTH = re.compile(rb"\r\ncontent-length: *(\d+)", re.IGNORECASE)


def take_answers(conn):
    """Takes the whole answers off the connection's buffer; returns how many were 200."""
    ok = 0
    buffer, offset = conn["buffer"], 0
    while (head_end := buffer.find(b"\r\n\r\n", offset)) >= 0:
        head = buffer[offset:head_end + 2]
        length = CONTENT_LENGTH.search(head)
        end = head_end + 4 + (int(length.group(1)) if length else 0)
        if len(buffer) < end:
            break
        ok += head.startswith(b"HTTP/1.1 200 ")
        conn["to_read"] -= 1
        offset = end
    conn["buffer"] = buffer[offset:]
    return ok


def main():
    port, path, total, rate = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    connections = int(sys.argv[5]) if len(sys.argv) > 5 else 8
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    state = {}
    shares = [total // connections + (1 if index < total % connections else 0) for index in range(connections)]
    for share in shares:
        connection = socket.create_connection(("127.0.0.1", port))
        connection.setblocking(False)
        state[connection] = {"to_send": share, "to_read": share, "pending": b"", "buffer": b""}
        selector.register(connection, selectors.EVENT_READ | selectors.EVENT_WRITE)
    answered = sent_in_all = 0
    start = time.monotonic()
    while state:
        allowed = rate * (time.monotonic() - start) - sent_in_all
        ready = selector.select(timeout=30)
        if allowed < BATCH and all(events == selectors.EVENT_WRITE for _, events in ready):
            time.sleep((BATCH - allowed) / rate)  # nothing to read, and the rate lets nothing out yet
            continue
        for key, events in ready:
            connection = key.fileobj
            conn = state[connection]
            if events & selectors.EVENT_WRITE:
                if not conn["pending"] and conn["to_send"] and allowed >= BATCH:
                    count = min(BATCH, conn["to_send"])
                    allowed -= count
                    sent_in_all += count
                    conn["pending"] = request * count
                    conn["to_send"] -= count
                if conn["pending"]:
                    sent = connection.send(conn["pending"])
                    conn["pending"] = conn["pending"][sent:]
                if not conn["pending"] and not conn["to_send"]:
                    selector.modify(connection, selectors.EVENT_READ)
            if events & selectors.EVENT_READ:
                data = connection.recv(1 << 20)
                if not data:
                    raise SystemExit(f"the host closed a connection with {conn['to_read']} answers unread")
                conn["buffer"] += data
                answered += take_answers(conn)
                if conn["to_read"] == 0:
                    selector.unregister(connection)
                    connection.close()
                    del state[connection]
    seconds = time.monotonic() - start
    print(f"{answered} {seconds:.3f} {answered / seconds:.0f}")


if __name__ == "__main__":
    main()
