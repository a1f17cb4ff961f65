#!/usr/bin/env python3
"""The whole program in two network namespaces made here.

"client" (203.0.113.1) runs `quillmesh --duration N` from a folder of its own
(program, packet driver stand-in, a config.json written here) and curl;
"far" (203.0.113.2 and 198.51.100.2) runs HTTP servers, dnsmasq,
microsocks and v2ray (a VLESS server; the program's folder holds our helper
stand-in in xray/). Each case drives curl and reads the result on three sides: what
curl got, what the far side logged (HTTP access logs, dnsmasq's query log),
and what the program printed and logged. The namespaces and the program's
run are e2e_world's, shared with udp_e2e_test.py.

Needs root (namespaces, iptables, NFQUEUE); exits 77 (skipped) otherwise.
Usage: interception_e2e_test.py --program PATH --divert PATH --standin PATH [unittest args]
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import e2e_world
from e2e_world import CLIENT_ADDR, FAR_ADDR, SITE_ADDR, STOPPING, VLESS_PORT, VLESS_UUID

DEAD_ADDR = "198.51.100.99"  # routed to the far host, which has nobody there; DNS names it dead.test
UNNAMED_DEAD_ADDR = "198.51.100.98"  # the same, never named
SOCKS_PORT = 1080
LISTEN_PORT = 34567
PORT_SITE, PORT_DIRECT, PORT_BLOCKED, PORT_BY_ADDRESS, PORT_DEAD = 8081, 8082, 8083, 8084, 8090
HTTP_PORTS = (80, PORT_SITE, PORT_DIRECT, PORT_BLOCKED, PORT_BY_ADDRESS)
RUN_SECONDS = 40  # enough for every case before the run ends by itself
EXCLUDED_CURL = "curl-aside"
WHOLE_RUN_LIMIT = 170  # seconds; ctest's own limit is above it

RULES = [
    # Address rules come first: a site-name rule before them would make a
    # nameless connection wait for its name.
    {"name": "e2e: блок по адресу", "match": {"ip": [SITE_ADDR], "port": [PORT_BLOCKED]}, "action": "block"},
    {"name": "e2e: адрес через прокси", "match": {"ip": [SITE_ADDR], "port": [PORT_BY_ADDRESS]},
     "action": "proxy"},
    {"name": "e2e: сайт через прокси", "match": {"host": ["||site.test"]}, "action": "proxy"},
    {"name": "e2e: имя из запроса через прокси", "match": {"host": ["||sniffed.test"]}, "action": "proxy"},
    {"name": "e2e: запрет по имени", "match": {"host": ["||blocked.test"]}, "action": "block"},
    {"name": "e2e: через VLESS", "match": {"host": ["||vless.test"]}, "action": "proxy", "outbound": "vless"},
]

SUGGESTIONS_HEADER = "Не открылось напрямую (кандидаты в правила):"
PROXY_ALIVE = f"--- прокси доступен на порту {SOCKS_PORT} ---"

ARGS = None
NAMESPACE_PREFIX = "qme2e"


class World(e2e_world.World):
    """The far side's web servers, dnsmasq, microsocks and v2ray, and the program with the helper stand-in."""

    def __init__(self):
        super().__init__(NAMESPACE_PREFIX, ARGS.program, ARGS.divert, RUN_SECONDS)

    def start_far_side(self):
        site = os.path.join(self.dir, "site")
        os.makedirs(site)
        with open(os.path.join(site, "hello.txt"), "w") as out:
            out.write("hello from the far side\n")
        for port in HTTP_PORTS:
            self.spawn(self.far, f"http-{port}", sys.executable, "-u", "-m", "http.server", "--bind", SITE_ADDR,
                       "--directory", site, str(port))
        self.start_dnsmasq({**{n: SITE_ADDR for n in ("site.test", "sniffed.test", "plain.test", "vless.test")},
                            "dead.test": DEAD_ADDR})
        self.spawn(self.far, "microsocks", "microsocks", "-i", FAR_ADDR, "-p", str(SOCKS_PORT))
        self.start_v2ray()
        self.wait_for_far_side(tcp=[(SITE_ADDR, p) for p in HTTP_PORTS] + [(FAR_ADDR, SOCKS_PORT), (FAR_ADDR, VLESS_PORT)],
                               udp=[(SITE_ADDR, 53)])

    def config(self):
        return {
            "outbound": "socks5",
            "proxy": {"type": "socks5", "host": FAR_ADDR, "port": SOCKS_PORT,
                      "probe_target": f"{SITE_ADDR}:{PORT_SITE}", "auto_detect": False},
            "default_action": "direct",
            "listen_port": LISTEN_PORT,
            "on_proxy_down": "block",
            "autostart": False,
            "route_browsers": True,
            "browser_processes": ["curl"],
            "excluded_processes": [EXCLUDED_CURL],
            "vless": e2e_world.vless_settings(),
            "rules": RULES,
        }

    def start_program(self):
        def extra(home):
            e2e_world.install_helper_standin(home, ARGS.standin)
            shutil.copy2(shutil.which("curl"), os.path.join(self.dir, EXCLUDED_CURL))

        super().start_program(self.config(), extra)

    # --- reading ----------------------------------------------------------------

    def outbound_seen_alive(self):
        """Whether the health probe has published the proxy as alive (the log's status line)."""
        return PROXY_ALIVE in self.corvanel()

    def http_hits(self, port, marker):
        """Client addresses of the far server's requests whose path holds `marker`."""
        return re.findall(rf"^(\S+) - - \[[^]]*\] \"GET [^\"]*{re.escape(marker)}[^\"]*\"", self.log_of(f"http-{port}"),
                          re.M)

    def dns_queries(self, name):
        """Who asked dnsmasq for `name` (A queries)."""
        return re.findall(rf"query\[A\] {re.escape(name)} from (\S+)", self.log_of("dnsmasq"))

    # --- acting -------------------------------------------------------------------

    def curl(self, url, *extra, program="curl", limit=8):
        """curl in the client namespace: (exit code, "<status> <remote ip>")."""
        exe = program if program == "curl" else os.path.join(self.dir, program)
        cmd = ("ip", "netns", "exec", self.client, exe, "-s", "-o", "/dev/null", "--noproxy", "*",
               "-w", "%{http_code} %{remote_ip}", "--max-time", str(limit)) + extra + (url,)
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=limit + 10,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        return done.returncode, done.stdout


class Interception(unittest.TestCase):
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
        # Proxied routes need the health probe's first verdict; a missing one is named by assert_proxied.
        cls.world.wait_for(cls.world.outbound_seen_alive, 10)

    def journal_line(self, destination, seconds=10):
        return self.world.wait_for(
            lambda: [j for j in self.world.journal() if j[2] == destination], seconds,
            f"no journal line for {destination}; program output:\n{self.world.stdout()}")[-1]

    def assert_proxied(self, line):
        if line[0] == "Blocked" and not self.world.outbound_seen_alive():
            self.fail("the relay took the outbound for down (outbound-alive flag never set) and on_proxy_down "
                      f"blocked the connection: {line}")
        self.assertEqual(line[0], "Proxy", line)

    def test_1_proxied_site_name_gets_a_substitute_address_and_goes_through_the_proxy_by_name(self):
        code, out = self.world.curl(f"http://site.test:{PORT_SITE}/hello.txt?case=proxied-name")
        line = self.journal_line(f"site.test:{PORT_SITE}")
        self.assert_proxied(line)
        self.assertEqual(line[1:], ("curl", f"site.test:{PORT_SITE}", "e2e: сайт через прокси"))
        self.assertEqual(code, 0, out)
        status, remote = out.split()
        self.assertEqual(status, "200")
        self.assertRegex(remote, r"^198\.1[89]\.\d+\.\d+$", "curl was given a substitute address")
        # The far server was reached by the proxy, which asked the far DNS for the name itself;
        # the client's own query never left its machine.
        self.assertEqual(self.world.http_hits(PORT_SITE, "case=proxied-name"), [SITE_ADDR])
        self.assertIn(SITE_ADDR, self.world.dns_queries("site.test"))
        self.assertNotIn(CLIENT_ADDR, self.world.dns_queries("site.test"))
        # The program's log got the same journal line.
        self.world.wait_for(lambda: re.search(r"^\d\d:\d\d:\d\d Proxy +curl +site\.test:8081 +e2e: сайт через прокси$",
                                              self.world.corvanel(), re.M), 5, self.world.corvanel())

    def test_1b_vless_rule_goes_relay_helper_forwarder_server(self):
        started = self.world.wait_for(lambda: re.search(
            rf"выход VLESS \+ Reality: {re.escape(FAR_ADDR)}:{VLESS_PORT} \(помощник xray, pid (\d+), "
            rf"локальный порт (\d+)\)", self.world.corvanel()), 10, self.world.corvanel())
        code, out = self.world.curl(f"http://vless.test:{PORT_SITE}/hello.txt?case=vless")
        line = self.journal_line(f"vless.test:{PORT_SITE}")
        self.assert_proxied(line)
        self.assertEqual(line[1:], ("curl", f"vless.test:{PORT_SITE}", "e2e: через VLESS"))
        self.assertEqual(code, 0, out)
        # The VLESS server asked for the name and fetched the page; the helper sent its VLESS
        # connection to the program's forwarder, never to the server itself.
        self.assertEqual(self.world.http_hits(PORT_SITE, "case=vless"), [SITE_ADDR])
        self.assertIn(f"accepted tcp:vless.test:{PORT_SITE}", self.world.log_of("v2ray-access"))
        # A loaded machine may have restarted the helper: the copy that serves is the one started last.
        log = self.world.corvanel()
        serving = [m for m in re.finditer(r"xray: standin xray: socks 127\.0\.0\.1:(\d+), vnext 127\.0\.0\.1:(\d+)", log)
                   if m.group(1) == started.group(2)]
        self.assertTrue(serving, log)
        self.assertNotEqual(int(serving[-1].group(2)), VLESS_PORT)
        self.assertNotIn(VLESS_UUID, self.world.corvanel())

    def test_2_unmatched_destination_goes_out_unchanged(self):
        code, out = self.world.curl(f"http://plain.test:{PORT_DIRECT}/hello.txt?case=unmatched")
        self.assertEqual((code, out), (0, f"200 {SITE_ADDR}"))
        # The real DNS answered the client, and the server saw the client's own address.
        self.assertIn(CLIENT_ADDR, self.world.dns_queries("plain.test"))
        self.assertEqual(self.world.http_hits(PORT_DIRECT, "case=unmatched"), [CLIENT_ADDR])
        time.sleep(1)  # a journal line would have shown by now
        self.assertEqual([j for j in self.world.journal() if f":{PORT_DIRECT}" in j[2]], [])

    def test_3_block_rule_by_address_drops_the_syns(self):
        code, out = self.world.curl(f"http://{SITE_ADDR}:{PORT_BLOCKED}/hello.txt?case=blocked-address",
                                    "--connect-timeout", "3")
        self.assertEqual(code, 28, f"curl should have timed out connecting: {out}")
        self.assertTrue(out.startswith("000"), out)
        self.assertEqual(self.world.http_hits(PORT_BLOCKED, "case=blocked-address"), [])
        self.assertEqual(self.world.log_of(f"http-{PORT_BLOCKED}").count("GET "), 0)
        # Dropped before the relay: no journal line, and no suggestion (the rules chose this).
        self.assertEqual([j for j in self.world.journal() if j[2].endswith(f":{PORT_BLOCKED}")], [])

    def test_4_block_rule_by_sniffed_host_name(self):
        code, out = self.world.curl(f"http://{SITE_ADDR}/hello.txt?case=blocked-name", "-H", "Host: blocked.test")
        self.assertNotEqual(code, 0, out)
        self.assertEqual(self.journal_line("blocked.test:80"), ("Blocked", "curl", "blocked.test:80",
                                                                 "e2e: запрет по имени"))
        self.assertEqual(self.world.http_hits(80, "case=blocked-name"), [])

    def test_5_plain_http_to_an_address_is_routed_by_its_host_header(self):
        code, out = self.world.curl(f"http://{SITE_ADDR}/hello.txt?case=sniffed", "-H", "Host: sniffed.test")
        line = self.journal_line("sniffed.test:80")
        self.assert_proxied(line)
        self.assertEqual(line[1:], ("curl", "sniffed.test:80", "e2e: имя из запроса через прокси"))
        self.assertEqual((code, out), (0, f"200 {SITE_ADDR}"))
        # The proxy looked the sniffed name up and made the request from the far host.
        self.assertEqual(self.world.http_hits(80, "case=sniffed"), [SITE_ADDR])
        self.assertIn(SITE_ADDR, self.world.dns_queries("sniffed.test"))

    def test_6_excluded_program_is_never_redirected(self):
        url = f"http://{SITE_ADDR}:{PORT_BY_ADDRESS}/hello.txt?case="
        code, out = self.world.curl(url + "excluded", program=EXCLUDED_CURL)
        self.assertEqual((code, out), (0, f"200 {SITE_ADDR}"))
        self.assertEqual(self.world.http_hits(PORT_BY_ADDRESS, "case=excluded"), [CLIENT_ADDR])
        # The same destination from curl itself is taken by the rule.
        self.world.curl(url + "listed")
        line = self.journal_line(f"{SITE_ADDR}:{PORT_BY_ADDRESS}")
        self.assertEqual(line[1:], ("curl", f"{SITE_ADDR}:{PORT_BY_ADDRESS}", "e2e: адрес через прокси"))
        self.assert_proxied(line)
        self.assertEqual(self.world.http_hits(PORT_BY_ADDRESS, "case=listed"), [SITE_ADDR])
        self.assertEqual([j for j in self.world.journal() if j[1] == EXCLUDED_CURL], [])

    def test_9_unanswered_destinations_become_suggestions_at_the_end_of_the_run(self):
        self.assertIsNone(self.world.program.poll(), "the timed run ended before the last case began")
        # dead.test's address is learned from the DNS answer that passes; the other address was never named.
        code, _ = self.world.curl(f"http://dead.test:{PORT_DEAD}/", "--connect-timeout", "5")
        self.assertEqual(code, 28)
        code, _ = self.world.curl(f"http://{UNNAMED_DEAD_ADDR}:{PORT_DEAD + 1}/", "--connect-timeout", "5",
                                  program=EXCLUDED_CURL)
        self.assertEqual(code, 28)
        out = self.world.finish()
        self.assertEqual(self.world.program.returncode, 0, out)
        self.assertIn("\n" + SUGGESTIONS_HEADER + "\n", out)
        tail = out.split(SUGGESTIONS_HEADER, 1)[1]
        self.assertIn(f"\n  dead.test:{PORT_DEAD} · curl · попыток 1\n", tail)
        self.assertIn(f"\n  {UNNAMED_DEAD_ADDR}:{PORT_DEAD + 1} · {EXCLUDED_CURL} · попыток 1\n", tail)
        self.assertTrue(out.rstrip("\n").endswith(STOPPING) or f"\n{STOPPING}\n" in out, out)
        # Nothing the rules decided, and nothing that was answered, is suggested.
        for port in (PORT_BLOCKED, PORT_DIRECT, PORT_SITE):
            self.assertNotIn(f":{port} ·", tail)
        log = self.world.corvanel()
        self.assertIn("перехват запущен: слои SOCKET, NETWORK и UDP, приёмник на порту 34567", log)
        self.assertIn("перехват остановлен, драйвер отпущен", log)


def main():
    global ARGS
    ARGS, rest = e2e_world.parse_args("program", "divert", "standin")
    return e2e_world.run_tests(rest, ("ip", "iptables", "curl", "dnsmasq", "microsocks", "ss", "v2ray"),
                               WHOLE_RUN_LIMIT)


if __name__ == "__main__":
    sys.exit(main())
