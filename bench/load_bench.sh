#!/usr/bin/env bash
# Many proxied connections at once, as a user with many open tabs makes them:
# in two network namespaces made here (as root), a client opens N TCP
# connections together to an echo server that a proxy rule sends through
# microsocks; each exchanges a line, all stay open, then each exchanges a
# second line. Each N gets a fresh program, at this machine's open-file
# limit. For each N it reports how many were held to the end, how many the
# program refused (and the longest wait for a refusal), how many hung or
# failed otherwise, the program's memory and open descriptors per held
# connection while all are open, and the CPU time its capture threads used.
#
#   bench/load_bench.sh [BUILD_DIR] [N ...]   (defaults: build, 3000 9000 15000)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(3000 9000 15000)
limit=120  # seconds for one round's waits
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (network namespaces, iptables, NFQUEUE)" >&2
  exit 1
fi
for f in quillmesh WinDivert.dll; do
  [ -f "$build/$f" ] || { echo "$build/$f is missing (ninja -C $build quillmesh WinDivert.dll)" >&2; exit 1; }
done
command -v microsocks >/dev/null || { echo "microsocks is not installed (scripts/setup installs it)" >&2; exit 1; }

client=qmload$$c
far=qmload$$f
client_addr=203.0.113.1
far_addr=203.0.113.2
server_addr=198.51.100.2
echo_port=7000
work=$(mktemp -d /tmp/qm-load-XXXXXX)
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

ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
ip netns add "$client"
ip netns add "$far"
ip -n "$client" link add qm0 type veth peer name qm1 netns "$far"
ip -n "$client" addr add "$client_addr/24" dev qm0
ip -n "$far" addr add "$far_addr/24" dev qm1
ip -n "$far" addr add "$server_addr/24" dev qm1
for ns in "$client" "$far"; do
  ip -n "$ns" link set lo up
  # Room for tens of thousands of sockets on each side.
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="10000 65000" net.core.somaxconn=8192 \
    net.ipv4.tcp_max_syn_backlog=8192
done
ip -n "$client" link set qm0 up
ip -n "$far" link set qm1 up
ip -n "$client" route add default via "$far_addr"

ip netns exec "$far" python3 bench/load_peers.py echo "$server_addr" "$echo_port" >"$work/echo.log" 2>&1 &
ip netns exec "$far" microsocks -i "$far_addr" -p 1080 >"$work/microsocks.log" 2>&1 &
for _ in $(seq 50); do
  listening=$(ip netns exec "$far" ss -Hltn)
  grep -q "$server_addr:$echo_port " <<<"$listening" && grep -q "$far_addr:1080 " <<<"$listening" && break
  sleep 0.1
done

mkdir -p "$work/program"
cp "$build/quillmesh" "$build/WinDivert.dll" "$work/program/"
touch "$work/program/WinDivert64.sys"
cat >"$work/program/config.json" <<JSON
{
  "proxy": {"type": "socks5", "host": "$far_addr", "port": 1080, "probe_target": "$server_addr:$echo_port",
            "auto_detect": false},
  "default_action": "direct",
  "on_proxy_down": "block",
  "autostart": false,
  "rules": [{"name": "load", "match": {"ip": ["$server_addr"], "port": [$echo_port]}, "action": "proxy"}]
}
JSON

# A fresh program for each round, so that one round's memory is not the next one's.
start_program() {
  rm -f "$work/program/corvanel.log"
  ip netns exec "$client" "$work/program/quillmesh" --duration 3600 >"$work/program.out" 2>&1 &
  program_pid=$!
  for _ in $(seq 300); do
    grep -q "прокси .* доступен" "$work/program/corvanel.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the proxy never came up:"
  cat "$work/program.out"
  exit 1
}
stop_program() {
  kill -INT "$program_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  program_pid=
}

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$program_pid/status"; }
fds() { ls "/proc/$program_pid/fd" | wc -l; }
# CPU seconds (user + system) of the capture threads together.
capture_cpu() {
  local ticks=0 t
  for t in /proc/"$program_pid"/task/*; do
    case "$(cat "$t/comm" 2>/dev/null)" in
      socket-layer | network-layer | udp-layer | ipv6-layer)
        ticks=$((ticks + $(awk '{ print $14 + $15 }' "$t/stat"))) ;;
    esac
  done
  echo "$ticks"
}
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' <<<"$2"; }
hz=$(getconf CLK_TCK)

echo "open files allowed: $(ulimit -n)"
printf '%-6s %-13s %8s %6s %5s %8s %9s %9s %9s %12s\n' N held refused "slow" hung failed seconds "KiB/conn" "fds/conn" \
  "capture CPU"
for n in "${counts[@]}"; do
  rm -f "$work/hold" "$work/release"
  start_program
  sleep 1
  idle_rss=$(rss_kib)
  idle_fds=$(fds)
  cpu_before=$(capture_cpu)
  start=$(date +%s.%N)
  ip netns exec "$client" python3 bench/load_peers.py clients "$server_addr" "$echo_port" "$n" \
    "$work/hold" "$work/release" "$limit" >"$work/clients-$n.log" 2>&1 &
  clients_pid=$!
  for _ in $(seq $((limit * 10))); do
    [ -f "$work/hold" ] && break
    sleep 0.1
  done
  held_rss=$(rss_kib)
  held_fds=$(fds)
  touch "$work/release"
  wait "$clients_pid" || true
  elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  cpu=$(( $(capture_cpu) - cpu_before ))
  open=$(cat "$work/hold" 2>/dev/null || echo 0)
  result=$(head -n 1 "$work/clients-$n.log")
  per_conn_kib=$(awk -v a="$held_rss" -v b="$idle_rss" -v n="$open" 'BEGIN { printf "%.1f", (a - b) / (n > 0 ? n : 1) }')
  per_conn_fds=$(awk -v a="$held_fds" -v b="$idle_fds" -v n="$open" 'BEGIN { printf "%.2f", (a - b) / (n > 0 ? n : 1) }')
  # held: held to the end of the /N that were held after the first line.
  printf '%-6s %-13s %8s %6s %5s %8s %9.1f %9s %9s %12s\n' "$n" "$(field succeeded "$result")/$(field held "$result")" \
    "$(field refused "$result")" "$(field slowest_refusal_ms "$result")ms" "$(field hung "$result")" \
    "$(field failed "$result")" "$elapsed" "$per_conn_kib" "$per_conn_fds" \
    "$(awk -v c="$cpu" -v h="$hz" 'BEGIN { printf "%.2f", c / h }')"
  tail -n +2 "$work/clients-$n.log" | sed 's/^/        /'
  grep -m1 "Соединений одновременно" "$work/program.out" | sed 's/^/        /' || true
  # Lines about the ceiling, accepts and the outbound, with how often each came (journal lines included).
  grep -v '^---' "$work/program/corvanel.log" | grep "предел\|приём соединения\|не отвечает\|не доводит\|дескриптор" |
    cut -d' ' -f2- | tr -s ' ' | sort | uniq -c | sort -rn | head -6 | sed 's/^ */        log: /' || true
  # Packets the stand-in dropped from its full capture queues (TCP sent them again).
  dropped=$(ip netns exec "$client" awk '{ d += $6 + $7 } END { print d + 0 }' /proc/net/netfilter/nfnetlink_queue)
  echo "        capture queues full: $dropped packets dropped (and sent again)"
  stop_program
done
echo "goal: below the ceiling every connection held to the end; above it each one held or refused within a second,"
echo "none hung, none of the held lost; at most 2.2 descriptors and 8 KiB per held connection"
