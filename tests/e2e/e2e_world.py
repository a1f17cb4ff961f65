"""What the whole-program tests share: two network namespaces made here,
"client" (203.0.113.1), which runs `quillmesh --duration N` from a folder of
its own with the packet driver stand-in, and "far" (203.0.113.2 and
198.51.100.2), whose servers each script starts itself; the program's output
and log read back; one run bounded as a whole.

Each script gives its own namespace prefix, so that several run at once.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CLIENT_ADDR = "203.0.113.1"
FAR_ADDR = "203.0.113.2"  # the far host on the shared link: the proxy listens here
SITE_ADDR = "198.51.100.2"  # the far host's "internet" address: servers and DNS
SKIPPED = 77
VLESS_PORT = 8443  # v2ray on the far host
VLESS_UUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"

OUTCOMES = ("Proxy", "Direct", "Blocked", "Failed")
STOPPING = "Останавливаюсь…"

OPEN_WORLDS = []  # closed by their class clean-up, or by run_tests() when the run is cut short


def run(*cmd, check=True, timeout=20):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.returncode} {done.stderr.strip()}")
    return done


def namespace_pids(ns):
    done = run("ip", "netns", "pids", ns, check=False)
    return [int(p) for p in done.stdout.split()]


def remove_namespace(ns):
    """Ends every process left in a namespace of ours, then the namespace and its /etc/netns folder."""
    for _ in range(3):
        pids = namespace_pids(ns)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)
    run("ip", "netns", "del", ns, check=False)
    shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)
    try:
        os.rmdir("/etc/netns")  # only when nobody else keeps a folder there
    except OSError:
        pass


def remove_leftovers(prefix):
    """Namespaces of earlier runs of a script whose process is gone (a run killed from outside)."""
    listed = run("ip", "netns", "list", check=False).stdout
    for name in re.findall(rf"^({re.escape(prefix)}(\d+)[cf])\b", listed, re.M):
        ns, pid = name[0], int(name[1])
        if not os.path.exists(f"/proc/{pid}"):
            remove_namespace(ns)


def vless_settings():
    """config.json's "vless" for the far host's v2ray: plain VLESS (no vision flow)."""
    return {"server": FAR_ADDR, "port": VLESS_PORT, "uuid": VLESS_UUID, "flow": "",
            "sni": "www.example.org", "public_key": "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc",
            "short_id": "", "fingerprint": "chrome", "spider_x": ""}


def install_helper_standin(home, standin):
    """Our xray stand-in where the program looks for its helper."""
    os.makedirs(os.path.join(home, "xray"))
    shutil.copy2(standin, os.path.join(home, "xray", "xray"))


class World:
    """The two namespaces, the far side's services (started by the script) and the program."""

    def __init__(self, prefix, program, divert, run_seconds):
        self.client = f"{prefix}{os.getpid()}c"
        self.far = f"{prefix}{os.getpid()}f"
        self.dir = tempfile.mkdtemp(prefix=f"qm-{prefix}-")
        self.program_path = program
        self.divert_path = divert
        self.run_seconds = run_seconds
        self.procs = []
        self.program = None
        self.home = self.dir
        OPEN_WORLDS.append(self)

    # --- building -------------------------------------------------------------

    def build(self):
        c, f = self.client, self.far
        for ns in (c, f):
            run("ip", "netns", "add", ns)
        steps = [
            ("ip", "-n", c, "link", "add", "qm0", "type", "veth", "peer", "name", "qm1", "netns", f),
            ("ip", "-n", c, "addr", "add", f"{CLIENT_ADDR}/24", "dev", "qm0"),
            ("ip", "-n", f, "addr", "add", f"{FAR_ADDR}/24", "dev", "qm1"),
            ("ip", "-n", f, "addr", "add", f"{SITE_ADDR}/24", "dev", "qm1"),
            ("ip", "-n", c, "link", "set", "lo", "up"),
            ("ip", "-n", f, "link", "set", "lo", "up"),
            ("ip", "-n", c, "link", "set", "qm0", "up"),
            ("ip", "-n", f, "link", "set", "qm1", "up"),
            # Everything else (198.51.100.0/24, substitute addresses) leaves towards the far host.
            ("ip", "-n", c, "route", "add", "default", "via", FAR_ADDR),
        ]
        for step in steps:
            run(*step)
        # `ip netns exec` mounts these over /etc/resolv.conf.
        for ns in (c, f):
            os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
            with open(f"/etc/netns/{ns}/resolv.conf", "w") as out:
                out.write(f"nameserver {SITE_ADDR}\noptions timeout:2 attempts:1\n")

    def spawn(self, ns, name, *cmd, own_group=False):
        """A process in namespace `ns`, its output in NAME.log; with `own_group`, the leader of a process
        group of its own, which holds whatever it forks."""
        with open(os.path.join(self.dir, f"{name}.log"), "w") as out:
            proc = subprocess.Popen(("ip", "netns", "exec", ns) + cmd, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, cwd=self.dir, start_new_session=own_group)
        self.procs.append(proc)
        return proc

    def start_dnsmasq(self, addresses):
        """dnsmasq on the far host's site address, logging queries, answering each name of `addresses`
        ({name: address}) and nothing else."""
        self.spawn(self.far, "dnsmasq", "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--user=root",
                   "--bind-interfaces", f"--listen-address={SITE_ADDR}", "--log-queries",
                   f"--pid-file={os.path.join(self.dir, 'dnsmasq.pid')}",
                   *(f"--address=/{name}/{address}" for name, address in addresses.items()))

    def start_v2ray(self):
        """Debian's v2ray as a plain-TCP VLESS server on FAR_ADDR:VLESS_PORT, its access log v2ray-access."""
        v2ray_config = os.path.join(self.dir, "v2ray.json")
        with open(v2ray_config, "w") as out:
            json.dump({"log": {"loglevel": "warning", "access": os.path.join(self.dir, "v2ray-access.log")},
                       "inbounds": [{"listen": FAR_ADDR, "port": VLESS_PORT, "protocol": "vless",
                                     "settings": {"clients": [{"id": VLESS_UUID}], "decryption": "none"},
                                     "streamSettings": {"network": "tcp"}}],
                       "outbounds": [{"protocol": "freedom"}]}, out)
        self.spawn(self.far, "v2ray", "v2ray", "-config", v2ray_config)

    def wait_for_far_side(self, tcp=(), udp=(), seconds=15):
        """Until every (address, port) listens in the far namespace."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            listening_tcp = run("ip", "netns", "exec", self.far, "ss", "-Hltn").stdout
            listening_udp = run("ip", "netns", "exec", self.far, "ss", "-Hlun").stdout
            if all(f"{a}:{p} " in listening_tcp for a, p in tcp) and \
                    all(f"{a}:{p} " in listening_udp for a, p in udp):
                return
            time.sleep(0.2)
        raise RuntimeError("the far side's servers did not start")

    def start_program(self, config, extra=None):
        """The program's folder (program, driver stand-in, config.json; `extra(home)` adds more), then the
        timed run, waited for until interception starts."""
        home = os.path.join(self.dir, "program")
        os.makedirs(home)
        for src in (self.program_path, self.divert_path):
            shutil.copy2(src, home)
        open(os.path.join(home, "WinDivert64.sys"), "w").close()
        with open(os.path.join(home, "config.json"), "w") as out:
            json.dump(config, out, ensure_ascii=False, indent=2)
        if extra:
            extra(home)
        self.home = home
        self.program = self.spawn(self.client, "program", os.path.join(home, os.path.basename(self.program_path)),
                                  "--duration", str(self.run_seconds))
        self.wait_for(lambda: "Перехват запущен на" in self.stdout(), 15, "the program did not start interception")

    # --- reading ----------------------------------------------------------------

    def log_of(self, name):
        try:
            with open(os.path.join(self.dir, f"{name}.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self.log_of("program")

    def corvanel(self):
        try:
            with open(os.path.join(self.home, "corvanel.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def journal(self):
        """The journal lines printed so far: (outcome, program, destination, label or error)."""
        lines = []
        for line in self.stdout().splitlines():
            if line[:7].strip() in OUTCOMES and len(line) > 77:
                lines.append((line[:7].strip(), line[8:30].strip(), line[31:76].strip(), line[77:]))
        return lines

    @staticmethod
    def wait_for(check, seconds, message=None):
        """What `check` gives once it gives something; at the deadline, a failure with `message`
        (without one, nothing)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = check()
            if found:
                return found
            time.sleep(0.1)
        if message is not None:
            raise AssertionError(message)
        return None

    # --- ending ---------------------------------------------------------------------

    def finish(self):
        """Waits for the timed run to end by itself; the program's whole output."""
        if self.program and self.program.poll() is None:
            self.program.wait(timeout=self.run_seconds + 30)
        return self.stdout()

    def close(self):
        if self not in OPEN_WORLDS:
            return
        OPEN_WORLDS.remove(self)
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        for ns in (self.client, self.far):
            remove_namespace(ns)
        if os.environ.get("QM_E2E_KEEP"):
            print(f"logs kept in {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def parse_args(*names):
    """The script's paths (--program, --divert, ...); the rest goes to unittest."""
    parser = argparse.ArgumentParser()
    for name in names:
        parser.add_argument(f"--{name}", required=True)
    return parser.parse_known_args()


def run_tests(rest, tools, whole_run_limit):
    """unittest's run of the calling script, skipped without root or a tool, cut short after
    `whole_run_limit` seconds; every world closed at the end. The exit code."""
    if os.geteuid() != 0:
        print("skipped: needs root (network namespaces, iptables, NFQUEUE)")
        return SKIPPED
    for tool in tools:
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed")
            return SKIPPED

    def cut_short(signum, _):
        # unittest lets KeyboardInterrupt through, so no further case starts.
        print(f"\nstopped: {'time limit of %d s' % whole_run_limit if signum == signal.SIGALRM else 'terminated'}",
              file=sys.stderr)
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, cut_short)
    signal.signal(signal.SIGTERM, cut_short)
    signal.alarm(whole_run_limit)
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
        return 0 if result.wasSuccessful() else 1
    except KeyboardInterrupt:
        return 1
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # clean-up is not to be cut short in turn
        for world in list(OPEN_WORLDS):
            world.close()
