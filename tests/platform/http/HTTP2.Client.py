#!/usr/bin/env python3
"""An HTTP/2 client for the server tests, on an independent implementation (Debian's python3-h2).

    HTTP2.Client.py <port> requests '<json list of {"method", "path", "headers", "body"}>'
    HTTP2.Client.py <port> attack <rapid-reset|continuation-flood|hpack-bomb|ping-flood|settings-flood|
                                   empty-data-flood|window-zero>
    HTTP2.Client.py <port> through-goaway <path>

Both speak h2c by prior knowledge to 127.0.0.1:<port> over one connection and print one JSON document:
"answers", the answers in the order asked ({"status", "headers", "body"} with the body as text, and
"reset": code for a stream the server reset), and "ended", how the connection ended: {"goaway": code},
"closed" when it ended without GOAWAY, or "open" when it was still open once every answer was in (an
attack waits up to 10 s for the end). The requests of "requests" go out all at once, before any answer
is read. An attack's frames go out as they are, and what comes back is read frame by frame, without the
client's state machine, which would refuse what the attack provoked; nothing is acknowledged.
"through-goaway" asks for path and reads the answer frame by frame too, since the client's state machine
drops what follows a GOAWAY; it prints the line "goaway <code>" the moment one comes, before the document.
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
        self.goaway = None
        self.closed = False
        self.flush()

    def flush(self):
        data = self.connection.data_to_send()
        if data:
            self.send(data)

    def send(self, data):
        try:
            self.socket.sendall(data)
        except OSError:
            self.closed = True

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

    def read(self, until, on_data, patience=10):
        """Reads until until() holds, the connection ends or patience seconds pass."""
        deadline = time.monotonic() + patience
        while not self.closed and not until() and time.monotonic() < deadline:
            self.socket.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                break
            except OSError:
                data = b""
            if not data:
                self.closed = True
                break
            on_data(data)

    def on_data(self, data):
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
            self.goaway = int(event.error_code)

    def report(self):
        answers = []
        for stream in self.order:
            answer = self.answers[stream]
            reported = {"status": answer.get("status", 0), "headers": answer["headers"],
                        "body": answer["body"].decode("utf-8", "replace")}
            if "reset" in answer:
                reported["reset"] = answer["reset"]
            answers.append(reported)
        ended = {"goaway": self.goaway} if self.goaway is not None else "closed" if self.closed else "open"
        return {"answers": answers, "ended": ended}


class FrameReader:
    """The server's frames as they come, for a client whose state machine an attack left behind."""

    def __init__(self, client, announce=False):
        self.client = client
        self.announce = announce
        self.buffer = b""
        self.decoder = hpack.Decoder()

    def __call__(self, data):
        self.buffer += data
        while len(self.buffer) >= 9:
            frame, length = hyperframe.frame.Frame.parse_frame_header(memoryview(self.buffer[:9]))
            if len(self.buffer) < 9 + length:
                return
            frame.parse_body(memoryview(self.buffer[9:9 + length]))
            self.buffer = self.buffer[9 + length:]
            self.on_frame(frame)

    def on_frame(self, frame):
        answer = self.client.answers.get(frame.stream_id)
        if isinstance(frame, hyperframe.frame.GoAwayFrame):
            self.client.goaway = frame.error_code
            if self.announce:
                print(f"goaway {frame.error_code}", flush=True)
        elif isinstance(frame, hyperframe.frame.HeadersFrame):
            fields = dict(self.decoder.decode(frame.data))
            if answer is not None:
                answer["status"] = int(fields.pop(":status"))
                answer["headers"] = fields
        elif answer is None:
            return
        elif isinstance(frame, hyperframe.frame.DataFrame):
            answer["body"] += frame.data
        elif isinstance(frame, hyperframe.frame.RstStreamFrame):
            answer["reset"] = frame.error_code
        if answer is not None and "END_STREAM" in frame.flags:
            answer["ended"] = True


def run_requests(port, wanted):
    client = Client(port)
    for item in wanted:
        client.request(item.get("method", "GET"), item["path"], item.get("headers", {}).items(),
                       item.get("body", "").encode())
    client.flush()
    client.read(lambda: all(client.done(stream) for stream in client.order), client.on_data, patience=30)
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
    elif name == "ping-flood":
        for index in range(FLOOD):
            client.connection.ping(index.to_bytes(8, "big"))
        client.flush()
    elif name == "settings-flood":
        for _ in range(FLOOD):
            client.connection.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100})
        client.flush()
    elif name == "empty-data-flood":
        stream = client.connection.get_next_available_stream_id()
        client.connection.send_headers(stream, [(":method", "POST"), (":scheme", "http"),
                                                (":authority", "127.0.0.1"), (":path", "/body")])
        client.flush()
        empty = hyperframe.frame.DataFrame(stream)
        client.send(frame_bytes(empty) * FLOOD)
    elif name == "window-zero":
        # The answer may not send a byte of its body: the stream waits for a window that never opens.
        client.request("GET", "/bytes/100000")
        client.flush()
    else:
        raise SystemExit(f"unknown attack {name}")
    if name == "window-zero":
        client.read(lambda: client.done(client.order[0]), FrameReader(client))
    else:
        client.read(lambda: False, FrameReader(client))
    return client.report()


def through_goaway(port, path):
    client = Client(port)
    stream = client.request("GET", path)
    client.flush()
    client.read(lambda: client.done(stream), FrameReader(client, announce=True), patience=30)
    return client.report()


def main():
    port = int(sys.argv[1])
    if sys.argv[2] == "requests":
        result = run_requests(port, json.loads(sys.argv[3]))
    elif sys.argv[2] == "through-goaway":
        result = through_goaway(port, sys.argv[3])
    else:
        result = attack(port, sys.argv[3])
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
