#!/usr/bin/env python3
"""An HTTP/2 client for the server tests, on an independent implementation (Debian's python3-h2).

    HTTP2.Client.py <port> requests '<json list of {"method", "path", "headers", "body"}>'
    HTTP2.Client.py <port> attack <rapid-reset|continuation-flood|hpack-bomb|ping-flood|settings-flood|
                                   empty-data-flood|window-zero>

Both speak h2c by prior knowledge to 127.0.0.1:<port> over one connection and print one JSON document:
"answers", the answers in the order asked ({"status", "headers", "body"} with the body as text, or
{"reset": code} for a stream the server reset), and "ended", how the connection ended: {"goaway": code},
"closed" when it ended without GOAWAY, or "open" when it was still open once every answer was in (an
attack waits up to 10 s for the end). The requests of "requests" go out all at once, before any answer
is read.
"""

import json
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
import hyperframe.frame

FLOOD = 5000


class Client:
    def __init__(self, port, settings=None):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.connection = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.connection.initiate_connection()
        if settings:
            self.connection.update_settings(settings)
        self.answers = {}
        self.order = []
        self.ended = None
        self.flush()

    def flush(self):
        data = self.connection.data_to_send()
        if data:
            self.send(data)

    def send(self, data):
        try:
            self.socket.sendall(data)
        except OSError:
            self.ended = self.ended or "closed"

    def request(self, method, path, headers=(), body=b""):
        stream = self.connection.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)]
        fields += list(headers)
        self.connection.send_headers(stream, fields, end_stream=not body)
        if body:
            self.connection.send_data(stream, body, end_stream=True)
        self.answers[stream] = {"headers": {}, "body": b""}
        self.order.append(stream)
        return stream

    def done(self, stream):
        answer = self.answers[stream]
        return "reset" in answer or answer.get("ended", False)

    def read(self, until, patience=10):
        deadline = time.monotonic() + patience
        while self.ended is None and not until() and time.monotonic() < deadline:
            self.socket.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                break
            except OSError:
                data = b""
            if not data:
                self.ended = "closed"
                break
            for event in self.connection.receive_data(data):
                self.on_event(event)
            self.flush()

    def on_event(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            answer = self.answers[event.stream_id]
            answer["headers"] = {name: value for name, value in event.headers}
            answer["status"] = int(answer["headers"].pop(":status"))
        elif isinstance(event, h2.events.DataReceived):
            self.answers[event.stream_id]["body"] += event.data
            self.connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.answers[event.stream_id]["ended"] = True
        elif isinstance(event, h2.events.StreamReset):
            if event.stream_id in self.answers:
                self.answers[event.stream_id]["reset"] = int(event.error_code)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.ended = {"goaway": int(event.error_code)}

    def report(self):
        answers = []
        for stream in self.order:
            answer = self.answers[stream]
            if "reset" in answer and "status" not in answer:
                answers.append({"reset": answer["reset"]})
            else:
                answers.append({"status": answer.get("status", 0), "headers": answer["headers"],
                                "body": answer["body"].decode("utf-8", "replace")})
        return {"answers": answers, "ended": self.ended or "open"}


def run_requests(port, wanted):
    client = Client(port)
    for item in wanted:
        client.request(item.get("method", "GET"), item["path"], item.get("headers", {}).items(),
                       item.get("body", "").encode())
    client.flush()
    client.read(lambda: all(client.done(stream) for stream in client.order), patience=30)
    return client.report()


def frame_bytes(frame):
    return frame.serialize()


def header_block(path, extra=()):
    return hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"),
                                   (":path", path)] + list(extra))


def attack(port, name):
    client = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0} if name == "window-zero" else None)
    if name == "rapid-reset":
        # Each stream is asked for and cancelled at once, so none counts against the open streams.
        for _ in range(FLOOD):
            stream = client.request("GET", "/echo")
            client.connection.reset_stream(stream)
        client.order.clear()
        client.flush()
    elif name == "continuation-flood":
        # A header block that never ends, one small CONTINUATION frame after another.
        headers = hyperframe.frame.HeadersFrame(1)
        headers.data = header_block("/echo")
        data = frame_bytes(headers)
        for index in range(FLOOD):
            continuation = hyperframe.frame.ContinuationFrame(1)
            continuation.data = hpack.Encoder().encode([(f"x-{index}", "a")])
            data += frame_bytes(continuation)
        client.send(data)
    elif name == "hpack-bomb":
        # One large field enters the dynamic table; one byte a reference decodes it again, 10000 times.
        headers = hyperframe.frame.HeadersFrame(1)
        headers.flags.add("END_HEADERS")
        headers.flags.add("END_STREAM")
        headers.data = header_block("/echo", [("x-big", "a" * 4000)]) + b"\xbe" * 10000
        client.answers[1] = {"headers": {}, "body": b""}
        client.order.append(1)
        client.send(frame_bytes(headers))
    elif name in ("ping-flood", "settings-flood"):
        frame = hyperframe.frame.PingFrame(0) if name == "ping-flood" else hyperframe.frame.SettingsFrame(0)
        if name == "ping-flood":
            frame.opaque_data = b"12345678"
        client.send(frame_bytes(frame) * FLOOD)
    elif name == "empty-data-flood":
        stream = client.request("POST", "/body", body=b"")
        client.flush()
        empty = hyperframe.frame.DataFrame(stream)
        client.send(frame_bytes(empty) * FLOOD)
        client.order.clear()
    elif name == "window-zero":
        # The answer may not send a byte of its body: the stream waits for a window that never opens.
        client.request("GET", "/bytes/100000")
        client.flush()
    else:
        raise SystemExit(f"unknown attack {name}")
    client.read(lambda: name == "window-zero" and client.done(client.order[0]), patience=10)
    if name != "window-zero":
        client.read(lambda: False, patience=10)
    return client.report()


def main():
    port = int(sys.argv[1])
    if sys.argv[2] == "requests":
        result = run_requests(port, json.loads(sys.argv[3]))
    else:
        result = attack(port, sys.argv[3])
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
