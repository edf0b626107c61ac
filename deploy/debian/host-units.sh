# The unit files that "/install" wrote for this package's host: the units
# the package must take with it. A unit of a host installed elsewhere
# (/usr/local, /opt) is that host's, and stays.
host_units() {
  for unit_file in /etc/systemd/system/*.service; do
    [ -f "$unit_file" ] || continue
    head -n 1 "$unit_file" | grep -q '^# Written by the Varn Application Server host' || continue
    grep -Eq '^ExecStart="/usr/lib/appserver/appserver-host"( |$)' "$unit_file" || continue
    basename "$unit_file"
  done
}
