#!/bin/sh
# The service unit as systemd runs it, checked from inside a booted clean
# Debian root where the package is installed (started by
# scripts/package-check.sh, which prepared the user alice, her games folder
# and /etc/skarvel/video.env). Talks to the outside through the folder
# /probe: writes "log", then "ready" once the service serves (the caller then
# checks it over HTTP and writes "checked"), and "passed" or "failed" at the
# end; the root powers off afterwards.
set -u
out=/probe
unit=skarvel-video@alice.service

say() { echo "$*" >>"$out/log"; }
finish() {
  touch "$out/$1"
  systemctl --no-block poweroff
  exit 0
}
fail() {
  say "FAILED: $*"
  journalctl --no-pager -u 'skarvel-video@*' >>"$out/log" 2>&1
  finish failed
}
prop() { systemctl show --value -p "$1" "$2"; }
journal_has() { journalctl --no-pager -u "$1" | grep -q "$2"; }

# A refused start is not retried: right after it fails, the unit is not
# waiting for an automatic restart.
refused() {  # unit, the journal's words, what the case is
  systemctl start "$1" 2>>"$out/log" && fail "$3: the service started"
  [ "$(prop SubState "$1")" != auto-restart ] || fail "$3: a restart is scheduled"
  [ "$(prop NRestarts "$1")" = 0 ] || fail "$3: it was restarted"
  journal_has "$1" "$2" || fail "$3: the journal does not say \"$2\""
  say "ok: $3: start refused ($(prop Result "$1")), not restarted, the journal says \"$2\""
}

refused "$unit" "no password file /etc/skarvel/video-password" "no password file"
install -m 600 /dev/null /etc/skarvel/video-password
refused "$unit" "holds no password" "an empty password file"
printf ' seven7!\n' >/etc/skarvel/video-password
refused "$unit" "shorter than 8 characters" "a 7-character password"
install -m 600 "$out/password" /etc/skarvel/video-password
refused skarvel-video@root.service "refusing to run as root" "the instance root"

systemctl reset-failed "$unit"
systemctl enable --now "$unit" 2>>"$out/log" || fail "the service did not start with a password"
# Started means forked: the sandbox is complete once the program serves.
for _ in $(seq 120); do
  journal_has "$unit" "serving on" && break
  sleep 0.25
done
journal_has "$unit" "serving on" || fail "the service does not serve"
pid=$(prop MainPID "$unit")
[ "$pid" -gt 0 ] || fail "no main process"
# What the kernel holds for the running service: the sandbox is applied.
status=/proc/$pid/status
grep -q '^NoNewPrivs:[[:space:]]*1$' "$status" || fail "NoNewPrivs is not set"
grep -q '^Seccomp:[[:space:]]*2$' "$status" || fail "no system call filter"
grep -q '^CapBnd:[[:space:]]*0*$' "$status" || fail "capabilities are left in the bounding set"
# What the service may write, tried in its own mount namespace.
can_write() {
  nsenter --target "$pid" --mount -- sh -c ': >"$1/.package-check" && rm "$1/.package-check"' sh "$1" 2>/dev/null
}
for path in / /usr /etc /var /home/alice; do
  can_write "$path" && fail "the service can write into $path"
done
for path in /home/alice/skarvel_games /home/alice/.cache/skarvel /tmp; do
  can_write "$path" || fail "the service cannot write into $path"
done
touch /tmp/.package-check-system
nsenter --target "$pid" --mount -- test -e /tmp/.package-check-system && fail "the service's /tmp is the system's"
say "ok: running as $(stat -c %U "/proc/$pid") with $(grep -E '^(NoNewPrivs|Seccomp|CapBnd)' "$status" | tr -s '\t\n' ' ')"
say "ok: writes only into the games folder, the cover cache and its own /tmp"
touch "$out/ready"

# The caller checks the service over HTTP meanwhile.
for _ in $(seq 600); do
  [ -e "$out/checked" ] && break
  sleep 1
done
[ -e "$out/checked" ] || fail "the HTTP checks did not end"

# Removing the package stops the running instance and keeps it enabled.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq skarvel >>"$out/log" 2>&1 || fail "apt-get remove failed"
[ "$(prop ActiveState "$unit")" != active ] || fail "the service runs on after the package's removal"
[ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "removal disabled the service"
say "ok: removal stopped the service and left it enabled"
finish passed
