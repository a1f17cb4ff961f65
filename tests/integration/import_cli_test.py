#!/usr/bin/env python3
"""The import mode of the built program, run from a copy in a temporary
folder so that the config.json beside it is the test's own: the console
report, the merged file, a second import that appends nothing, errors
that end the program at once without waiting for Enter, and an import
refused while a copy of the program (its window, on a private Xvfb) holds
the configuration."""

import argparse
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

NOTES = [
    "прокси типа HTTPS перенесён как SOCKS5 — проверьте настройки",
    "правило «Localhost»: подстановка %ComputerName% пропущена, локальные адреса и так идут напрямую",
    "правило «Работа & почта»: адрес IPv6 2001:db8::1 пропущен, IPv6 пока не перехватывается",
    "правило «Работа & почта»: диапазон адресов 10.1.1.1-10.1.1.20 не поддерживается, задайте его подсетью",
    "правило «Работа & почта»: диапазон портов «8000-8100» не поддерживается",
    "правило «Only port ranges»: диапазон портов «6000-6100» не поддерживается",
    "правило «Only port ranges»: не осталось условий, пропущено",
    "правило «Odd action»: не понял действие, пропущено",
]
IMPORTED = [
    "Localhost [из Proxifier]",
    "Работа & почта [из Proxifier]",
    "Games through the chain [из Proxifier]",
    "Telemetry [из Proxifier]",
    "Без названия [из Proxifier]",
]
PRESETS = 5
TIME_LIMIT = 30  # seconds; an import takes milliseconds, a wait for Enter forever

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(program, args, env=None):
    # stdin stays an open pipe nobody writes to: a wait for Enter would hang
    # until the time limit instead of passing on end of input.
    proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        out, err = proc.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        failures.append(f"{args}: still running after {TIME_LIMIT} s")
    return proc.returncode, out.decode("utf-8"), err.decode("utf-8")


RUNNING = ("\nОшибка: Quillmesh сейчас запущен, и при следующем сохранении настроек импорт пропал бы. "
           "Закройте программу (значок в трее › «Выход») и повторите импорт.\n")


def start_xvfb():
    """Xvfb on a display it picks itself; (process, display) or (None, None)."""
    read_end, write_end = os.pipe()
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        return None, None
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 10
    while b"\n" not in number and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if b"\n" not in number:
        xvfb.kill()
        xvfb.wait()
        return None, None
    return xvfb, ":" + number.decode().strip()


def folder_marked(folder):
    """True while another process holds the folder's lock."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def import_while_running(tmp, program, profile):
    """The window of a running copy would save its older copy over an import:
    the import refuses while it runs and works once it has ended. A copy of
    the program in a folder of its own, with a config.json of its own."""
    folder = os.path.join(tmp, "running")
    os.makedirs(folder)
    program = shutil.copy2(program, os.path.join(folder, "quillmesh"))
    config = os.path.join(folder, "config.json")
    xvfb, display = start_xvfb()
    check(xvfb is not None, "Xvfb did not start")
    if xvfb is None:
        return
    window = None
    try:
        env = dict(os.environ, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        window = subprocess.Popen([program, "--preview"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + TIME_LIMIT
        # Marked, and config.json made from the defaults.
        while (not (folder_marked(folder) and os.path.exists(config)) and window.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.05)
        check(window.poll() is None and folder_marked(folder), "the window never marked its configuration")
        if not os.path.exists(config):
            check(False, "the window made no config.json")
            return
        with open(config, "rb") as f:
            before = f.read()
        code, out, err = run(program, ["--import-proxifier", profile])
        check(code == 1, f"import beside a running copy: exit code {code}")
        check(out == f"Quillmesh 1.1.0\nПрофиль: {profile}\n", f"import beside a running copy: stdout {out!r}")
        check(err == RUNNING, f"import beside a running copy: stderr {err!r}")
        with open(config, "rb") as f:
            check(f.read() == before, "import beside a running copy changed config.json")
    finally:
        if window is not None:
            window.terminate()
            try:
                window.wait(timeout=TIME_LIMIT)
            except subprocess.TimeoutExpired:
                window.kill()
                window.wait()
        xvfb.terminate()
        xvfb.wait()
    code, out, err = run(program, ["--import-proxifier", profile])
    check(code == 0, f"import after the window ended: exit code {code}, stderr {err!r}")
    with open(config, encoding="utf-8") as f:
        names = [r["name"] for r in json.load(f)["rules"]]
    check(names[PRESETS:] == IMPORTED, f"import after the window ended: rules {names}")


def report(profile, config, appended, total, proxy_line):
    text = "Quillmesh 1.1.0\n" + f"Профиль: {profile}\n"
    if proxy_line:
        text += "Прокси из профиля: 10.20.30.40:3128 (было 127.0.0.1:0)\n"
    text += f"Перенесено правил: {appended}\nВсего правил теперь: {total}\n"
    text += "\nЧто перенести не удалось:\n" + "".join(f"  • {n}\n" for n in NOTES)
    text += f"\nКонфигурация сохранена: {config}\n"
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--profile", required=True)
    opts = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qm-import-cli-") as tmp:
        tmp = os.path.realpath(tmp)
        program = os.path.join(tmp, "quillmesh")
        shutil.copy2(opts.program, program)
        profile = os.path.join(tmp, "Мой профиль.ppx")
        shutil.copy(opts.profile, profile)
        config = os.path.join(tmp, "config.json")

        # First import: config.json is created from the defaults, then merged.
        code, out, err = run(program, ["--import-proxifier", profile])
        check(code == 0, f"first import exit code {code}, stderr {err!r}")
        check(err == "", f"first import stderr {err!r}")
        want = report(profile, config, len(IMPORTED), PRESETS + len(IMPORTED), True)
        check(out == want, f"first import report:\n{out}\nwanted:\n{want}")
        with open(config, encoding="utf-8") as f:
            saved = json.load(f)
        names = [r["name"] for r in saved["rules"]]
        check(len(names) == PRESETS + len(IMPORTED) and names[PRESETS:] == IMPORTED, f"rules {names}")
        check(saved["proxy"]["host"] == "10.20.30.40" and saved["proxy"]["port"] == 3128, f"proxy {saved['proxy']}")
        check(saved["proxy"].get("username") == "ivan", "proxy user name")
        check(saved["default_action"] == "proxy", f"default_action {saved['default_action']}")
        games = saved["rules"][PRESETS + 2]
        check(games["enabled"] is False and games["action"] == "proxy", f"disabled chain rule {games}")

        # Second import of the same profile: nothing appended, same proxy.
        code, out, err = run(program, ["--import-proxifier", profile])
        check(code == 0, f"second import exit code {code}")
        want = report(profile, config, 0, PRESETS + len(IMPORTED), False)
        check(out == want, f"second import report:\n{out}\nwanted:\n{want}")
        with open(config, encoding="utf-8") as f:
            check(len(json.load(f)["rules"]) == PRESETS + len(IMPORTED), "second import changed the rules")

        # A running copy keeps the configuration to itself.
        import_while_running(tmp, program, profile)

        # Unreadable profiles: the one message on stderr, exit 1, no wait.
        for bad, why in ((os.path.join(tmp, "нет такого.ppx"), "No such file or directory"),
                         (tmp, "Is a directory")):
            code, out, err = run(program, ["--import-proxifier", bad])
            check(code == 1, f"{bad}: exit code {code}")
            check(out == f"Quillmesh 1.1.0\nПрофиль: {bad}\n", f"{bad}: stdout {out!r}")
            check(err == f"\nОшибка: не читается профиль {bad}: {why}\n", f"{bad}: stderr {err!r}")

        # Without a path: the default profile in the user's settings folder.
        settings = os.path.join(tmp, "settings")
        os.makedirs(settings)
        env = dict(os.environ, XDG_CONFIG_HOME=settings)
        code, out, err = run(program, ["--import-proxifier", "--tray"], env)
        check(code == 1, f"no default profile: exit code {code}")
        check(err == "\nОшибка: профиль Proxifier не найден. Укажите путь: --import-proxifier <файл.ppx>\n",
              f"no default profile: stderr {err!r}")
        default = os.path.join(settings, "Proxifier4", "Profiles", "Default.ppx")
        os.makedirs(os.path.dirname(default))
        shutil.copy(opts.profile, default)
        code, out, err = run(program, ["--import-proxifier"], env)
        check(code == 0, f"default profile: exit code {code}, stderr {err!r}")
        check(out.startswith(f"Quillmesh 1.1.0\nПрофиль: {default}\nПеренесено правил: 0\n"),
              f"default profile: stdout {out!r}")

    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        return 1
    print("import mode: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
