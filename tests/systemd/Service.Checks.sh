#!/bin/sh
# Run as root inside a container whose PID 1 is systemd (Systemd.Container.Test.sh):
# the .deb installed, the service installed with /install and driven through
# systemd as an operator would, a second instance beside it, an upgrade,
# and the package removed and purged without a trace.
set -eu
here=/root/appserver-test
unit=AppServerService.service
blue=VarnAppServer_Blue.service

fail() {
  echo "FAILED: $*" >&2
  journalctl --no-pager -n 60 -u "$unit" -u "$blue" >&2 || true
  exit 1
}
# Polls for a condition, with a deadline in seconds.
wait_for() {
  seconds=$1 what=$2
  shift 2
  deadline=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "$what: not within $seconds s"
    sleep 0.1
  done
}
property() { systemctl show -P "$2" "$1"; }
answers() { [ "$(curl -sS --max-time 5 "http://127.0.0.1:$1/appserver/rest/TEcho/Echo/$2")" = "{\"result\":[\"$2\"]}" ]; }
refuses() { ! curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$1/"; }
status_starts() { case "$(property "$1" StatusText)" in "$2"*) return 0 ;; esac; return 1; }
has_restarted() { [ "$(property "$unit" NRestarts)" = "$1" ] && [ "$(property "$unit" ActiveState)" = active ]; }
main_pid_is_not() { pid=$(property "$unit" MainPID); [ "$pid" != 0 ] && [ "$pid" != "$1" ]; }
log_lines() { grep -c "$1" /var/log/appserver/AppServerService/access.log 2>/dev/null || true; }
logged() { [ "$(log_lines "$1")" -ge "$2" ]; }

# Images made for containers forbid maintainer scripts to act on services
# (policy-rc.d exits 101); this container is a machine of its own, booted.
rm -f /usr/sbin/policy-rc.d
dpkg -i "$here/appserver-host.deb" >/dev/null || fail "dpkg -i"
appserver-host /install || fail "/install"
[ "$(systemctl is-enabled "$unit")" = enabled ] || fail "/install left $unit $(systemctl is-enabled "$unit")"

# Started as systemd starts it, the host is the service: no bus query under
# its dynamic user decides otherwise.
systemctl start "$unit" || fail "systemctl start"
answers 80 container || fail "the started service does not answer"
systemctl status "$unit" --no-pager | grep -q 'Status: "Serving 2 packages with 2 server classes on port 80 (http://127.0.0.1/)"' ||
  fail "systemctl status shows no serving status: $(systemctl status "$unit" --no-pager)"
echo "started: serving on port 80 as $(ps -o user= -p "$(property "$unit" MainPID)")"

systemctl kill --kill-whom=main --signal=SIGTSTP "$unit"
wait_for 10 "the paused status" status_starts "$unit" "Paused"
refuses 80 || fail "port 80 still answers while paused"
systemctl kill --kill-whom=main --signal=SIGCONT "$unit"
wait_for 10 "the serving status after continue" status_starts "$unit" "Serving"
answers 80 continued || fail "no answer after continue"
echo "paused: port 80 closed; continued: serving again"

crashed=$(property "$unit" MainPID)
systemctl kill --kill-whom=main --signal=SIGSEGV "$unit"
# Restart=on-failure after RestartSec=10.
wait_for 30 "the restart after a crash" has_restarted 1
wait_for 10 "a new main process" main_pid_is_not "$crashed"
wait_for 10 "the serving status after the restart" status_starts "$unit" "Serving"
answers 80 restarted || fail "no answer after the restart"
echo "crashed (SIGSEGV): restarted by systemd, serving again"

# The access log: every request a line in the service's file, none dropped,
# at 50,000 requests per second.
requests=250000
load=$(/usr/bin/python3 "$here/Pipelined.Load.py" 80 /appserver/rest/TEcho/Echo/counted "$requests" 50000 8) ||
  fail "the load client failed"
set -- $load
[ "$1" -eq "$requests" ] || fail "$1 of $requests requests answered 200"
wait_for 10 "$requests lines in the access log" logged "Echo/counted" "$requests"
[ "$(log_lines Echo/counted)" -eq "$requests" ] || fail "$(log_lines Echo/counted) lines for $requests requests"
if journalctl --no-pager -u "$unit" | grep -q "Suppressed"; then fail "journald suppressed the host's messages"; fi
echo "access log: $requests requests at $3 per second, $requests lines"

# logrotate moves the file; SIGUSR1 makes the host open a new one.
logrotate -f /etc/logrotate.d/appserver-host || fail "logrotate"
[ -f /var/log/appserver/AppServerService/access.log.1 ] || fail "logrotate did not move the access log"
answers 80 rotated || fail "no answer after logrotate"
wait_for 10 "the line in the new access log" logged "Echo/rotated" 1
echo "logrotate: the host writes to a new access.log"

# A second instance beside it, on the port of its own configuration file,
# which asks its stop to drain first.
mkdir -p /etc/appserver-test
echo '{"port": 8081, "drain": {"onStop": true, "idleMs": 2000}}' >/etc/appserver-test/blue.json
appserver-host /install /name Blue /config /etc/appserver-test/blue.json || fail "/install /name Blue"
systemctl start "$blue" || fail "systemctl start $blue"
answers 8081 blue || fail "the second instance does not answer on 8081"
answers 80 beside || fail "the first instance stopped answering"
echo "second instance: serving on 8081 beside the first"

# Its unit waits for the longest drain and the grace (300 + 10 + 30 s); its
# stop keeps a session in use serving, refuses a new one, and ends once the
# session has gone quiet.
grep -qx "TimeoutStopSec=340" "/etc/systemd/system/$blue" || fail "the unit of $blue gives a drain no TimeoutStopSec=340"
session_of() { tr -d '\r' | awk -F': ' 'tolower($1) == "x-appserver-session" { print $2 }'; }
status_of() { curl -s --max-time 5 -o /dev/null -w '%{http_code}' "$@"; }
draining() { curl -s --max-time 5 http://127.0.0.1:8081/appserver/health | grep -q '"status":"draining"'; }
inactive() { [ "$(property "$1" ActiveState)" = inactive ]; }
session=$(curl -sS --max-time 5 -D - -o /dev/null -X POST http://127.0.0.1:8081/appserver/rest/TOrders/Add/apple | session_of)
[ -n "$session" ] || fail "no session from $blue"
systemctl stop --no-block "$blue"
wait_for 10 "the health check of the draining $blue" draining
[ "$(curl -sS --max-time 5 -H "X-AppServer-Session: $session" http://127.0.0.1:8081/appserver/rest/TOrders/Count)" = \
  '{"result":[1]}' ] || fail "the session in use stopped serving while $blue drained"
[ "$(status_of http://127.0.0.1:8081/appserver/rest/TOrders/Count)" = 503 ] ||
  fail "a new session did not get 503 while $blue drained"
wait_for 20 "the stop of $blue once its session went quiet" inactive "$blue"
[ "$(property "$blue" Result)" = success ] || fail "the drained stop was not clean: $(property "$blue" Result)"
journalctl --no-pager -u "$blue" | grep -q "Drained in" || fail "the journal of $blue says nothing of its drain"
systemctl start "$blue" || fail "systemctl start $blue after its drain"
answers 8081 drained || fail "$blue does not answer after its drain and start"
echo "drained stop: $blue served its session, refused a new one, then stopped"

systemctl stop "$unit"
[ "$(property "$unit" ActiveState)" = inactive ] && [ "$(property "$unit" Result)" = success ] ||
  fail "the stop was not clean: $(property "$unit" ActiveState) $(property "$unit" Result)"
refuses 80 || fail "port 80 answers after the stop"
echo "stopped cleanly"

appserver-host /uninstall /name Blue || fail "/uninstall /name Blue"
[ ! -e /etc/systemd/system/$blue ] || fail "/uninstall left the unit file"
systemctl stop "$blue"
appserver-host /install /name Blue /config /etc/appserver-test/blue.json || fail "/install /name Blue again"
systemctl start "$unit" "$blue"

# An upgrade (the same package again) restarts the services that run.
before=$(property "$unit" MainPID)
dpkg -i "$here/appserver-host.deb" >/dev/null || fail "dpkg -i over the installed package"
main_pid_is_not "$before" || fail "the upgrade did not restart $unit"
answers 80 upgraded && answers 8081 upgraded || fail "the services do not answer after the upgrade"
echo "upgraded: both services restarted and serving"

# Removal takes both services with it; purging leaves nothing in /etc.
dpkg -r appserver-host >/dev/null || fail "dpkg -r"
left=$(ls /etc/systemd/system/$unit /etc/systemd/system/$blue /etc/systemd/system/multi-user.target.wants/$unit \
  /etc/systemd/system/multi-user.target.wants/$blue 2>/dev/null || true)
[ -z "$left" ] || fail "dpkg -r left $left"
refuses 80 && refuses 8081 || fail "a service still answers after dpkg -r"
for service in "$unit" "$blue"; do
  state=$(property "$service" ActiveState)
  [ "$state" = inactive ] || fail "$service is $state after dpkg -r"
done
dpkg -P appserver-host >/dev/null || fail "dpkg -P"
rm -rf /etc/appserver-test
left=$(ls -d /etc/appserver /etc/logrotate.d/appserver-host /var/log/appserver /var/log/private/appserver 2>/dev/null ||
  true)
[ -z "$left" ] || fail "dpkg -P left $left: $(ls -lA $left 2>&1)"
echo "dpkg -r and dpkg -P: no unit, no file of the package left"
