#!/usr/bin/env bash
# The Debian package of yav-server, installed into this machine as an
# operator would: its files, modes, conffile, system user and unit; the
# installed executable run as the service user; removal keeping the data;
# purge saying what it keeps. Needs root (it installs a package and creates
# a user), and puts the machine back as it found it, however it ends.
# Usage: tests/package/deb_test.sh PACKAGE.deb
set -euo pipefail
export LC_ALL=C
deb=$(realpath "${1:?usage: deb_test.sh PACKAGE.deb}")

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package test installs a package and creates a user; run it as root" >&2
  exit 0
fi
# Two test runs on one machine take turns: the package, its user and its
# directory exist once per machine.
exec 9>/run/lock/yav-deb-test.lock
flock 9
if dpkg-query -W -f='${Status}' yav-server 2>/dev/null | grep -q installed || getent passwd yav-server >/dev/null ||
  [ -e /var/lib/yav-server ]; then
  echo "FAIL: yav-server is already on this machine (package, user or /var/lib/yav-server); not touching it" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: got \"$2\", want \"$3\""
}

work=$(mktemp -d /tmp/yav-deb-test.XXXXXX)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  dpkg --purge yav-server >/dev/null 2>&1 || true
  userdel yav-server 2>/dev/null || true
  if getent group yav-server >/dev/null; then groupdel yav-server 2>/dev/null || true; fi
  rm -rf /var/lib/yav-server "$work"
}
trap cleanup EXIT

# What the package says of itself.
field() { dpkg-deb --field "$deb" "$1"; }
expect_eq "Package" "$(field Package)" yav-server
expect_eq "Architecture" "$(field Architecture)" "$(dpkg --print-architecture)"
depends=$(field Depends)
for lib in libc6 libgmime-3.0-0 libglib2.0-0 libsqlite3-0 libpq5 passwd; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
expect_eq "conffiles" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" /etc/yav-server/yav-server.toml

# Installed as an operator would: dpkg, then apt for what it depends on.
dpkg -i "$deb" >"$work/install.log" 2>&1 || apt-get -f install -y -qq >>"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the package does not install"; exit 1; }
mode() { stat -c '%a %U %G' "$1"; }
expect_eq "/usr/bin/yav-server" "$(mode /usr/bin/yav-server)" "755 root root"
expect_eq "unit" "$(mode /lib/systemd/system/yav-server.service)" "644 root root"
expect_eq "configuration" "$(mode /etc/yav-server/yav-server.toml)" "644 root root"
expect_eq "state directory" "$(mode /var/lib/yav-server)" "700 yav-server yav-server"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd yav-server)
[ "$uid" -lt 1000 ] || fail "yav-server is not a system user (uid $uid)"
expect_eq "home" "$home" /var/lib/yav-server
expect_eq "shell" "$shell" /usr/sbin/nologin
dpkg-query -W -f='${Conffiles}\n' yav-server | grep -q '^ /etc/yav-server/yav-server.toml [0-9a-f]\{32\}$' ||
  fail "the configuration file is not a conffile"

# The unit: systemd's own check, and the settings the service relies on.
unit=/lib/systemd/system/yav-server.service
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
else
  echo "note: systemd-analyze is not installed; the unit's keys are checked below only" >&2
fi
# shellcheck disable=SC2016 # $MAINPID is the unit's, not ours
for line in User=yav-server Group=yav-server StateDirectory=yav-server StateDirectoryMode=0700 \
  NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
  'ExecReload=/bin/kill -HUP $MAINPID' \
  'ExecStart=/usr/bin/yav-server serve --config /etc/yav-server/yav-server.toml' WantedBy=multi-user.target; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks $line"
done

# The installed executable as the service user, with the shipped
# configuration and a data directory of the test's own: it starts, answers
# /healthz, keeps its database private and stops cleanly on SIGTERM
# (setpriv becomes the service, so that the signal reaches it).
data="$work/data"
install -d -o yav-server -g yav-server -m 0700 "$data"
chmod 0755 "$work"
setpriv --reuid=yav-server --regid=yav-server --init-groups -- /usr/bin/yav-server --config /etc/yav-server/yav-server.toml --data "$data" \
  --http 127.0.0.1:0 --smtp 127.0.0.1:0 2>"$work/server.log" </dev/null &
server_pid=$!
http=""
for _ in $(seq 200); do
  http=$(sed -n 's/^http listening on //p' "$work/server.log")
  [ -n "$http" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$http" ]; then
  cat "$work/server.log" >&2
  fail "the installed yav-server did not start as yav-server"
else
  health=$(curl -s --max-time 10 "http://$http/healthz" || true)
  [[ $health == *'"status":"ok"'* || $health == *'"status": "ok"'* ]] || fail "/healthz answered: $health"
  expect_eq "database" "$(mode "$data/yav.db")" "600 yav-server yav-server"
  kill "$server_pid"
  wait "$server_pid" || fail "yav-server did not stop cleanly on SIGTERM"
fi
server_pid=""

# Removal keeps the data and the configuration; purge removes the
# configuration, keeps the data and says so.
echo keep >/var/lib/yav-server/marker
dpkg --remove yav-server >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg --remove"; }
[ ! -e /usr/bin/yav-server ] || fail "remove left /usr/bin/yav-server"
[ -f /var/lib/yav-server/marker ] || fail "remove deleted /var/lib/yav-server"
[ -f /etc/yav-server/yav-server.toml ] || fail "remove deleted the conffile"
dpkg --purge yav-server >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
[ ! -e /etc/yav-server/yav-server.toml ] || fail "purge left the conffile"
[ -f /var/lib/yav-server/marker ] || fail "purge deleted /var/lib/yav-server"
grep -q "kept /var/lib/yav-server" "$work/purge.log" || fail "purge does not say what it keeps: $(cat "$work/purge.log")"

if [ "$failures" -ne 0 ]; then
  echo "deb_test: $failures failure(s)" >&2
  exit 1
fi
echo "deb_test: ok"
