#!/usr/bin/env python3
"""A start whose relay port is already taken: the program ends through the
error exit with the relay's error and code 1, before any interception (no
queue rule is ever added), and the log keeps the error. A start where the
window cannot be made (no OpenGL 3): interception goes on without it. Runs in a network namespace made here, with the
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
        # Started from a desktop menu nobody reads standard error: the log keeps it.
        with open(os.path.join(os.path.dirname(self.exe), "corvanel.log"), encoding="utf-8") as log:
            self.assertIn(f" Ошибка: не удалось занять порт {PORT}: ", log.read())

    def test_without_opengl_3_interception_goes_on_without_the_window(self):
        # Mesa held to OpenGL 2.1, as a virtual machine without 3D has it; a
        # display of our own for the window to fail on.
        with open(os.path.join(os.path.dirname(self.exe), "config.json"), "w") as out:
            json.dump({"listen_port": PORT + 1, "autostart": False}, out)
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            with os.fdopen(read_end) as numbers:
                display = numbers.readline().strip()
            self.assertTrue(display, "Xvfb gave no display")
            env = dict(os.environ, DISPLAY=":" + display, MESA_GL_VERSION_OVERRIDE="2.1",
                       LIBGL_ALWAYS_SOFTWARE="1", QUILLMESH_DIVERT_NO_BPF="1")
            env.pop("WAYLAND_DISPLAY", None)
            program = subprocess.Popen(["ip", "netns", "exec", self.ns, self.exe], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
            log_path = os.path.join(os.path.dirname(self.exe), "corvanel.log")
            log = ""
            for _ in range(300):
                if program.poll() is not None:
                    break
                if os.path.exists(log_path):
                    with open(log_path, encoding="utf-8") as f:
                        log = f.read()
                    if "перехват продолжается" in log:
                        break
                subprocess.run(["sleep", "0.1"])
            still_running = program.poll() is None
            program.terminate()
            output = program.communicate(timeout=30)[0]
            self.assertTrue(still_running, output)
            self.assertIn("перехват запущен", log, output)
            self.assertIn("не удалось открыть окно: видеодрайвер не даёт OpenGL 3.0", log, output)
            self.assertIn("— перехват продолжается, управление в меню значка в трее", log, output)
            self.assertNotIn("Ошибка:", output)
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=10)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--divert", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("needs root")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)
