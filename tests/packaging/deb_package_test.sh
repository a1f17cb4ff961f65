#!/usr/bin/env bash
# The Debian package, built from a finished build tree:
#   deb_package_test.sh BUILD_DIR
# Builds it with cpack into a temporary folder, checks its file list and
# fields, runs lintian (no errors), installs it into a fresh dpkg root,
# validates the menu entry there, and removes and purges it again.
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d /tmp/quillmesh-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "FAILED: cpack"
  exit 1
}
deb=$(find "$work/out" -maxdepth 1 -name 'quillmesh_*.deb')
[ -n "$deb" ] || { echo "FAILED: cpack made no quillmesh_*.deb"; exit 1; }
pass "built $(basename "$deb"), $(stat -c %s "$deb") bytes"

# 1. Exactly these files, with these modes: nothing left out, nothing that
# does not belong (a config.json in the package would be overwritten by
# every update).
expected_files=(
  "-rwxr-xr-x ./opt/quillmesh/quillmesh"
  "-rw-r--r-- ./opt/quillmesh/WinDivert.dll"
  "-rw-r--r-- ./opt/quillmesh/WinDivert64.sys"
  "lrwxrwxrwx ./usr/bin/quillmesh -> /opt/quillmesh/quillmesh"
  "-rw-r--r-- ./usr/share/applications/quillmesh.desktop"
  "-rw-r--r-- ./usr/share/polkit-1/actions/org.quillmesh.quillmesh.policy"
  "-rw-r--r-- ./usr/share/doc/quillmesh/copyright"
  "-rw-r--r-- ./usr/share/doc/quillmesh/changelog.gz"
  "-rw-r--r-- ./usr/share/lintian/overrides/quillmesh"
)
for size in 16 24 32 48 64 128 256; do
  expected_files+=("-rw-r--r-- ./usr/share/icons/hicolor/${size}x${size}/apps/quillmesh.png")
done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $2 = $3 = $4 = $5 = ""; print }' | tr -s ' ' >"$work/contents"
printf '%s\n' "${expected_files[@]}" | sort >"$work/expected"
sort -o "$work/contents" "$work/contents"
if diff -u "$work/expected" "$work/contents"; then
  pass "contents: ${#expected_files[@]} files as expected"
else
  fail "contents differ from the expected list (above: - expected, + in the package)"
fi
if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -qv '^root/root$'; then
  fail "files not owned by root"
fi

# 2. Fields: the shared-library scan filled Depends, and the maintainer
# script is there.
depends=$(dpkg-deb -f "$deb" Depends)
if [[ "$depends" == *libc6* && "$depends" == *iptables* && "$depends" == *libcurl* ]]; then
  pass "Depends from the library scan: $depends"
else
  fail "Depends lacks the scanned libraries or iptables: $depends"
fi
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postrm" ] || fail "no executable postrm in the control area"

# 3. lintian: no errors (its warnings are printed for the reader).
if lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian: no errors ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"
else
  fail "lintian reports errors"
fi
cat "$work/lintian.log"

# 4. Installed into a fresh dpkg root: the menu entry validates, and the
# names it and the policy use are there.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root "$@" >>"$work/dpkg.log" 2>&1; }
if dpkg_root -i "$deb"; then
  pass "installed into a fresh root"
else
  cat "$work/dpkg.log"
  fail "dpkg --root -i"
fi
entry="$root/usr/share/applications/quillmesh.desktop"
if desktop-file-validate "$entry"; then
  pass "desktop-file-validate: quillmesh.desktop"
else
  fail "desktop-file-validate: quillmesh.desktop"
fi
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
icon_name=$(sed -n 's/^Icon=//p' "$entry")
link=$(readlink "$root/usr/bin/$exec_name" || true)
[ "$link" = /opt/quillmesh/quillmesh ] && [ -x "$root$link" ] ||
  fail "Exec=$exec_name does not lead to the program in /opt/quillmesh (\"$link\")"
[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon_name.png" ] || fail "Icon=$icon_name has no 48x48 picture"
policy="$root/usr/share/polkit-1/actions/org.quillmesh.quillmesh.policy"
exec_path=$(sed -n 's|.*"org.freedesktop.policykit.exec.path">\([^<]*\)<.*|\1|p' "$policy")
if [ "$exec_path" = /opt/quillmesh/quillmesh ] && [ -x "$root$exec_path" ] &&
  grep -q '"org.freedesktop.policykit.exec.allow_gui">true<' "$policy"; then
  pass "polkit action for pkexec $exec_path, window allowed"
else
  fail "polkit action: exec path \"$exec_path\" or allow_gui wrong"
fi
readelf -h "$root/opt/quillmesh/WinDivert.dll" 2>/dev/null | grep -q 'Type: *DYN' ||
  fail "WinDivert.dll beside the program is not the stand-in library"

# 5. Removal keeps what the program wrote (config.json, its log); purge
# takes those too and nothing a user put there (case "helper"), and leaves
# no folder behind when nothing else is in it (case "bare").
failures_before=$failures
for case in helper bare; do
  [ -d "$root/opt/quillmesh" ] || dpkg_root -i "$deb"
  printf '{"listen_port": 8899}\n' >"$root/opt/quillmesh/config.json"
  echo "12:00:00 старт" >"$root/opt/quillmesh/corvanel.log"
  if [ "$case" = helper ]; then
    mkdir -p "$root/opt/quillmesh/xray"
    echo helper >"$root/opt/quillmesh/xray/xray"
  fi
  dpkg_root -r quillmesh || fail "$case: dpkg -r"
  left=$(cd "$root" && { find opt usr -not -type d 2>/dev/null || true; } | sort | tr '\n' ' ')
  want="opt/quillmesh/config.json opt/quillmesh/corvanel.log "
  [ "$case" = helper ] && want+="opt/quillmesh/xray/xray "
  [ "$left" = "$want" ] || fail "$case: after removal left \"$left\", expected \"$want\""
  dpkg_root -P quillmesh || fail "$case: dpkg -P"
  left=$(cd "$root" && { find opt usr -not -type d 2>/dev/null || true; } | sort | tr '\n' ' ')
  want=""
  [ "$case" = helper ] && want="opt/quillmesh/xray/xray "
  [ "$left" = "$want" ] || fail "$case: after purge left \"$left\", expected \"$want\""
  if [ "$case" = bare ] && [ -e "$root/opt/quillmesh" ]; then
    fail "bare: /opt/quillmesh still there after purge"
  fi
  rm -rf "$root/opt/quillmesh"
done
[ "$failures" = "$failures_before" ] && pass "removal keeps config.json and the log, purge takes only those"

echo "deb_package_test: $failures failed"
[ "$failures" = 0 ]
