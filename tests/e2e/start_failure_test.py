#!/usr/bin/env python3
"""A start whose relay port is already taken: the program ends through the
error exit with the relay's error and code 1, before any interception (no
queue rule is ever added). Runs in a network namespace made here, with the
program, the packet driver stand-in and a config.json in a folder of its own.

Needs root (namespace, iptables); exits 77 (skipped) otherwise.
Usage: start_failure_test.py --program PATH --divert PATH
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PORT = 34568


def run(*cmd, timeout=30):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


class StartFailure(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-start-")
        self.ns = f"qmstart{os.getpid()}"
        self.assertEqual(run("ip", "netns", "add", self.ns).returncode, 0)
        run("ip", "-n", self.ns, "link", "set", "lo", "up")
        home = os.path.join(self.dir, "program")
        os.makedirs(home)
        for src in (ARGS.program, ARGS.divert):
            shutil.copy2(src, home)
        open(os.path.join(home, "WinDivert64.sys"), "w").close()
        with open(os.path.join(home, "config.json"), "w") as out:
            json.dump({"listen_port": PORT, "autostart": False}, out)
        self.exe = os.path.join(home, os.path.basename(ARGS.program))
        # The port's holder: a listener in the same namespace.
        self.holder = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, sys.executable, "-c",
             "import socket,sys\n"
             f"s=socket.socket(); s.bind(('0.0.0.0', {PORT})); s.listen(); print('up', flush=True); sys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.holder.stdout.readline().strip(), "up")

    def tearDown(self):
        self.holder.stdin.close()
        self.holder.wait(timeout=10)
        self.holder.stdout.close()
        run("ip", "netns", "del", self.ns)
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_relay_port_taken_ends_the_start_with_its_error(self):
        done = run("ip", "netns", "exec", self.ns, self.exe, "--duration", "5", timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"\nОшибка: не удалось занять порт {PORT}: ", done.stderr)
        self.assertNotIn("Перехват запущен", done.stdout)
        rules = run("ip", "netns", "exec", self.ns, "iptables-save", "-t", "mangle").stdout
        self.assertNotIn("quillmesh-divert", rules)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--divert", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("needs root")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)
