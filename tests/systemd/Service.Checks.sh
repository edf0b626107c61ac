#!/bin/sh
# Run as root inside a container whose PID 1 is systemd (Systemd.Container.Test.sh):
# the .deb installed, the service installed with /install and driven through
# systemd as an operator would, a second instance beside it, an upgrade,
# and the package removed and purged without a trace.
set -eu
here=/root/appserver-test
unit=AppServerService.service
blue=VarnAppServer_Blue.service
green=VarnAppServer_Green.service

fail() {
  echo "FAILED: $*" >&2
  journalctl --no-pager -n 60 -u "$unit" -u "$blue" -u "$green" >&2 || true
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

# HTTPS under the service: a key that only root may read (0600), which the
# unit passes to the dynamic user with LoadCredential=; a certificate
# renewed with the same key is served after systemctl reload.
tls=/etc/appserver-test/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Service test CA" \
  -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" 2>/dev/null || fail "openssl: the CA"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tls/key.pem" 2>/dev/null || fail "openssl: the key"
chmod 0600 "$tls/key.pem"
echo "subjectAltName=IP:127.0.0.1,DNS:localhost" >"$tls/san.ext"
# A chain of a certificate with serial $1 (decimal) for the key, signed by the CA.
renew() {
  openssl req -new -key "$tls/key.pem" -subj /CN=localhost -out "$tls/request.csr" &&
    openssl x509 -req -in "$tls/request.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca-key.pem" -set_serial "$1" -days 2 \
      -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null &&
    cat "$tls/server.pem" "$tls/ca.pem" >"$tls/chain.new" && chmod 0644 "$tls/chain.new" &&
    mv "$tls/chain.new" "$tls/chain.pem" || fail "openssl: the certificate $1"
}
served_serial() {
  openssl s_client -connect 127.0.0.1:8443 -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -serial
}
serves_serial() { [ "$(served_serial)" = "serial=$1" ]; }
secure_answers() {
  [ "$(curl -sS --max-time 5 --cacert "$tls/ca.pem" "https://localhost:8443/appserver/rest/TEcho/Echo/$1")" = \
    "{\"result\":[\"$1\"]}" ]
}
renew 10
echo '{"port": 8082, "tls": {"port": 8443, "certificate": "/etc/appserver-test/tls/chain.pem",
  "key": "/etc/appserver-test/tls/key.pem"}}' >/etc/appserver-test/green.json
appserver-host /install /name Green /config /etc/appserver-test/green.json || fail "/install /name Green"
grep -qx "LoadCredential=tls-key:$tls/key.pem" "/etc/systemd/system/$green" ||
  fail "the unit of $green passes no key: $(cat "/etc/systemd/system/$green")"
if grep -q "LoadCredential=tls-certificate" "/etc/systemd/system/$green"; then
  fail "the unit of $green copies a certificate that the service can read where it lies"
fi
systemctl start "$green" || fail "systemctl start $green"
wait_for 10 "$green answering over HTTPS" secure_answers green
[ "$(ps -o user= -p "$(property "$green" MainPID)")" != root ] || fail "$green runs as root"
answers 8082 green || fail "$green does not answer plain HTTP on 8082"
serves_serial 0A || fail "$green serves $(served_serial), not serial 0A"
renew 11
systemctl reload "$green" || fail "systemctl reload $green"
wait_for 10 "the renewed certificate after systemctl reload" serves_serial 0B
secure_answers reloaded || fail "$green does not answer over HTTPS after the reload"
journalctl --no-pager -u "$green" | grep -q "read the TLS certificate and key again" ||
  fail "the journal of $green says nothing of the reload"
echo "HTTPS: $green serves with a key only root may read (LoadCredential), and a renewed certificate after reload"
appserver-host /uninstall /name Green || fail "/uninstall /name Green"
systemctl stop "$green"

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

# An upgrade (the same package again) restarts the services that run, and
# gives a unit that an older host wrote, without a reload, the reload.
sed -i '/^ExecReload=/d' "/etc/systemd/system/$unit"
systemctl daemon-reload
before=$(property "$unit" MainPID)
dpkg -i "$here/appserver-host.deb" >/dev/null || fail "dpkg -i over the installed package"
main_pid_is_not "$before" || fail "the upgrade did not restart $unit"
answers 80 upgraded && answers 8081 upgraded || fail "the services do not answer after the upgrade"
[ "$(grep -c '^ExecReload=' "/etc/systemd/system/$unit")" = 1 ] || fail "the upgrade left $unit without one reload"
reloaded=$(property "$unit" MainPID)
systemctl reload "$unit" || fail "systemctl reload $unit after the upgrade"
answers 80 reloaded && [ "$(property "$unit" MainPID)" = "$reloaded" ] || fail "the reload restarted or stopped $unit"
echo "upgraded: both services restarted and serving; the older unit reloads"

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
