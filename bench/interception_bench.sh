#!/usr/bin/env bash
# Throughput of one TCP stream between two network namespaces made here, as
# root, measured with iperf3 three ways:
#   limit     - no interception at all;
#   pass      - the program intercepting, the destination matching no rule, so
#               every outgoing packet goes through the capture thread unchanged;
#   redirect  - a rule sends the destination to the proxy, the proxy is down and
#               on_proxy_down is "direct": every packet is rewritten to and from
#               the relay, which carries the bytes on the direct route.
# One program run serves both: "pass" goes to a second server port that no
# rule names, while the health probe takes its three failing cycles (about
# 30 s) to publish the proxy as down; "redirect" starts once it has.
# Each way is run upload (client sends: every data packet is queued) and
# download (-R: only the client's ACKs are queued). Packets per second are the
# queue's own count (/proc/net/netfilter/nfnetlink_queue) over the run. Each
# figure is the best of REPEAT runs, so that a busy machine's other work
# weighs less on the ratios.
#
#   bench/interception_bench.sh [BUILD_DIR] [SECONDS]   (defaults: build, 4)
#   REPEAT=5 RATE=1gbit bench/interception_bench.sh ... (REPEAT defaults to 3;
#                                                        RATE shapes the link first)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
seconds=${2:-4}
repeat=${REPEAT:-3}
rate=${RATE:-}
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (network namespaces, iptables, NFQUEUE)" >&2
  exit 1
fi
for f in quillmesh WinDivert.dll; do
  [ -f "$build/$f" ] || { echo "$build/$f is missing (ninja -C $build quillmesh WinDivert.dll)" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (scripts/setup installs it)" >&2; exit 1; }

client=qmbench$$c
far=qmbench$$f
client_addr=203.0.113.1
far_addr=203.0.113.2
server_addr=198.51.100.2
work=$(mktemp -d /tmp/qm-bench-XXXXXX)
program_pid=

cleanup() {
  set +e
  trap - EXIT INT TERM
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  for ns in "$client" "$far"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$client"
ip netns add "$far"
ip -n "$client" link add qm0 type veth peer name qm1 netns "$far"
ip -n "$client" addr add "$client_addr/24" dev qm0
ip -n "$far" addr add "$far_addr/24" dev qm1
ip -n "$far" addr add "$server_addr/24" dev qm1
for ns in "$client" "$far"; do ip -n "$ns" link set lo up; done
ip -n "$client" link set qm0 up
ip -n "$far" link set qm1 up
ip -n "$client" route add default via "$far_addr"
if [ -n "$rate" ]; then
  ip netns exec "$client" tc qdisc add dev qm0 root tbf rate "$rate" burst 512kb latency 50ms
  ip netns exec "$far" tc qdisc add dev qm1 root tbf rate "$rate" burst 512kb latency 50ms
fi
redirected_port=5201
passed_port=5202
for port in $redirected_port $passed_port; do
  ip netns exec "$far" iperf3 -s -B "$server_addr" -p "$port" >"$work/iperf3-$port.log" 2>&1 &
  disown
done
for _ in $(seq 50); do
  listening=$(ip netns exec "$far" ss -Hltn)
  grep -q "$server_addr:$redirected_port " <<<"$listening" && grep -q "$server_addr:$passed_port " <<<"$listening" &&
    break
  sleep 0.1
done

# Sum of the queues' packet sequence numbers in the client namespace.
queued() {
  ip netns exec "$client" awk '{ s += $8 } END { print s + 0 }' /proc/net/netfilter/nfnetlink_queue 2>/dev/null || echo 0
}
dropped() {
  ip netns exec "$client" awk '{ s += $6 + $7 } END { print s + 0 }' /proc/net/netfilter/nfnetlink_queue 2>/dev/null ||
    echo 0
}

# One iperf3 run to port $1: "<Mbit/s> <packets per second through the queue>".
measure() {
  local before after port=$1
  shift
  before=$(queued)
  ip netns exec "$client" iperf3 -c "$server_addr" -p "$port" -t "$seconds" -J "$@" >"$work/run.json" || true
  after=$(queued)
  python3 - "$work/run.json" "$before" "$after" "$seconds" <<'EOF'
import json, sys
run = json.load(open(sys.argv[1]))
if "error" in run:
    print(f"iperf3: {run['error']}", file=sys.stderr)
    print("0 0")
else:
    mbit = run["end"]["sum_received"]["bits_per_second"] / 1e6
    print(f"{mbit:.0f} {(int(sys.argv[3]) - int(sys.argv[2])) / float(sys.argv[4]):.0f}")
EOF
}

start_program() {  # $1: rules as JSON
  mkdir -p "$work/program"
  cp "$build/quillmesh" "$build/WinDivert.dll" "$work/program/"
  touch "$work/program/WinDivert64.sys"
  cat >"$work/program/config.json" <<EOF
{
  "proxy": {"type": "socks5", "host": "$far_addr", "port": 9, "probe_target": "$server_addr:80", "auto_detect": false},
  "default_action": "direct",
  "on_proxy_down": "direct",
  "autostart": false,
  "rules": $1
}
EOF
  ip netns exec "$client" "$work/program/quillmesh" --duration 3600 >"$work/program.out" 2>&1 &
  program_pid=$!
  for _ in $(seq 50); do
    grep -q "Перехват запущен на" "$work/program.out" && return 0
    sleep 0.2
  done
  echo "the program did not start:" >&2
  cat "$work/program.out" >&2
  exit 1
}

stop_program() {
  kill -INT "$program_pid"
  wait "$program_pid" || true
  program_pid=
}

# The best of $repeat runs: "<Mbit/s> <packets per second>".
best_of() {
  local best="0 0" run
  for _ in $(seq "$repeat"); do
    run=$(measure "$@")
    [ "${run%% *}" -gt "${best%% *}" ] && best=$run
  done
  echo "$best"
}

declare -A result
run_mode() {  # $1: mode name, $2: server port
  result[$1,up]=$(best_of "$2")
  result[$1,down]=$(best_of "$2" -R)
}

echo "iperf3, best of $repeat runs of $seconds s, one stream, ${rate:-unshaped} veth link; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
run_mode limit $passed_port
start_program "[{\"name\": \"bench\", \"match\": {\"ip\": [\"$server_addr\"], \"port\": [$redirected_port]}, \"action\": \"proxy\"}]"
run_mode pass $passed_port
for _ in $(seq 600); do
  grep -q "прокси $far_addr:9 не отвечает" "$work/program.out" && break
  sleep 0.1
done
run_mode redirect $redirected_port
drops=$(dropped)
stop_program
journal=$(grep -c "^Direct  iperf3 .* $server_addr:$redirected_port" "$work/program.out" || true)
if [ "$journal" -eq 0 ]; then
  echo "the relay carried nothing on the direct route; the program said:" >&2
  cat "$work/program.out" >&2
fi

printf '\n%-9s %12s %8s %10s   %12s %8s %10s\n' mode "up Mbit/s" "of limit" "queue pps" "down Mbit/s" "of limit" "queue pps"
for mode in limit pass redirect; do
  read -r up up_pps <<<"${result[$mode,up]}"
  read -r down down_pps <<<"${result[$mode,down]}"
  read -r limit_up _ <<<"${result[limit,up]}"
  read -r limit_down _ <<<"${result[limit,down]}"
  printf '%-9s %12s %7s%% %10s   %12s %7s%% %10s\n' "$mode" "$up" "$((100 * up / limit_up))" "$up_pps" \
    "$down" "$((100 * down / limit_down))" "$down_pps"
done
echo
echo "queue drops: $drops; relay journal lines \"Direct iperf3 $server_addr:$redirected_port\": $journal"
echo "goal: pass >= 50% of the limit, redirect >= 35%"
