#!/usr/bin/env python3
"""Programs' UDP through the whole program, in two network namespaces made here
(e2e_world's, as for interception_e2e_test.py).

"client" (203.0.113.1) runs `quillmesh --duration N` (our helper stand-in in
its xray/) and small UDP callers (copies of Python named udp-caller and
udp-other, so that a rule can name the program); "far" runs Debian's
dante-server (SOCKS5 with UDP ASSOCIATE) and v2ray (a VLESS server) on
203.0.113.2, and on 198.51.100.2 dnsmasq, a UDP echo server that logs who sent
each datagram, and a web server for the proxy's health probe. Each case sends
datagrams and reads three sides: what came back to the sending socket and from
where, who the echo server saw, and what the program printed and logged. The
flows still open when the run ends are journaled then, so the journal is read
after the end. A second, shorter world kills its proxy while a flow goes
through it (every flow through that proxy ends then, so not in the first).

Needs root (namespaces, iptables, NFQUEUE); exits 77 (skipped) otherwise.
Usage: udp_e2e_test.py --program PATH --divert PATH --standin PATH [unittest args]
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

import e2e_world
from e2e_world import CLIENT_ADDR, FAR_ADDR, SITE_ADDR, STOPPING, VLESS_PORT

NAMESPACE_PREFIX = "qmu2e"
GONE_PREFIX = "qmu2g"  # the second world's
SOCKS_PORT = 1080
PROBE_PORT = 8081
LISTEN_PORT = 34567
PORT_BY_PROGRAM, PORT_BY_NAME, PORT_BY_ADDRESS, PORT_DIRECT, PORT_BLOCKED = 5301, 5302, 5303, 5304, 5305
PORT_PROXY_GONE, PORT_VLESS = 5306, 5307
ECHO_PORTS = (PORT_BY_PROGRAM, PORT_BY_NAME, PORT_BY_ADDRESS, PORT_DIRECT, PORT_BLOCKED, PORT_PROXY_GONE, PORT_VLESS)
CALLER = "udp-caller"  # the program a rule names
OTHER = "udp-other"  # any other program
RUN_SECONDS = 25  # enough for every case before the run ends by itself
GONE_RUN_SECONDS = 12
WHOLE_RUN_LIMIT = 110  # seconds; ctest's own limit is above it
PROXY_ALIVE = f"--- прокси доступен на порту {SOCKS_PORT} ---"
# Sent at once, each a different size: each must come back whole and alone.
DATAGRAM_SIZES = (0, 1, 517, 1400)
# v2ray, the VLESS server here, carries no empty datagram (as the relay test found too).
VLESS_SIZES = (1, 517, 1400)

RULES = [
    {"name": "e2e: блок UDP по адресу", "match": {"ip": [SITE_ADDR], "port": [PORT_BLOCKED]}, "action": "block"},
    {"name": "e2e: адрес через прокси", "match": {"ip": [SITE_ADDR], "port": [PORT_BY_ADDRESS]},
     "action": "proxy"},
    {"name": "e2e: программа через прокси", "match": {"process": [CALLER]}, "action": "proxy"},
    {"name": "e2e: сайт через прокси", "match": {"host": ["||site.test"]}, "action": "proxy"},
    {"name": "e2e: через VLESS", "match": {"host": ["||vless.test"]}, "action": "proxy", "outbound": "vless"},
]

# Every datagram goes back to its sender as it came; each one is logged
# "<port> <sender address> <size>".
ECHO_SERVER = r"""
import selectors, socket, sys
selector = selectors.DefaultSelector()
for port in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], int(port)))
    selector.register(s, selectors.EVENT_READ)
while True:
    for key, _ in selector.select():
        data, sender = key.fileobj.recvfrom(65536)
        print(key.fileobj.getsockname()[1], sender[0], len(data), flush=True)
        key.fileobj.sendto(data, sender)
"""

# Resolves the name as any program would, sends every datagram at once from
# one socket, then takes the answers on that socket with their senders.
CALLER_SCRIPT = r"""
import json, socket, sys, time
host, port, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
payloads = [bytes.fromhex(h) for h in sys.argv[4:]]
to = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_DGRAM)[0][4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for p in payloads:
    s.sendto(p, to)
got = []
deadline = time.monotonic() + wait
while len(got) < len(payloads) and time.monotonic() < deadline:
    s.settimeout(max(deadline - time.monotonic(), 0.01))
    try:
        data, sender = s.recvfrom(65536)
    except socket.timeout:
        break
    got.append([data.hex(), "%s:%d" % sender])
print(json.dumps({"to": "%s:%d" % to, "got": got}))
"""

DANTED_CONFIG = """logoutput: {log}
internal: {far} port = {port}
external: {far}
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: {client}/24 to: 0.0.0.0/0
}}
socks pass {{
  from: 0.0.0.0/0 to: 0.0.0.0/0
  command: connect udpassociate udpreply
  log: error
}}
"""

ARGS = None


def payloads(tag, sizes=DATAGRAM_SIZES):
    """Datagrams of these sizes, each telling its case and place apart from the others."""
    out = []
    for i, size in enumerate(sizes):
        stamp = f"{tag}#{i};".encode()
        out.append((stamp * (size // len(stamp) + 1))[:size])
    return out


class World(e2e_world.World):
    """dante-server, dnsmasq, the UDP echo server and a web server on the far side; the program with
    UDP through the tunnel (the default) on the client side."""

    def __init__(self, prefix=NAMESPACE_PREFIX, run_seconds=RUN_SECONDS):
        super().__init__(prefix, ARGS.program, ARGS.divert, run_seconds)

    def start_far_side(self):
        for name, text in (("echo.py", ECHO_SERVER), ("caller.py", CALLER_SCRIPT)):
            with open(os.path.join(self.dir, name), "w") as out:
                out.write(text)
        self.spawn(self.far, "echo", sys.executable, "-u", os.path.join(self.dir, "echo.py"), SITE_ADDR,
                   *map(str, ECHO_PORTS))
        self.spawn(self.far, "http", sys.executable, "-m", "http.server", "--bind", SITE_ADDR,
                   "--directory", self.dir, str(PROBE_PORT))
        self.start_dnsmasq({n: SITE_ADDR for n in ("site.test", "plain.test", "vless.test")})
        self.start_v2ray()
        danted_config = os.path.join(self.dir, "danted.conf")
        with open(danted_config, "w") as out:
            out.write(DANTED_CONFIG.format(log=os.path.join(self.dir, "danted-own.log"), far=FAR_ADDR,
                                           port=SOCKS_PORT, client=CLIENT_ADDR))
        self.danted = self.spawn(self.far, "danted", "/usr/sbin/danted", "-f", danted_config,
                                 "-p", os.path.join(self.dir, "danted.pid"), own_group=True)
        self.wait_for_far_side(tcp=[(FAR_ADDR, SOCKS_PORT), (FAR_ADDR, VLESS_PORT), (SITE_ADDR, PROBE_PORT)],
                               udp=[(SITE_ADDR, 53)] + [(SITE_ADDR, p) for p in ECHO_PORTS])
        for name in (CALLER, OTHER):
            shutil.copy2("/usr/bin/python3", os.path.join(self.dir, name))

    def config(self):
        return {
            "outbound": "socks5",
            "proxy": {"type": "socks5", "host": FAR_ADDR, "port": SOCKS_PORT,
                      "probe_target": f"{SITE_ADDR}:{PROBE_PORT}", "auto_detect": False},
            "default_action": "direct",
            "listen_port": LISTEN_PORT,
            "on_proxy_down": "block",
            "autostart": False,
            # Plain VLESS (no vision flow, which would refuse UDP to port 443 only).
            "vless": e2e_world.vless_settings(),
            "rules": RULES,
        }

    def start_program(self):
        def extra(home):
            e2e_world.install_helper_standin(home, ARGS.standin)

        super().start_program(self.config(), extra)
        # Proxied flows need the health probe's first verdict (else on_proxy_down blocks them), VLESS ones
        # the helper.
        self.wait_for(self.outbound_seen_alive, 10, "the proxy was never seen alive:\n" + self.corvanel())
        self.wait_for(lambda: "помощник xray, pid" in self.corvanel(), 10,
                      "the helper did not start:\n" + self.corvanel())

    # --- reading ----------------------------------------------------------------

    def outbound_seen_alive(self):
        return PROXY_ALIVE in self.corvanel()

    def echo_senders(self, port):
        """Who sent the echo server's datagrams on `port`: (address, size) in order."""
        return [(a, int(n)) for a, n in re.findall(rf"^{port} (\S+) (\d+)$", self.log_of("echo"), re.M)]

    def dns_queries(self, name):
        return re.findall(rf"query\[A\] {re.escape(name)} from (\S+)", self.log_of("dnsmasq"))

    # --- acting -------------------------------------------------------------------

    def send(self, program, host, port, datagrams, wait=5.0):
        """`program` in the client namespace sends `datagrams` to host:port at once: (where they went,
        [(answer, its sender)])."""
        cmd = ("ip", "netns", "exec", self.client, os.path.join(self.dir, program), os.path.join(self.dir, "caller.py"),
               host, str(port), str(wait)) + tuple(d.hex() for d in datagrams)
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=wait + 15)
        if done.returncode != 0:
            raise AssertionError(f"{program} failed: {done.stderr}")
        result = json.loads(done.stdout)
        return result["to"], [(bytes.fromhex(h), sender) for h, sender in result["got"]]


# The routed cases: (case, program, host, port, the journal's destination, rule, whom the server hears:
# danted sends from its external address, v2ray from the far host's address nearest the server, sizes).
THROUGH_THE_PROXY = [
    ("by program", CALLER, SITE_ADDR, PORT_BY_PROGRAM, f"{SITE_ADDR}:{PORT_BY_PROGRAM}", "e2e: программа через прокси",
     FAR_ADDR, DATAGRAM_SIZES),
    ("by site name", OTHER, "site.test", PORT_BY_NAME, f"site.test:{PORT_BY_NAME}", "e2e: сайт через прокси",
     FAR_ADDR, DATAGRAM_SIZES),
    ("by address and port", OTHER, SITE_ADDR, PORT_BY_ADDRESS, f"{SITE_ADDR}:{PORT_BY_ADDRESS}",
     "e2e: адрес через прокси", FAR_ADDR, DATAGRAM_SIZES),
    ("by site name through VLESS", OTHER, "vless.test", PORT_VLESS, f"vless.test:{PORT_VLESS}", "e2e: через VLESS",
     SITE_ADDR, VLESS_SIZES),
]


class UdpThroughTheProgram(unittest.TestCase):
    """One world and one timed run for all cases; they run in the order of their names and the last
    waits for the run to end."""

    @classmethod
    def setUpClass(cls):
        e2e_world.remove_leftovers(NAMESPACE_PREFIX)
        cls.world = World()
        cls.addClassCleanup(cls.world.close)
        cls.world.build()
        cls.world.start_far_side()
        cls.world.start_program()

    def assert_echoed(self, sent, to, answers):
        """Each datagram came back whole and alone, to the sending socket, from where it was sent."""
        self.assertEqual(sorted(a for a, _ in answers), sorted(sent))
        self.assertEqual({sender for _, sender in answers}, {to})

    def test_1_flows_through_the_proxy_by_each_rule_form(self):
        for case, program, host, port, _, _, heard, sizes in THROUGH_THE_PROXY:
            with self.subTest(case):
                sent = payloads(case, sizes)
                to, answers = self.world.send(program, host, port, sent)
                self.assert_echoed(sent, to, answers)
                # The server heard the far side's address only, each datagram once.
                self.assertEqual(sorted(self.world.echo_senders(port)), sorted((heard, len(d)) for d in sent))
                if host != SITE_ADDR:
                    # A substitute address for the caller; the proxy asked the far DNS for the name itself.
                    self.assertRegex(to, rf"^198\.1[89]\.\d+\.\d+:{port}$")
                    queries = self.world.dns_queries(host)
                    self.assertNotEqual(queries, [], "the proxy never asked for the name")
                    self.assertNotIn(CLIENT_ADDR, queries)

    def test_2_direct_flow_reaches_the_server_untouched(self):
        sent = payloads("direct")
        to, answers = self.world.send(OTHER, "plain.test", PORT_DIRECT, sent)
        self.assertEqual(to, f"{SITE_ADDR}:{PORT_DIRECT}")
        self.assert_echoed(sent, to, answers)
        self.assertEqual(sorted(self.world.echo_senders(PORT_DIRECT)), sorted((CLIENT_ADDR, len(d)) for d in sent))
        self.assertIn(CLIENT_ADDR, self.world.dns_queries("plain.test"))

    def test_3_blocked_flow_never_arrives(self):
        to, answers = self.world.send(CALLER, SITE_ADDR, PORT_BLOCKED, payloads("blocked"), wait=2.0)
        self.assertEqual(answers, [])
        self.assertEqual(self.world.echo_senders(PORT_BLOCKED), [])

    def test_9_each_flow_is_journaled_once_with_its_mark_and_route_when_the_run_ends(self):
        self.assertIsNone(self.world.program.poll(), "the timed run ended before the last case began")
        out = self.world.finish()
        self.assertEqual(self.world.program.returncode, 0, out)
        self.assertTrue(out.rstrip("\n").endswith(STOPPING) or f"\n{STOPPING}\n" in out, out)
        journal = self.world.journal()
        log = self.world.corvanel()
        for case, program, _, _, destination, rule, _, _ in THROUGH_THE_PROXY:
            with self.subTest(case):
                self.assertEqual([j for j in journal if j[2].startswith(destination + " ")],
                                 [("Proxy", program, f"{destination} UDP", rule)], out)
                self.assertEqual(len(re.findall(rf"^\d\d:\d\d:\d\d Proxy +{re.escape(program)} +"
                                                rf"{re.escape(destination)} UDP +{re.escape(rule)}$", log, re.M)),
                                 1, log)
        # Direct flows never pass the relay; blocked ones are dropped before it.
        for port in (PORT_DIRECT, PORT_BLOCKED):
            self.assertEqual([j for j in journal if f":{port}" in j[2]], [], out)
        self.assertIn("перехват запущен: слои SOCKET, NETWORK и UDP, приёмник на порту 34567", log)


class ProxyGone(unittest.TestCase):
    """A world of its own, whose proxy is killed while a flow goes through it."""

    def test_proxy_gone_ends_the_flow_at_once_with_the_reason(self):
        e2e_world.remove_leftovers(GONE_PREFIX)
        world = World(GONE_PREFIX, GONE_RUN_SECONDS)
        self.addCleanup(world.close)
        world.build()
        world.start_far_side()
        world.start_program()
        sent = payloads("gone")
        to, answers = world.send(CALLER, SITE_ADDR, PORT_PROXY_GONE, sent)
        self.assertEqual(sorted(a for a, _ in answers), sorted(sent))
        destination = f"{SITE_ADDR}:{PORT_PROXY_GONE} UDP"
        self.assertEqual(world.journal(), [])
        # All of danted: its main process alone would leave the session's child serving.
        os.killpg(world.danted.pid, signal.SIGKILL)
        world.wait_for(world.journal, 5, f"the flow outlived its proxy:\n{world.stdout()}")
        out = world.finish()
        self.assertEqual(world.program.returncode, 0, out)
        lines = world.journal()
        self.assertEqual(len(lines), 1, out)
        self.assertEqual(lines[0][:3], ("Failed", CALLER, destination))
        self.assertRegex(lines[0][3], r"^прокси закрыл управляющее соединение UDP: ")


def main():
    global ARGS
    ARGS, rest = e2e_world.parse_args("program", "divert", "standin")
    return e2e_world.run_tests(rest, ("ip", "iptables", "dnsmasq", "ss", "v2ray", "/usr/sbin/danted"),
                               WHOLE_RUN_LIMIT)


if __name__ == "__main__":
    sys.exit(main())
