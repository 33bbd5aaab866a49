#!/bin/sh
# Installs the newest yav release for this system:
#
#   curl -fsSL https://yav.example/install.sh | sh
#
# The executable goes to $YAV_INSTALL_DIR/yav, else $HOME/.local/bin/yav, and
# only after its SHA-256 matches the release's checksums.txt. Any failing step
# stops the script with one line on standard error and status 1.
set -eu

base=https://yav.example

fail() {
  printf 'yav install: %s\n' "$1" >&2
  exit 1
}

tmp=
partial=
cleanup() {
  if [ -n "$partial" ]; then rm -f "$partial"; fi
  if [ -n "$tmp" ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

system=$(uname -s) || fail "cannot read the system name"
case $system in
  Darwin) os=darwin ;;
  Linux) os=linux ;;
  *) fail "unsupported system: $system (releases exist for Linux and macOS)" ;;
esac
machine=$(uname -m) || fail "cannot read the machine name"
case $machine in
  arm64 | aarch64) arch=arm64 ;;
  x86_64 | amd64) arch=amd64 ;;
  *) fail "unsupported machine: $machine (releases exist for arm64 and amd64)" ;;
esac
command -v curl >/dev/null 2>&1 || fail "curl is required"

install_dir=${YAV_INSTALL_DIR:-}
if [ -z "$install_dir" ]; then
  [ -n "${HOME:-}" ] || fail "HOME is not set; set YAV_INSTALL_DIR"
  install_dir=$HOME/.local/bin
fi
asset=yav_${os}_${arch}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/yav-install.XXXXXX") || fail "cannot create a temporary directory"

# HTTPS only, TLS 1.2 or newer, and an HTTP error status is a failure.
fetch() {
  if ! err=$(curl --proto '=https' --tlsv1.2 -fsSL -o "$2" "$1" 2>&1); then
    fail "download of $1 failed: $(printf '%s' "$err" | tr '\n' ' ')"
  fi
}

fetch "$base/releases/latest.txt" "$tmp/latest.txt"
version=$(cat "$tmp/latest.txt")
# The version becomes part of a URL: digits and single inner dots only.
case $version in
  '' | *[!0-9.]* | .* | *..*) fail "the release server named no valid version" ;;
esac

# The checksums first: a release without this platform's executable is
# refused by name before anything large is downloaded.
fetch "$base/releases/$version/checksums.txt" "$tmp/checksums.txt"
expected=$(awk -v name="$asset" '$2 == name { print $1; exit }' "$tmp/checksums.txt")
[ -n "$expected" ] || fail "release $version has no executable for $os-$arch (checksums.txt has no line for $asset)"
fetch "$base/releases/$version/$asset" "$tmp/$asset"
if command -v sha256sum >/dev/null 2>&1; then
  actual=$(sha256sum "$tmp/$asset" | awk '{ print $1 }')
elif command -v shasum >/dev/null 2>&1; then
  actual=$(shasum -a 256 "$tmp/$asset" | awk '{ print $1 }')
else
  fail "sha256sum or shasum is required"
fi
if [ -z "$actual" ] || [ "$actual" != "$expected" ]; then
  fail "checksum mismatch for $asset $version; nothing was installed"
fi

# A temporary file beside the target, renamed over it, so that yav is never
# seen half written.
mkdir -p "$install_dir" || fail "cannot create $install_dir"
partial=$(mktemp "$install_dir/.yav-install.XXXXXX") || fail "cannot write to $install_dir"
cp "$tmp/$asset" "$partial" || fail "cannot write to $install_dir"
chmod 755 "$partial" || fail "cannot make $partial executable"
mv -f "$partial" "$install_dir/yav" || fail "cannot replace $install_dir/yav"
partial=

printf 'Installed yav %s to %s\n' "$version" "$install_dir/yav"
case ":${PATH:-}:" in
  *":$install_dir:"*) ;;
  *) printf '%s is not in PATH; add it with: export PATH="%s:%s"\n' "$install_dir" "$install_dir" "\$PATH" ;;
esac
printf 'Next: run "yav login", then "yav skill" for the agent guide.\n'
