#!/usr/bin/env python3
"""Connection rate through interception, side by side in one run, as root.

Two network namespaces made here: "client" (203.0.113.1) and "far"
(203.0.113.2, with Python's web server (threads) on 198.51.100.2 ports 8081 and 8082
and microsocks on 203.0.113.2:1080). A worker in the client namespace makes
short HTTP requests, a new connection each, N one after another and N spread
over P threads, three ways:
  none      - no program running;
  pass      - the program intercepting, port 8081 matching no rule: every
              packet goes through the capture thread unchanged;
  redirect  - port 8082 proxied: every connection goes to the relay and on
              through microsocks.
Printed per way: requests per second and connect() time percentiles.

  bench/connection_rate_bench.py --program build/quillmesh --divert build/WinDivert.dll [-n 500] [-p 50]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CLIENT, FAR, SITE = "203.0.113.1", "203.0.113.2", "198.51.100.2"
PASS_PORT, REDIRECT_PORT, SOCKS_PORT, LISTEN_PORT = 8081, 8082, 1080, 34569

# Python's web server with a listen queue deep enough for the parallel
# requests (its default of 5 would make the kernel drop SYNs).
SERVER = r"""
import http.server, sys
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024
Server((sys.argv[1], int(sys.argv[2])), http.server.SimpleHTTPRequestHandler).serve_forever()
"""

WORKER = r"""
import json, socket, sys, threading, time
host, port, n, p = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def one(times):
    s = socket.socket()
    s.settimeout(10)
    t0 = time.perf_counter()
    s.connect((host, port))
    times.append(time.perf_counter() - t0)
    s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
def pct(v, q):
    v = sorted(v)
    return v[int(q * (len(v) - 1))] * 1000 if v else 0
out = {}
seq = []
t0 = time.perf_counter()
for _ in range(n):
    one(seq)
out["seq"] = {"rate": n / (time.perf_counter() - t0), "p50": pct(seq, .5), "p99": pct(seq, .99)}
par = []
def worker(k):
    for _ in range(k):
        one(par)
t0 = time.perf_counter()
threads = [threading.Thread(target=worker, args=(n // p,)) for _ in range(p)]
for t in threads: t.start()
for t in threads: t.join()
out["par"] = {"rate": len(par) / (time.perf_counter() - t0), "p50": pct(par, .5), "p99": pct(par, .99)}
print(json.dumps(out))
"""


def run(*cmd, check=True):
    return subprocess.run(cmd, capture_output=True, text=True, check=check)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--divert", required=True)
    ap.add_argument("-n", type=int, default=500)
    ap.add_argument("-p", type=int, default=50)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    c, f = f"qmrate{os.getpid()}c", f"qmrate{os.getpid()}f"
    work = tempfile.mkdtemp(prefix="qm-rate-")
    procs = []
    try:
        for ns in (c, f):
            run("ip", "netns", "add", ns)
        for step in [("ip", "-n", c, "link", "add", "qm0", "type", "veth", "peer", "name", "qm1", "netns", f),
                     ("ip", "-n", c, "addr", "add", f"{CLIENT}/24", "dev", "qm0"),
                     ("ip", "-n", f, "addr", "add", f"{FAR}/24", "dev", "qm1"),
                     ("ip", "-n", f, "addr", "add", f"{SITE}/24", "dev", "qm1"),
                     ("ip", "-n", c, "link", "set", "lo", "up"), ("ip", "-n", f, "link", "set", "lo", "up"),
                     ("ip", "-n", c, "link", "set", "qm0", "up"), ("ip", "-n", f, "link", "set", "qm1", "up"),
                     ("ip", "-n", c, "route", "add", "default", "via", FAR)]:
            run(*step)
        for port in (PASS_PORT, REDIRECT_PORT):
            procs.append(subprocess.Popen(["ip", "netns", "exec", f, sys.executable, "-c", SERVER, SITE, str(port)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work))
        procs.append(subprocess.Popen(["ip", "netns", "exec", f, "microsocks", "-i", FAR, "-p", str(SOCKS_PORT)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)

        def measure(port):
            done = run("ip", "netns", "exec", c, sys.executable, "-c", WORKER, SITE, str(port), str(args.n),
                       str(args.p))
            return json.loads(done.stdout)

        results = {"none": measure(PASS_PORT)}
        home = os.path.join(work, "program")
        os.makedirs(home)
        for src in (args.program, args.divert):
            shutil.copy2(src, home)
        open(os.path.join(home, "WinDivert64.sys"), "w").close()
        with open(os.path.join(home, "config.json"), "w") as out:
            json.dump({"outbound": "socks5", "listen_port": LISTEN_PORT, "default_action": "direct",
                       "autostart": False,
                       "proxy": {"type": "socks5", "host": FAR, "port": SOCKS_PORT,
                                 "probe_target": f"{SITE}:{PASS_PORT}", "auto_detect": False},
                       "rules": [{"name": "bench", "match": {"ip": [SITE], "port": [REDIRECT_PORT]},
                                  "action": "proxy"}]}, out)
        log = open(os.path.join(work, "program.log"), "w")
        program = subprocess.Popen(["ip", "netns", "exec", c, os.path.join(home, os.path.basename(args.program)),
                                    "--duration", "3600"], stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        procs.append(program)
        deadline = time.monotonic() + 20
        while "Перехват запущен" not in open(os.path.join(work, "program.log")).read():
            if time.monotonic() > deadline or program.poll() is not None:
                sys.exit("the program did not start:\n" + open(os.path.join(work, "program.log")).read())
            time.sleep(0.2)
        results["pass"] = measure(PASS_PORT)
        results["redirect"] = measure(REDIRECT_PORT)
        base = results["none"]
        print(f"{'way':<9} {'mode':<4} {'req/s':>8} {'of none':>8} {'connect p50 ms':>15} {'p99 ms':>8}")
        for way, r in results.items():
            for mode in ("seq", "par"):
                x = r[mode]
                print(f"{way:<9} {mode:<4} {x['rate']:8.0f} {x['rate'] / base[mode]['rate']:8.0%} "
                      f"{x['p50']:15.2f} {x['p99']:8.2f}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for ns in (c, f):
            run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
