#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own:
#   installer_test.sh build-win/Quillmesh-Setup.exe WORKDIR
# Installs with the switches the self-update passes, runs the installed
# program, updates over it while it runs, uninstalls, keeping and then
# removing config.json, and updates a copy installed into another folder.
# Then, with the test's own installer beside it (Quillmesh-Setup-test.exe: a
# stand-in program that notes how it was started, and a stand-in driver) and
# tests/file_tool.exe: the rights on a folder outside Program Files, restarts
# only of a program that ran (hidden when it ran hidden, or when it started
# the update and quit), and updates over a driver file held in use. Needs the
# X display of DISPLAY (an Xvfb server, as scripts/test-windows sets up): a
# silent run must show no window there.
set -euo pipefail
[ -f "$1" ] || { echo "FAILED: no installer $1 (is makensis installed?)"; exit 1; }
setup=$(realpath "$1")
build=$(dirname "$setup")
work=$(realpath -m "$2")
rm -rf "$work"
mkdir -p "$work"
version_line="Quillmesh $(sed -n 's/^project(quillmesh VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")"
switches=(/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS)

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'timeout 30 wineserver -k 2>/dev/null || true' EXIT
app_win='C:\Program Files\Quillmesh'
app="$WINEPREFIX/drive_c/Program Files/Quillmesh"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillmesh.lnk"
task_file="$WINEPREFIX/drive_c/windows/system32/tasks/Corvanel Autostart"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmesh'

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# Visible windows of the processes started by the process PID (wine runs
# the Windows program as a child of the `timeout` that the test starts).
windows_of() {
  local child w
  for child in $(pgrep -P "$1"); do
    for w in $(xdotool search --onlyvisible --pid "$child" 2>/dev/null); do
      echo "$w $(xdotool getwindowname "$w" 2>/dev/null)"
    done
  done
}

# run_setup NAME ARGS...: runs the installer to its end; leaves NAME.code
# (its exit code) and NAME.windows (every window of it seen while it ran).
run_setup() {
  local name=$1
  shift
  timeout -k 10 300 wine "$setup" "$@" </dev/null >"$work/$name.out" 2>&1 &
  local pid=$! code=0
  : >"$work/$name.windows"
  while kill -0 "$pid" 2>/dev/null; do
    windows_of "$pid" >>"$work/$name.windows"
    sleep 0.2
  done
  wait "$pid" || code=$?
  echo "$code" >"$work/$name.code"
}

# Waits (at most 120 s) until every program of the prefix has ended: the
# uninstaller goes on in a copy of itself after the started one returns.
settle() { timeout 120 wineserver -w || fail "programs of the prefix still running after 120 s"; }

echo "== Wine prefix"
timeout 300 wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; echo "FAILED: wineboot"; exit 1; }

# 0. The window check sees a window: the installer without switches opens one.
timeout -k 10 120 wine "$setup" </dev/null >/dev/null 2>&1 &
pid=$!
seen=""
for _ in $(seq 300); do
  seen=$(windows_of "$pid")
  [ -n "$seen" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
settle
if [[ "$seen" == *Quillmesh* ]]; then
  pass "without switches the installer shows its window (${seen#* })"
else
  fail "the installer without switches showed no window that the check could see"
fi
[ ! -e "$app/quillmesh.exe" ] || fail "the cancelled installer left the program behind"

# 1. A fresh install with the four switches: no window, everything in place.
run_setup install "${switches[@]}"
if [ "$(cat "$work/install.code")" = 0 ] && [ -f "$app/quillmesh.exe" ] && [ -f "$app/uninstall.exe" ] &&
  [ -f "$shortcut" ]; then
  pass "silent install: program, uninstaller and Start-menu shortcut in place"
else
  fail "silent install (exit code $(cat "$work/install.code")): $(ls "$app" 2>&1 | tr '\n' ' ')"
  cat "$work/install.out"
fi
if [ -s "$work/install.windows" ]; then
  fail "silent install showed windows: $(sort -u "$work/install.windows" | tr '\n' ';')"
else
  pass "silent install showed no window"
fi
location=$(wine reg query "$uninstall_key" /v InstallLocation 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p')
[ "$location" = "$app_win" ] || fail "uninstall entry names \"$location\", expected \"$app_win\""
settle
# Nothing ran before: an administrator's silent install leaves the program not
# running (a started program would have written its log).
if [ -e "$app/corvanel.log" ]; then
  fail "a silent install over no running program started it"
else
  pass "a silent install over no running program leaves it not running"
fi

# 2. The installed program answers: its version line, config.json beside it.
(cd "$work" && timeout -k 10 120 wine "$app_win\\quillmesh.exe" --preview --duration 0 </dev/null >preview.out 2>preview.err) 2>/dev/null &
app_pid=$!
window=""
for _ in $(seq 600); do
  window=$(xdotool search --onlyvisible --name '^Quillmesh$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -n "$window" ] && [ "$(head -n 1 "$work/preview.out" | tr -d '\r')" = "$version_line" ] &&
  grep -q '"listen_port"' "$app/config.json" 2>/dev/null; then
  pass "installed program: \"$version_line\", its window, config.json beside it"
else
  fail "installed program --preview --duration 0: window \"$window\", output:"
  cat "$work/preview.out" "$work/preview.err"
fi

# 3. While it runs: without /CLOSEAPPLICATIONS a silent run leaves it alone
# and installs nothing; with the four switches it is ended, the files are
# replaced, config.json and the log stay as they were, and it is started again.
sed -i 's/"listen_port": *[0-9]*/"listen_port": 8123/' "$app/config.json"
echo "00:00:00 строка до обновления" >>"$app/corvanel.log"
cp "$app/config.json" "$work/config.before"
cp "$app/corvanel.log" "$work/log.before"
touch -d '2000-01-01' "$app/quillmesh.exe"
run_setup busy /VERYSILENT /SUPPRESSMSGBOXES
if [ "$(cat "$work/busy.code")" = 5 ] && kill -0 "$app_pid" 2>/dev/null &&
  [ "$(stat -c %Y "$app/quillmesh.exe")" = "$(date -d 2000-01-01 +%s)" ]; then
  pass "silent run without /CLOSEAPPLICATIONS over a running program: exit code $(cat "$work/busy.code"), nothing touched"
else
  fail "silent run without /CLOSEAPPLICATIONS: exit code $(cat "$work/busy.code"), program running: $(kill -0 "$app_pid" 2>/dev/null && echo yes || echo no)"
fi
run_setup update "${switches[@]}"
ended=no
for _ in $(seq 150); do
  kill -0 "$app_pid" 2>/dev/null || { ended=yes; break; }
  sleep 0.2
done
if [ "$(cat "$work/update.code")" = 0 ] && [ "$ended" = yes ] &&
  [ "$(stat -c %Y "$app/quillmesh.exe")" != "$(date -d 2000-01-01 +%s)" ]; then
  pass "update over the running program: it was ended and quillmesh.exe replaced"
else
  fail "update: exit code $(cat "$work/update.code"), old program ended: $ended"
  cat "$work/update.out"
fi
[ ! -s "$work/update.windows" ] || fail "update showed windows: $(sort -u "$work/update.windows" | tr '\n' ';')"
if cmp -s "$app/config.json" "$work/config.before" && head -c "$(stat -c %s "$work/log.before")" "$app/corvanel.log" |
  cmp -s - "$work/log.before"; then
  pass "update kept the changed config.json and the log"
else
  fail "update changed config.json or the log"
fi
# Started again: a program that starts in interception mode writes its log
# before it looks for the driver (which is not installed here), so the log grows.
grown=no
for _ in $(seq 300); do
  [ "$(stat -c %s "$app/corvanel.log")" -gt "$(stat -c %s "$work/log.before")" ] && { grown=yes; break; }
  sleep 0.2
done
if [ "$grown" = yes ]; then
  pass "the program was started again after the update"
else
  fail "no sign of the program starting again after the update (its log did not grow)"
fi
wait "$app_pid" 2>/dev/null || true
settle

# 4. Uninstall: the program, its shortcut, its entry and its autostart task
# go; config.json stays unless asked (/REMOVECONFIG), and with it the folder.
for mode in keep remove; do
  if [ "$mode" = remove ]; then
    run_setup reinstall /VERYSILENT /SUPPRESSMSGBOXES /NORESTART
    settle
  fi
  printf '{"listen_port": 8123}\n' >"$app/config.json"
  cp "$(dirname "$0")/../fixtures/autostart_task.xml" "$WINEPREFIX/drive_c/autostart_task.xml"
  wine schtasks /Create /TN "Corvanel Autostart" /XML 'C:\autostart_task.xml' /F >/dev/null 2>&1
  [ -f "$task_file" ] || fail "$mode: could not make the autostart task to remove"
  extra=()
  [ "$mode" = remove ] && extra=(/REMOVECONFIG)
  timeout -k 10 120 wine "$app_win\\uninstall.exe" /VERYSILENT /SUPPRESSMSGBOXES "${extra[@]}" </dev/null >/dev/null 2>&1 ||
    fail "$mode: uninstaller exit code $?"
  settle
  left=$(cd "$WINEPREFIX/drive_c/Program Files" && find Quillmesh 2>/dev/null | sort | tr '\n' ' ' || true)
  want="Quillmesh Quillmesh/config.json "
  [ "$mode" = remove ] && want=""
  if [ "$left" = "$want" ] && [ ! -e "$shortcut" ] && [ ! -e "$task_file" ] &&
    ! wine reg query "$uninstall_key" >/dev/null 2>&1; then
    pass "uninstall ($mode config.json): left \"$left\"; shortcut, entry and autostart task gone"
  else
    fail "uninstall ($mode config.json): left \"$left\" (expected \"$want\"), shortcut $([ -e "$shortcut" ] && echo kept || echo gone), task $([ -e "$task_file" ] && echo kept || echo gone)"
  fi
done

# 5. An update goes where the first install went, not to the default folder:
# the self-update passes no folder.
other_win='C:\Apps\Quillmesh'
other="$WINEPREFIX/drive_c/Apps/Quillmesh"
run_setup elsewhere /VERYSILENT /SUPPRESSMSGBOXES /NORESTART "/D=$other_win"
settle
touch -d '2000-01-01' "$other/quillmesh.exe"
run_setup update_elsewhere "${switches[@]}"
settle
if [ "$(cat "$work/elsewhere.code")" = 0 ] && [ "$(cat "$work/update_elsewhere.code")" = 0 ] &&
  [ "$(stat -c %Y "$other/quillmesh.exe")" != "$(date -d 2000-01-01 +%s)" ] && [ ! -e "$app" ]; then
  pass "an update goes to the folder of the first install ($other_win)"
else
  fail "update after an install into $other_win: $(ls -d "$app" 2>/dev/null) $(stat -c %y "$other/quillmesh.exe" 2>&1)"
fi

# 6. Restarts, rights and the packet driver, with the test's own installer.
test_setup="$build/Quillmesh-Setup-test.exe"
tool="$build/tests/file_tool.exe"
if [ ! -f "$test_setup" ] || [ ! -f "$tool" ]; then
  fail "no $test_setup or $tool: the restart and driver cases did not run"
else
  setup=$test_setup
  t_win='C:\Test\Quillmesh'
  t="$WINEPREFIX/drive_c/Test/Quillmesh"
  new_sys="stand-in driver of the installer test, new"
  new_dll="stand-in driver library of the installer test, new"
  starts() { if [ -f "$t/started.txt" ]; then tr -d '\r' <"$t/started.txt" | tr '\n' ' '; fi; }
  install_log() { iconv -f UTF-16 -t UTF-8 "$t/install.log" 2>/dev/null | tr -d '\r' || true; }
  running() { pgrep -f 'Test.Quillmesh.quillmesh.exe' >/dev/null; }
  # start_program [--tray]: as the user would; returns once it noted its start.
  start_program() {
    local before
    before=$(starts)
    wine "$t_win\\quillmesh.exe" "$@" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 300); do
      [ "$(starts)" != "$before" ] && return 0
      sleep 0.2
    done
    fail "the stand-in program did not start"
  }
  stop_program() {
    touch "$t/stop"
    for _ in $(seq 300); do
      running || break
      sleep 0.2
    done
    rm -f "$t/stop"
    settle
  }
  update() {
    run_setup "$1" "${switches[@]}"
    [ "$(cat "$work/$1.code")" = 0 ] || fail "$1: exit code $(cat "$work/$1.code")"
    [ ! -s "$work/$1.windows" ] || fail "$1 showed windows: $(sort -u "$work/$1.windows" | tr '\n' ';')"
  }
  # wait_starts WANT: started.txt reads WANT (the restart comes at the installer's end).
  wait_starts() {
    for _ in $(seq 150); do
      [ "$(starts)" = "$1" ] && return 0
      sleep 0.2
    done
    return 1
  }

  # 6a. A fresh silent install into a folder outside Program Files.
  run_setup t_install "${switches[@]}" "/D=$t_win"
  settle
  # Wine keeps no access lists (it maps them to Unix modes): where the owner
  # reads back as Administrators the list itself is checked, else the call's
  # own report in install.log.
  rights=$(wine "$tool" rights "$t_win" 2>/dev/null | tr -d '\r')
  echo "rights on $t_win as read back: $rights"
  if [ "$(cat "$work/t_install.code")" != 0 ]; then
    fail "install into $t_win: exit code $(cat "$work/t_install.code")"
  elif [[ "$rights" == O:BA* ]]; then
    if [[ "$rights" == O:BAD:P* ]] && [[ "$rights" == *"(A;OICI;FA;;;SY)"* ]] && [[ "$rights" == *"(A;OICI;FA;;;BA)"* ]] &&
      [[ "$rights" != *";;;WD)"* ]] && [[ "$rights" != *";;;AU)"* ]] && [[ "$rights" != *"FA;;;BU)"* ]]; then
      pass "a folder outside Program Files: administrators may change it, nobody else"
    else
      fail "rights on $t_win: \"$rights\""
    fi
  elif install_log | grep -qF "Права на папку $t_win: изменять могут только администраторы"; then
    pass "a folder outside Program Files: its rights were set (install.log)"
  else
    fail "rights on $t_win not set; install.log: $(install_log | tr '\n' '|')"
  fi
  if [ -z "$(starts)" ] && [ "$(cat "$t/WinDivert64.sys")" = "$new_sys" ] && [ "$(cat "$t/WinDivert.dll")" = "$new_dll" ]; then
    pass "fresh install: driver files in place, program not started"
  else
    fail "fresh install: started \"$(starts)\", driver \"$(cat "$t/WinDivert64.sys" 2>&1)\""
  fi

  # 6b. It runs: ended, the unchanged driver left alone, started again as it ran.
  start_program
  touch -d '2000-01-01' "$t/WinDivert64.sys" "$t/WinDivert.dll"
  update t_running
  if wait_starts "[] [] " && [ "$(stat -c %Y "$t/WinDivert64.sys")" = "$(date -d 2000-01-01 +%s)" ] &&
    install_log | grep -q 'не изменился'; then
    pass "update while it runs: started again, the unchanged driver untouched"
  else
    fail "update while it runs: started \"$(starts)\"; install.log: $(install_log | tr '\n' '|')"
  fi
  stop_program

  # 6c. It runs hidden in the tray (its word says so): started again hidden.
  mkdir -p "$t/private"
  printf -- '--tray' >"$t/private/launch.txt"
  start_program --tray
  update t_hidden
  if wait_starts "[] [] [--tray] [--tray] "; then
    pass "update while it runs hidden: started again with --tray"
  else
    fail "update while it runs hidden: started \"$(starts)\""
  fi
  stop_program

  # 6d. It started this update and quit already: its word brings it back.
  printf '' >"$t/private/launch.txt"
  mkdir -p "$t/private/updates"
  touch "$t/private/updates/restart-after-update"
  update t_selfupdate
  if wait_starts "[] [] [--tray] [--tray] [] " && [ ! -e "$t/private/updates/restart-after-update" ]; then
    pass "self-update after the program quit: started again, the word taken"
  else
    fail "self-update after the program quit: started \"$(starts)\", word $(ls "$t/private/updates")"
  fi
  stop_program

  # 6e. Not running, no word: it stays not running.
  update t_idle
  settle
  if [ "$(starts)" = "[] [] [--tray] [--tray] [] " ]; then
    pass "update while it does not run: not started"
  else
    fail "update while it does not run: started \"$(starts)\""
  fi

  # 6f. A changed driver whose file is held in use (as a loaded driver holds
  # it): the old pair stays, the log says so, no restart of Windows is queued.
  printf 'old driver\n' >"$t/WinDivert64.sys"
  printf 'old driver library\n' >"$t/WinDivert.dll"
  rm -f "$work/release"
  wine "$tool" hold "$t_win\\WinDivert64.sys" 'Z:'"$(echo "$work/release" | tr / '\\')" >"$work/hold.out" 2>&1 &
  hold_pid=$!
  for _ in $(seq 150); do
    grep -q held "$work/hold.out" 2>/dev/null && break
    sleep 0.2
  done
  grep -q held "$work/hold.out" || fail "file_tool did not hold the driver file: $(cat "$work/hold.out")"
  update t_held
  pending=$(wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations 2>/dev/null | tr -d '\r' || true)
  if [ "$(cat "$t/WinDivert64.sys")" = "old driver" ] && [ "$(cat "$t/WinDivert.dll")" = "old driver library" ] &&
    install_log | grep -q 'WinDivert64.sys занят: оставлены прежние' && [[ "$pending" != *WinDivert* ]] &&
    [ -z "$(cd "$t" && ls | grep -E '\.(old|new)$' || true)" ]; then
    pass "update over a held driver file: the old pair kept and logged, nothing left for a restart"
  else
    fail "update over a held driver file: sys \"$(cat "$t/WinDivert64.sys")\", dll \"$(cat "$t/WinDivert.dll")\", pending \"$pending\", files $(ls "$t" | tr '\n' ' '); install.log: $(install_log | tr '\n' '|')"
  fi
  touch "$work/release"
  wait "$hold_pid" 2>/dev/null || true

  # 6g. The same without the holder: the new pair goes in.
  update t_replace
  if [ "$(cat "$t/WinDivert64.sys")" = "$new_sys" ] && [ "$(cat "$t/WinDivert.dll")" = "$new_dll" ] &&
    install_log | grep -q 'Драйвер WinDivert записан'; then
    pass "update over a changed driver not in use: the new pair in place"
  else
    fail "update over a changed driver: sys \"$(cat "$t/WinDivert64.sys")\"; install.log: $(install_log | tr '\n' '|')"
  fi
  settle

  # 6h. The uninstaller takes the private folder and the install log too.
  timeout -k 10 120 wine "$t_win\\uninstall.exe" /VERYSILENT /SUPPRESSMSGBOXES </dev/null >/dev/null 2>&1 ||
    fail "test copy: uninstaller exit code $?"
  settle
  left=$(cd "$WINEPREFIX/drive_c/Test" && find Quillmesh 2>/dev/null | sort | tr '\n' ' ' || true)
  if [ ! -e "$t/private" ] && [ ! -e "$t/install.log" ] && [ ! -e "$t/WinDivert64.sys" ]; then
    pass "uninstall of the test copy: driver, private folder and install log gone"
  else
    fail "uninstall of the test copy left: $left"
  fi
fi

echo "installer_test: $failures failed"
[ "$failures" = 0 ]
