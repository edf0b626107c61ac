#!/usr/bin/env python3
"""Clients of TOrders sessions through the load balancer, for
deploy/scale-out-test.sh. Each check prints what it saw and exits with 1,
saying what failed, when a session did not behave as its route promises.

  scale-out-client.py affinity URL CALLS
      One session, CALLS calls alternating Add and Count: it keeps its id and
      its items throughout.
  scale-out-client.py host-loss URL VICTIM_ROUTE VICTIM_PID VICTIM_ADDRESS SESSIONS_PER_ROUTE ROUTE...
      SESSIONS_PER_ROUTE sessions on each route, each with a client of its own
      calling without pause; VICTIM_PID (the host of VICTIM_ROUTE, listening
      at VICTIM_ADDRESS) is killed with SIGKILL while they call. Sessions of
      the other routes keep their id and items, and none of their calls
      fails. Sessions of the victim's route fail only calls in flight on the
      killed host (begun before it stopped taking connections), then get one
      fresh session on another route and keep its items from there on.
  scale-out-client.py rolling URL CLIENTS SESSION_SECONDS READY_FILE STOP_FILE DRAINS_FILE
      CLIENTS clients, each keeping a session for SESSION_SECONDS of calls
      (Add and Count in turn, one every 50 ms), then starting a new one, the
      clients' first sessions spread over SESSION_SECONDS,
      until STOP_FILE exists; READY_FILE is made once every client has a
      session. DRAINS_FILE then lists each drain, a line each: the route of
      the drained host and when the drain began and ended (seconds since
      the epoch). No call may fail, every session must end on the host that
      created it, and sessions started during a drain are on other hosts.
  scale-out-client.py fill URL SESSIONS_PER_ROUTE ITEMS ROUTE...
      SESSIONS_PER_ROUTE sessions on each route, each given ITEMS items;
      prints each one's route and id, a line each.
"""
import http.client
import json
import os
import signal
import sys
import threading
import time
import urllib.parse

SESSION_HEADER = "X-AppServer-Session"
CALLS_BEFORE_KILL = 20
CALLS_AFTER_KILL = 60
DEADLINE_SECONDS = 30


def route_of(session_id):
    return session_id.rpartition(".")[2] if "." in session_id else ""


class TClient:
    """One session's client: one kept-alive connection, the id it holds and
    the items its session should hold."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port or 80
        self.connection = None
        self.session = None
        self.items = []
        self.calls = 0
        self.failures = []      # (call number, when it began, what happened)
        self.mismatches = []    # (call number, what the session held)
        self.fresh_starts = []  # (call number, old id, new id)

    def request(self, verb, path):
        """The status, the session id answered and the result list; raises
        OSError or http.client.HTTPException when the connection fails."""
        if self.connection is None:
            self.connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        headers = {SESSION_HEADER: self.session} if self.session else {}
        try:
            self.connection.request(verb, path, headers=headers)
            answer = self.connection.getresponse()
            body = answer.read()
        except (OSError, http.client.HTTPException):
            self.connection.close()
            self.connection = None
            raise
        result = json.loads(body)["result"] if answer.status == 200 else body.decode(errors="replace")
        return answer.status, answer.getheader(SESSION_HEADER), result

    def call(self, verb, path):
        """One call in the session; a new id means a fresh session, whose
        items start empty. The result list, or None when the call failed."""
        self.calls += 1
        began = time.monotonic()
        try:
            status, session, result = self.request(verb, path)
        except (OSError, http.client.HTTPException) as error:
            self.failures.append((self.calls, began, f"{verb} {path}: {error!r}"))
            return None
        if status != 200:
            self.failures.append((self.calls, began, f"{verb} {path}: {status} {result.strip()}"))
            return None
        if session != self.session:
            if self.session is not None:
                self.fresh_starts.append((self.calls, self.session, session))
            self.session, self.items = session, []
        return result

    def add_and_count(self):
        """Adds an item, then checks the count; a mismatch is a failure."""
        item = f"item-{self.calls}"
        if self.call("POST", f"/appserver/rest/TOrders/Add/{item}") is not None:
            self.items.append(item)
        count = self.call("GET", "/appserver/rest/TOrders/Count")
        if count is not None and count != [len(self.items)]:
            self.mismatches.append((self.calls, f"Count gives {count}, the session was given {len(self.items)} items"))

    def listed_items_match(self):
        listed = self.call("GET", "/appserver/rest/TOrders/List")
        return listed == [self.items], listed


def session_problems(client):
    """What a session did that it should not have: a Count that disagreed
    with what it was given, a List that disagrees."""
    problems = [f"call {number}: {what}" for number, what in client.mismatches]
    matches, listed = client.listed_items_match()
    if not matches:
        problems.append(f"List gives {listed}, the session was given {[client.items]}")
    return problems


def affinity(url, calls):
    client = TClient(url)
    first_session = None
    while client.calls < calls:
        client.add_and_count()
        first_session = first_session or client.session
    problems = [f"call {number}: {what}" for number, _, what in client.failures]
    problems += [f"call {number}: a fresh session {new} replaced {old}" for number, old, new in client.fresh_starts]
    problems += session_problems(client)
    print(f"affinity: session {first_session}, {client.calls} calls, "
          f"{len(client.items)} items kept: {'yes' if not problems else 'NO'}")
    for problem in problems[:10]:
        print(f"  {problem}", file=sys.stderr)
    return 1 if problems else 0


def sessions_on_routes(url, routes, per_route):
    """Clients whose sessions cover every route per_route times; the load
    balancer picks the host of a session's first call."""
    clients = {route: [] for route in routes}
    attempts = per_route * len(routes) * 10
    for _ in range(attempts):
        if all(len(found) >= per_route for found in clients.values()):
            break
        client = TClient(url)
        client.add_and_count()
        route = route_of(client.session or "")
        if route in clients and len(clients[route]) < per_route:
            clients[route].append(client)
    missing = [route for route, found in clients.items() if len(found) < per_route]
    if missing:
        sys.exit(f"host loss: no {per_route} sessions on route(s) {', '.join(missing)} after {attempts} "
                 "new sessions: does the load balancer spread new sessions over every host?")
    return clients


def fill(url, per_route, items, routes):
    clients = sessions_on_routes(url, routes, per_route)

    def give_items(client):
        while len(client.items) < items and not client.failures:
            item = f"item-{len(client.items)}"
            if client.call("POST", f"/appserver/rest/TOrders/Add/{item}") is not None:
                client.items.append(item)

    threads = [threading.Thread(target=give_items, args=(client,)) for found in clients.values() for client in found]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for route, found in clients.items():
        for client in found:
            problems = [what for _, _, what in client.failures] + session_problems(client)
            if problems:
                sys.exit(f"fill: a session of {route}: {problems[0]}")
            print(route, client.session)
    return 0


def when_refused(address):
    """The moment the host at address takes no connection any more."""
    deadline = time.monotonic() + DEADLINE_SECONDS
    while time.monotonic() < deadline:
        try:
            http.client.HTTPConnection(address, 80, timeout=1).connect()
        except ConnectionRefusedError:
            return time.monotonic()
        except OSError:
            pass
        time.sleep(0.001)
    sys.exit(f"host loss: the killed host at {address} still takes connections after {DEADLINE_SECONDS}s")


def host_loss(url, victim_route, victim_pid, victim_address, per_route, routes):
    clients = sessions_on_routes(url, routes, per_route)
    everyone = [client for found in clients.values() for client in found]
    stop = threading.Event()

    def run(client):
        while not stop.is_set():
            client.add_and_count()

    threads = [threading.Thread(target=run, args=(client,)) for client in everyone]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + DEADLINE_SECONDS
    while min(client.calls for client in everyone) < CALLS_BEFORE_KILL and time.monotonic() < deadline:
        time.sleep(0.01)
    # Calls numbered below a client's count here had ended before the kill.
    killed_at = {client: client.calls for client in everyone}
    os.kill(victim_pid, signal.SIGKILL)
    gone = when_refused(victim_address)
    while (min(client.calls - killed_at[client] for client in everyone) < CALLS_AFTER_KILL
           and time.monotonic() < deadline):
        time.sleep(0.01)
    stop.set()
    for thread in threads:
        thread.join()

    problems = []
    for route, found in clients.items():
        for client in found:
            name = f"a session of {route}"
            problems += [f"{name}, {problem}" for problem in session_problems(client)]
            problems += [f"{name}, before the kill: {what}"
                         for number, _, what in client.failures if number < killed_at[client]]
            if client.calls - killed_at[client] < CALLS_AFTER_KILL:
                problems.append(f"{name}: only {client.calls - killed_at[client]} calls in {DEADLINE_SECONDS}s")
            if route != victim_route:
                problems += [f"{name}: {what}" for _, _, what in client.failures]
                problems += [f"{name}: a fresh session {new} replaced {old}" for _, old, new in client.fresh_starts]
                continue
            problems += [f"{name}: {what}, begun {1000 * (began - gone):.1f} ms after its host took no more connections"
                         for _, began, what in client.failures if began >= gone]
            if len(client.fresh_starts) != 1:
                problems.append(f"{name}: {len(client.fresh_starts)} fresh sessions after its host was killed, not 1")
            elif client.fresh_starts[0][0] < killed_at[client]:
                problems.append(f"{name}: a fresh session before its host was killed")
            elif route_of(client.fresh_starts[0][2]) == victim_route:
                problems.append(f"{name}: its fresh session {client.fresh_starts[0][2]} is on the killed host's route")

    calls = sum(client.calls for client in everyone)
    failed = sum(len(client.failures) for client in everyone)
    victims = clients[victim_route]
    moved = sorted({route_of(client.session) for client in victims})
    print(f"host loss: {len(everyone)} sessions on {', '.join(routes)}, {calls} calls, host of {victim_route} "
          f"killed after {CALLS_BEFORE_KILL}+ calls each")
    print(f"  {len(victims)} sessions of {victim_route} started fresh on {', '.join(moved)}; "
          f"{len(everyone) - len(victims)} sessions of the other routes kept their items; "
          f"{failed} calls failed, all in flight on the killed host: {'yes' if not problems else 'NO'}")
    for problem in problems[:10]:
        print(f"  {problem}", file=sys.stderr)
    return 1 if problems else 0


CALL_INTERVAL = 0.05


def rolling(url, clients, session_seconds, ready_file, stop_file, drains_file):
    sessions = []  # (client, when its first call began)
    lock = threading.Lock()
    started = threading.Barrier(clients + 1)

    def run(index):
        # Spread over a session's time, so that new sessions start all along.
        time.sleep(index * session_seconds / clients)
        first = True
        while first or not os.path.exists(stop_file):
            client = TClient(url)
            began = time.time()
            ends = time.monotonic() + session_seconds
            next_call = time.monotonic()
            while time.monotonic() < ends:
                if client.calls % 2 == 0:
                    item = f"item-{client.calls}"
                    if client.call("POST", f"/appserver/rest/TOrders/Add/{item}") is not None:
                        client.items.append(item)
                else:
                    count = client.call("GET", "/appserver/rest/TOrders/Count")
                    if count is not None and count != [len(client.items)]:
                        client.mismatches.append(
                            (client.calls, f"Count gives {count}, the session was given {len(client.items)} items"))
                if client.calls == 1:
                    with lock:
                        sessions.append((client, began))
                    if first:
                        started.wait()
                        first = False
                next_call += CALL_INTERVAL
                time.sleep(max(0.0, next_call - time.monotonic()))
            client.problems = session_problems(client)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(clients)]
    for thread in threads:
        thread.start()
    started.wait()
    open(ready_file, "w").close()
    for thread in threads:
        thread.join()

    with open(drains_file) as lines:
        drains = [(route, float(began), float(ended)) for route, began, ended in (line.split() for line in lines)]
    problems = []
    for client, began in sessions:
        name = f"a session of {route_of(client.session or '')} begun at {began:.3f}"
        problems += [f"{name}, call {number}: {what}" for number, _, what in client.failures]
        problems += [f"{name}: moved, a fresh session {new} replaced {old}" for _, old, new in client.fresh_starts]
        problems += [f"{name}: {problem}" for problem in client.problems]
    during = {}
    for route, drain_began, drain_ended in drains:
        placed = [route_of(client.session) for client, began in sessions
                  if drain_began <= began <= drain_ended and client.session]
        during[route] = placed
        if route in placed:
            problems.append(f"a session begun while {route} drained is on {route}")
        if not placed:
            problems.append(f"no session began while {route} drained: did its drain take no time?")
    calls = sum(client.calls for client, _ in sessions)
    failed = sum(len(client.failures) for client, _ in sessions)
    moved = sum(len(client.fresh_starts) for client, _ in sessions)
    routes = sorted({route_of(client.session or "") for client, _ in sessions})
    print(f"rolling restart: {len(sessions)} sessions of {session_seconds}s on routes {', '.join(routes)}, "
          f"{calls} calls, {failed} failed, {moved} sessions moved: {'yes' if not problems else 'NO'}")
    for route, placed in during.items():
        counts = ", ".join(f"{other} {placed.count(other)}" for other in sorted(set(placed)))
        print(f"  while {route} drained, {len(placed)} new sessions went to: {counts}")
    for problem in problems[:10]:
        print(f"  {problem}", file=sys.stderr)
    return 1 if problems else 0


def main(arguments):
    if len(arguments) == 3 and arguments[0] == "affinity":
        return affinity(arguments[1], int(arguments[2]))
    if len(arguments) >= 7 and arguments[0] == "host-loss":
        url, victim_route, victim_pid, victim_address, per_route, *routes = arguments[1:]
        return host_loss(url, victim_route, int(victim_pid), victim_address, int(per_route), routes)
    if len(arguments) == 7 and arguments[0] == "rolling":
        url, clients, session_seconds, ready_file, stop_file, drains_file = arguments[1:]
        return rolling(url, int(clients), float(session_seconds), ready_file, stop_file, drains_file)
    if len(arguments) >= 5 and arguments[0] == "fill":
        url, per_route, items, *routes = arguments[1:]
        return fill(url, int(per_route), int(items), routes)
    sys.exit(__doc__)


if __name__ == "__main__":
    # Ctrl+C ends the client at once, as it ends the script that runs it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
