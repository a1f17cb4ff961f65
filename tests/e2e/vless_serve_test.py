#!/usr/bin/env python3
"""The VLESS helper test mode end to end, on loopback with real peers.

A copy of the program with our xray stand-in in its xray/ subfolder runs
`--vless-serve N` with a link in QUILLMESH_VLESS_LINK that names Debian's
v2ray (a VLESS server, plain TCP) on loopback; curl goes through the printed
local port to a Python web server behind v2ray. The stand-in never learns
v2ray's port: it only knows the forwarder inside the program, so a page that
arrives came through the forwarder.

Usage: vless_serve_test.py --program PATH --standin PATH [unittest args]
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
PBK = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"
PAGE = "через VLESS\n"
ARGS = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit=5.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class VlessServe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-vless-")
        self.children = []
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.dir, "app", "xray"))
        os.makedirs(self.home)
        self.program = shutil.copy(ARGS.program, os.path.join(self.dir, "app", "quillmesh"))
        shutil.copy(ARGS.standin, os.path.join(self.dir, "app", "xray", "xray"))

        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        with open(os.path.join(www, "page.txt"), "w", encoding="utf-8") as f:
            f.write(PAGE)
        self.web_port = free_port()
        self.start([sys.executable, "-m", "http.server", str(self.web_port), "--bind", "127.0.0.1"], cwd=www)

        self.v2ray_port = free_port()
        self.access_log = os.path.join(self.dir, "access.log")
        config = {
            "log": {"loglevel": "warning", "access": self.access_log},
            "inbounds": [{"listen": "127.0.0.1", "port": self.v2ray_port, "protocol": "vless",
                          "settings": {"clients": [{"id": UUID}], "decryption": "none"},
                          "streamSettings": {"network": "tcp"}}],
            "outbounds": [{"protocol": "freedom"}],
        }
        v2ray_config = os.path.join(self.dir, "v2ray.json")
        with open(v2ray_config, "w", encoding="utf-8") as f:
            json.dump(config, f)
        self.start(["v2ray", "-config", v2ray_config])
        self.assertTrue(wait_for_port(self.web_port), "web server did not start")
        self.assertTrue(wait_for_port(self.v2ray_port), "v2ray did not start")

    def tearDown(self):
        for child in self.children:
            child.kill()
            child.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, argv, **kwargs):
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
        self.children.append(child)
        return child

    def environment(self, link):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = self.home
        if link is not None:
            env["QUILLMESH_VLESS_LINK"] = link
        return env

    def link(self, port):
        return (f"vless://{UUID}@127.0.0.1:{port}?type=tcp&security=reality&pbk={PBK}"
                f"&sni=www.example.org&flow=xtls-rprx-vision#Тест")

    def test_pages_come_through_the_forwarder(self):
        run = subprocess.Popen([self.program, "--vless-serve", "6"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               env=self.environment(self.link(self.v2ray_port)), text=True, encoding="utf-8")
        self.children.append(run)
        lines = []
        port = 0
        started = time.monotonic()
        for line in run.stdout:
            lines.append(line.rstrip("\n"))
            m = re.fullmatch(r"локальный порт помощника: (\d+)", lines[-1])
            if m and int(m.group(1)) != 0:
                port = int(m.group(1))
                break
        self.assertNotEqual(port, 0, "\n".join(lines))
        self.assertLess(time.monotonic() - started, 2.5)

        got = subprocess.run(["curl", "-s", "--max-time", "10", "--socks5-hostname", f"127.0.0.1:{port}",
                              f"http://127.0.0.1:{self.web_port}/page.txt"], capture_output=True, timeout=20)
        self.assertEqual(got.stdout.decode("utf-8"), PAGE)

        rest, _ = run.communicate(timeout=20)
        lines += rest.splitlines()
        self.assertEqual(run.returncode, 0)
        output = "\n".join(lines)
        self.assertIn(f"выход VLESS + Reality: 127.0.0.1:{self.v2ray_port} (помощник xray, pid ", output)
        vnext = re.search(r"xray: standin xray: socks 127\.0\.0\.1:(\d+), vnext 127\.0\.0\.1:(\d+)", output)
        self.assertIsNotNone(vnext, output)
        self.assertEqual(int(vnext.group(1)), port)
        self.assertNotEqual(int(vnext.group(2)), self.v2ray_port)  # the forwarder, not the server
        self.assertEqual(sum(1 for l in lines if re.fullmatch(r"локальный порт помощника: \d+", l)), 6)
        with open(self.access_log, encoding="utf-8") as f:
            self.assertIn(f"accepted tcp:127.0.0.1:{self.web_port}", f.read())
        # The UUID never outlives the start.
        run_folder = os.path.join(self.home, ".local", "state", "quillmesh")
        self.assertEqual(os.listdir(run_folder), [])
        self.assertNotIn(UUID, output)

    def test_errors(self):
        cases = [
            (None, "нет переменной QUILLMESH_VLESS_LINK"),
            ("trojan://secret@example.org:443", "нужна ссылка vless://"),
            ("ss://abc@host:1", "ссылки вида ss:// пока не поддерживаются. "
                                "Нужна ссылка, начинающаяся с vless:// или trojan://"),
        ]
        for link, message in cases:
            with self.subTest(link=link):
                run = subprocess.run([self.program, "--vless-serve", "1"], capture_output=True,
                                     stdin=subprocess.DEVNULL, env=self.environment(link), timeout=20)
                self.assertEqual(run.returncode, 1)
                self.assertIn(f"\nОшибка: {message}\n", run.stderr.decode("utf-8"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    ARGS, rest = parser.parse_known_args()
    if shutil.which("v2ray") is None:
        print("v2ray is not installed (scripts/setup installs it)")
        return 1
    return 0 if unittest.main(argv=[sys.argv[0]] + rest, exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
