#!/usr/bin/python3
"""The whole road of a bank page: a simulated key, the installed ZizeWatch, an X server for the PIN
pad daemon, the bank page on a static server on 127.0.0.1 and a real headless Chromium whose bank
extension opens a port to the installed nativernb. First the key is enrolled through the
installed bank plug-in (bank-enrol: CreatePKCS10 with the PIN typed on the PIN pad, `openssl req
-verify`, a test CA issues, WritePKCS7). Then the page lists the key's serials and certificates
and signs a transfer with the enrolled certificate; the key shows it on its display and its button
confirms it.

Runs inside tests/tools/rnb-isolate --net-loopback (the installation directory is the staged one;
/tmp is private; only loopback). Prints every step; any step that fails makes it end with 1 after
the output of that step. Key, browser and user are simulated: the key is the simulated key of
tests/simkey behind the fake libusb, the user types the PIN with xdotool and the key's button is
the key's button script.

  bank_road.py --build BUILD [--variants | --variants-only] [--screenshot PNG]

The page shows what the customer reads (the key's serial, the certificate holder, the transfer and
the outcome in words); the road prints that text, and --screenshot saves the page as it ends the
main road. --variants adds the browser tests' other roads after the main one: a wrong PIN then the right one,
the signing cancelled on the key's button, a generation-2 key beside the generation-3 one;
--variants-only runs them in place of the main road, after the same enrolment (the test
bank_road_browser_variants, beside bank_road_browser's main road).
"""

import argparse
import glob
import http.server
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_driver import Browser, refused_host_messages  # noqa: E402
from test_time import scaled, time_factor  # noqa: E402  (tests/support, on the path)

INSTALL_DIR = "/opt/apps/com.qvt.uosrnb/files/bin"
HOST_NAME = "com.qvt.uosrnb.nativernb"   # the bank extension's host (extension/bg.js)
PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bank")
SIMKEY_SOCKET = "/tmp/simkey.sock"
NO_PINPAD = str(0xE011FFFF - (1 << 32))     # the PIN pad client's failure, as the page reads it
USER_PIN = "46173925"     # the simulated key's user PIN (tests/support/test_provisioning.h)
WRONG_PIN = "13572468"
KEY = "bank"                                  # the bank customer's key: model 8436, generation 3
KEY_SERIAL = "93A8436000000053"            # its token serial and its shell number
CERT_NAME = "CN=Test Customer,OU=Retail,T=S,O=Test Bank,C=CN"   # the enrolled certificate's name
CERT_HOLDER = "Test Customer"
OLD_KEY = "old"                               # a generation-2 key for the listing order
OLD_KEY_SERIAL = "12B8417000000072"
PIN_DIALOG = "校验密码"
RETRY_BOX = "提示"
SIGNING_WAIT = 2          # polls the key answers "waiting" before the signing's OK (its script)
SKIP = 77


class StepFailed(Exception):
    pass


def say(text="", indent=0):
    for line in str(text).splitlines() or [""]:
        print(" " * indent + line)
    sys.stdout.flush()


def run(args, env=None, check=True):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    out = done.stdout.decode("utf-8", "replace")
    if check and done.returncode != 0:
        raise StepFailed("%s failed (%d):\n%s" % (" ".join(args), done.returncode, out))
    return out


def wait_for(predicate, timeout, step=0.1):
    """The predicate's value once it holds, waited for `timeout` seconds (stretched by the build's
    time factor); its last value when the time is up."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def private_folder(path):
    """True when path is a folder of the running user's alone, as the PIN pad's folder must be."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) == 0o700


def pinpad_socket():
    """The socket of the running user's PIN pad daemon, in its folder as lib/PinpadFolder.cpp
    finds it: the runtime folder, else the user's folder in /tmp (or the first other one)."""
    uid = os.geteuid()
    name = ".KavroPinPad_RNB-%d" % uid
    others = sorted("/tmp/" + n for n in os.listdir("/tmp")
                    if n.startswith(name + "-") and len(n) == len(name) + 7)
    for folder in [os.environ.get("XDG_RUNTIME_DIR", ""), "/run/user/%d" % uid, "/tmp/" + name] + others:
        if folder.startswith("/") and private_folder(folder):
            return os.path.join(folder, ".KavroPinPad_RNB.sock")
    return None


def pinpad_serves():
    """True when the PIN pad daemon takes a connection and tells its count of requests."""
    path = pinpad_socket()
    if path is None:
        return False
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(scaled(10))
            s.connect(path)
            return len(s.recv(4)) == 4
    except OSError:
        return False


def processes(name):
    """Ids of the processes of this PID namespace whose name begins with name."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().startswith(name):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def terminate(name):
    """Sends SIGTERM to each process whose name begins with name. One that ended by itself
    between the listing and the signal is what the signal wanted: the caller's wait checks that
    none is left."""
    for pid in processes(name):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def exports(library):
    """The names the installed library exports."""
    out = run(["nm", "-D", "--defined-only", os.path.join(INSTALL_DIR, library)])
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def sanitized(program):
    with open(program, "rb") as f:
        return b"libasan.so" in f.read()


class User:
    """The simulated user at the PIN pad: types the given PINs into its dialogs, in order, with
    xdotool (each wrong one is followed by the retry box, closed with Return)."""

    def __init__(self, display, pins):
        self.env = dict(os.environ, DISPLAY=display)
        self.pins = list(pins)
        self.seen = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._work, daemon=True)
        self.thread.start()

    def _xdo(self, *args):
        done = subprocess.run(["timeout", str(int(scaled(20))), "xdotool"] + list(args),
                              env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return done.stdout.decode()

    def _window(self, title):
        while not self.stopped.is_set():
            ids = self._xdo("search", "--onlyvisible", "--name", "^%s$" % title).split()
            if ids:
                return ids[0]
            time.sleep(0.1)
        return None

    def _type(self, window, text, key):
        self._xdo("mousemove", "--window", window, "20", "20")
        self._xdo("windowfocus", window)
        time.sleep(0.3)
        if text:
            self._xdo("type", "--delay", "40", text)
        self._xdo("key", key)

    def _work(self):
        for pin in self.pins:
            window = self._window(PIN_DIALOG)
            if window is None:
                return
            right = pin == USER_PIN
            self.seen.append("PIN pad dialog \"%s\": the user types %s PIN and presses Enter"
                             % (PIN_DIALOG, "the right" if right else "a wrong"))
            self._type(window, pin, "Return")
            if not right:
                box = self._window(RETRY_BOX)
                if box is None:
                    return
                self.seen.append("retry box \"%s\" (tries left on the key: %s): closed with Enter"
                                 % (RETRY_BOX, Road.tries_left()))
                self._type(box, "", "Return")

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=scaled(30))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=PAGE_DIR, **kwargs)

    def log_message(self, *args):
        pass


class Road:
    def __init__(self, build):
        self.build = build
        self.simkey = os.path.join(build, "tests/simkey/simkey")
        self.fakeusb = os.path.join(build, "tests/simkey/fakeusb")
        self.ctl = os.path.join(build, "tests/monitor/zizewatch-ctl")
        self.enrol_tool = os.path.join(build, "tests/bankplugin/bank-enrol")
        self.work = tempfile.mkdtemp(prefix="bank-road.", dir="/tmp")
        self.children = []     # (what, Popen), stopped last first
        self.browser = None
        self.server = None
        self.display = None
        self.env = dict(os.environ, RNB_SIMKEY_SOCKET=SIMKEY_SOCKET)

    # --- equipment -----------------------------------------------------------------------
    def start(self, what, args, env=None, **kwargs):
        log = open(os.path.join(self.work, what + ".out"), "wb")
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env or self.env,
                             stdin=subprocess.DEVNULL, **kwargs)
        self.children.append((what, p))
        return p

    def output_of(self, what):
        try:
            with open(os.path.join(self.work, what + ".out"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def key_tool(self, *args):
        return run([self.simkey, "--socket", SIMKEY_SOCKET] + list(args), env=self.env)

    def plug(self, name, serial, model, transport):
        line = self.key_tool("plug", name, "transport=" + transport, "dir=/tmp/keys/" + name,
                             "model=" + model, "serial=" + serial, "shell=" + serial,
                             "chip=C000000000000001")
        say("plugged %s: model %s, serial %s, %s" % (name, model, serial, transport), 2)
        return line

    @staticmethod
    def tries_left():
        try:
            with open("/tmp/keys/%s/key.conf" % KEY) as f:
                for line in f:
                    name, _, value = line.partition("=")
                    if name.strip() == "user_pin.left":
                        return value.strip()
        except OSError:
            pass
        return "?"

    def slots(self, count):
        return run([self.ctl, "wait-slots", str(count), str(int(scaled(30000)))]).split()

    def start_keys_and_daemon(self):
        say("Simulated key (test equipment, no hardware; tests/simkey):")
        self.start("simkey", [self.simkey, "--socket", SIMKEY_SOCKET, "serve"])
        if not wait_for(lambda: os.path.exists(SIMKEY_SOCKET), 10):
            raise StepFailed("the key host did not start:\n" + self.output_of("simkey"))
        self.plug(KEY, KEY_SERIAL, "8436", "hid")
        say("Starting %s/ZizeWatch with the fake libusb first on its loader path" % INSTALL_DIR)
        env = dict(self.env, LD_LIBRARY_PATH=self.fakeusb)
        self.start("zizewatch", [os.path.join(INSTALL_DIR, "ZizeWatch")], env=env)
        try:
            slots = self.slots(1)
        except StepFailed as e:
            raise StepFailed("%s\n%s" % (e, self.output_of("zizewatch")))
        say("the key is admitted in slot %s" % slots[0], 2)

    def start_display(self):
        read_end, write_end = os.pipe()
        self.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                            "-nolisten", "tcp"], pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise StepFailed("Xvfb did not start:\n" + self.output_of("xvfb"))
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        say("X server for the PIN pad daemon (Xvfb) on display %s" % self.display)

    def start_page_server(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        say("Bank page served on http://127.0.0.1:%d/bank.html (tests/browser/bank)"
            % self.server.server_address[1])

    def start_browser(self):
        host = os.path.join(INSTALL_DIR, "nativernb")
        env = {"DISPLAY": self.display}
        if sanitized(host):
            # Under AddressSanitizer the sanitizer's dlopen, not the library, is the caller, so the
            # libraries' own run path is not searched for the libraries they load by name.
            env["LD_LIBRARY_PATH"] = INSTALL_DIR
        self.browser = Browser(self.work, HOST_NAME, host, environment=env)
        say("Headless Chromium with the bank extension (externally_connectable for "
            "http://127.0.0.1/*); its host manifest %s.json names %s" % (HOST_NAME, host))

    def stop(self):
        if self.browser is not None:
            self.browser.close()
            self.browser = None
        if self.server is not None:
            self.server.shutdown()
            self.server = None
        terminate("KavroPinpadDaem")
        for what, p in reversed(self.children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=scaled(10))
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.children = []

    # --- the road ----------------------------------------------------------------------
    def enrol(self):
        """Enrols the key as a bank's enrolment page does, through the installed bank plug-in
        (bank-enrol): a PKCS#10 request of a key pair generated on the key, the PIN typed on the
        PIN pad; a test CA issues the certificate and the plug-in writes it onto the key."""
        if not os.path.exists(self.enrol_tool):
            say("Enrolment: left out (the enrolment driver is not built)")
            return False
        say("Enrolment through the installed bank plug-in (bank-enrol): CreatePKCS10 of one "
            "RSA-2048 pair of type \"2\", a test CA issues, WritePKCS7")
        out = os.path.join(self.work, "enrolment")
        os.makedirs(out)
        env = dict(self.env, DISPLAY=self.display,
                   LD_LIBRARY_PATH=INSTALL_DIR + ":" + self.fakeusb)
        # The daemon is started as a desktop session starts it, and waited for: the token
        # library's own start gives a daemon about three seconds to come up, less than a
        # sanitizer build may take on a busy machine. The enrolment's start meets its lock.
        subprocess.run([os.path.join(INSTALL_DIR, "openPinpadDaemon.sh"), "once"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=scaled(60))
        if not wait_for(pinpad_serves, 120, 0.2):
            raise StepFailed("the PIN pad daemon did not come up for the enrolment")
        user = User(self.display, [USER_PIN])
        log_path = os.path.join(self.work, "bank-enrol.out")
        try:
            # To a file, not a pipe: the PIN pad daemon the token library starts keeps the
            # enrolment's output open after the enrolment ends.
            with open(log_path, "wb") as log:
                done = subprocess.run([self.enrol_tool, KEY_SERIAL, out], stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      env=env, timeout=scaled(240))
            code = done.returncode
        except subprocess.TimeoutExpired:
            code = "timed out"
        finally:
            user.stop()
        for line in user.seen:
            say(line, 2)
        printed = self.output_of("bank-enrol")
        if code != 0:
            raise StepFailed("bank-enrol %s %s failed (%s):\n%s" % (KEY_SERIAL, out, code, printed))
        say(printed, 2)
        request, cert = os.path.join(out, "req1.pem"), os.path.join(out, "cert1.pem")
        say("The request, as OpenSSL reads it (openssl req -verify):", 2)
        say(run(["openssl", "req", "-in", request, "-noout", "-verify", "-subject",
                 "-nameopt", "RFC2253"]), 4)
        say("The certificate the test CA issued, written onto the key:", 2)
        say(run(["openssl", "x509", "-in", cert, "-noout", "-subject", "-issuer", "-serial",
                 "-dates", "-nameopt", "RFC2253"]), 4)
        say(run(["openssl", "verify", "-CAfile", os.path.join(out, "ca.pem"), cert]), 4)
        # The PIN pad daemon the enrolment started goes, so that nativernb starts its own.
        terminate("KavroPinpadDaem")
        if not wait_for(lambda: not processes("KavroPinpadDaem"), 30):
            raise StepFailed("the enrolment's PIN pad daemon did not end")
        return True

    def page(self, steps, pins=(), presses=(), timeout=180, again=True):
        """Opens the bank page once; returns its summary and what the user saw. presses: the
        key's button script, a press for each confirmation in turn (the PIN verification's
        first, then the signing's). The PIN request starts the PIN pad daemon and gives it about
        three seconds to come up, less than a sanitizer build may take on a busy machine: when
        no PIN dialog came and the request failed for want of a daemon, the page is opened
        again once the daemon it started serves."""
        if presses:
            self.key_tool("button-clear", KEY)
            for press in presses:
                self.key_tool("button", KEY, *press.split())
        self.key_tool("log-clear", KEY)
        user = User(self.display, pins)
        url = "http://127.0.0.1:%d/bank.html?ext=%s&steps=%s&wait=%d" % (
            self.server.server_address[1], self.browser.ext_id, ",".join(steps),
            int(scaled(120000)))
        target = self.browser.open_page(url)
        try:
            title = wait_for(lambda: (self.browser.title(target) or "").startswith("done ")
                             and self.browser.title(target), timeout, 0.2)
        finally:
            user.stop()
        for line in user.seen:
            say(line, 2)
        if not title:
            raise StepFailed("the page did not finish: title %r\n%s" % (
                self.browser.title(target), self.browser_log()))
        summary = json.loads(title[len("done "):])
        summary["user"] = user.seen
        if again and pins and not user.seen and summary.get("getLastErrorNum") == NO_PINPAD:
            say("no PIN pad daemon within the client's time: the page again once it serves", 2)
            self.browser.close_page(target)
            if not wait_for(pinpad_serves, 120, 0.2):
                raise StepFailed("the PIN pad daemon the page started never served")
            return self.page(steps, pins, presses, timeout, again=False)
        return target, summary

    def browser_log(self):
        return "---- chromium.log (end)\n" + self.output_of_file("chromium.log")[-4000:]

    def output_of_file(self, name):
        try:
            with open(os.path.join(self.work, name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def show_summary(self, summary, steps):
        for action in steps:
            if action == "GetSignAndPackageP7":
                if "signed" in summary:
                    say("GetSignAndPackageP7 for \"%s\": no reply (the plug-ins pack no PKCS#7)"
                        % summary["signed"], 2)
                continue
            if action == "getMediaID":
                for name in sorted(k for k in summary if k.startswith("getMediaID7")):
                    say("getMediaID of plug-in %s -> \"%s\"" % (name[-2:], summary[name]), 2)
            elif action in summary:
                say("%s -> \"%s\"" % (action, summary[action]), 2)
        for extra in ("closed", "error"):
            if extra in summary:
                say("%s: %s" % (extra, summary[extra]), 2)


def expect(what, got, wanted):
    if got != wanted:
        raise StepFailed("%s: got %r, wanted %r" % (what, got, wanted))
    say("ok: %s" % what, 2)


POLL = "FD00000000"            # the button poll
END_WAIT = "FD091B"            # ends a confirmation without its effect
BANK_SIGNING = "E02241E6"      # the bank signing, its text on the display
SIGNATURE_FETCH = "E02AEE9A"
CONFIRMATIONS = (("8420", "the PIN verification"), (BANK_SIGNING, "the signing"))


class Confirmation:
    """A command the key answered 9001 (waiting for its button), at index start of the key's
    command log, and the button polls that came while it waited: (command, status word)."""

    def __init__(self, what, start, command):
        self.what = what
        self.start = start
        self.command = command
        self.polls = []

    def confirmed_at(self):
        """The poll that ended the wait with 9000, counted from 1; None when none did."""
        for number, (_, sw) in enumerate(self.polls, 1):
            if sw != "9001":
                return number if sw == "9000" else None
        return None


def key_log(road):
    """The key's command log as (command, status word) pairs."""
    entries = []
    for line in road.key_tool("log", KEY).splitlines():
        cmd = re.search(r"cmd=([0-9A-F]+)", line)
        if cmd:
            sw = re.search(r"sw=([0-9A-F]{4})", line)
            entries.append((cmd.group(1), sw.group(1) if sw else "?"))
    return entries


def confirmations(entries):
    """The PIN verifications and bank signings of the log that waited for the button, each
    with its own polls: a poll belongs to the confirmation the key waits for until a poll (or
    the end command) ends the wait. While the key waits it refuses the other commands (6985),
    so they change nothing."""
    found, waiting = [], None
    for index, (cmd, sw) in enumerate(entries):
        if cmd.startswith(POLL):
            if waiting is not None:
                waiting.polls.append((cmd, sw))
                if sw != "9001":
                    waiting = None
        elif cmd.startswith(END_WAIT):
            waiting = None
        elif sw == "9001":
            what = next((w for prefix, w in CONFIRMATIONS if cmd.startswith(prefix)), None)
            if what is not None:
                waiting = Confirmation(what, index, (cmd, sw))
                found.append(waiting)
    return found


def command_line(cmd, sw):
    return "%s%s  -> %s" % (cmd[:24], "..." if len(cmd) > 24 else "", sw)


def show_signing(road):
    """The signing as the key's command log has it: each confirmation with its own button
    polls, the signing's commands, and the signature fetched after its OK."""
    entries = key_log(road)
    found = confirmations(entries)
    say("The key's button, its polls counted in the key's command log (the button script: OK at "
        "the PIN verification's first poll, OK at the signing's after %d answered 9001, waiting):"
        % SIGNING_WAIT)
    for c in found:
        at = c.confirmed_at()
        say("%s (%s): %d poll%s, %s" % (c.what, c.command[0][:8], len(c.polls),
                                        "" if len(c.polls) == 1 else "s",
                                        "confirmed at poll %d" % at if at else "not confirmed"), 2)
    signings = [c for c in found if c.what == "the signing"]
    if len(signings) != 1:
        raise StepFailed("the key's log holds %d signings that waited for the button, not one"
                         % len(signings))
    signing = signings[0]
    fetches = [e for e in entries[signing.start:] if e[0].startswith(SIGNATURE_FETCH)]
    say("The key's commands of the signing (bank signing, its button polls, signature fetch):")
    say("\n".join(command_line(*e) for e in [signing.command] + signing.polls + fetches), 2)
    expect("the signing was confirmed at its own poll %d, as the key's log counts them"
           % (SIGNING_WAIT + 1), signing.confirmed_at(), SIGNING_WAIT + 1)
    expect("the key handed out the signature after the button",
           any(sw == "9000" for _, sw in fetches), True)


def outcome_words(road, target, wanted):
    """Checks the outcome the page shows the customer for the last result it read."""
    words = road.browser.page_text(target, "outcome")
    expect("the page tells the customer: %s" % wanted, words, wanted)


def braille(rows):
    """Text art of lit ('#') and dark dots drawn compactly: a Braille character for every
    2 x 4 dots."""
    bits = ((0, 0, 0x01), (0, 1, 0x02), (0, 2, 0x04), (1, 0, 0x08), (1, 1, 0x10), (1, 2, 0x20),
            (0, 3, 0x40), (1, 3, 0x80))
    width = max((len(r) for r in rows), default=0)
    rows = [r.ljust(width, ".") for r in rows] + ["." * width] * (-len(rows) % 4)
    out = []
    for y in range(0, len(rows), 4):
        out.append("".join(chr(0x2800 + sum(bit for dx, dy, bit in bits
                                            if x + dx < width and rows[y + dy][x + dx] == "#"))
                           for x in range(0, width, 2)).rstrip("\u2800"))
    return out


def show_display(road, art_file):
    """What the key's display showed: its fields, the row of characters where the transfer's
    words begin drawn compactly, and the whole picture in art_file when given."""
    shown = road.key_tool("display", KEY)
    lines = shown.splitlines()
    fields = lines[:lines.index("picture")] if "picture" in lines else lines
    text = ""
    for line in fields:
        name, _, value = line.partition(" ")
        if name in ("operation", "text", "glyphs"):
            say("%s: %s" % (name, value), 2)
        if name == "text":
            text = value
    # Rows of cells, 32 lines each, an empty line between two rows.
    rows, row = [], []
    for line in lines[len(fields) + 1:]:
        if line.strip():
            row.append(line)
        elif row:
            rows.append(row)
            row = []
    if row:
        rows.append(row)
    first_word = next((i for i, c in enumerate(text) if c.isalpha()), 0)
    if rows:
        number = min(first_word // 8, len(rows) - 1)  # eight characters a row
        drawn = [l for l in braille(rows[number]) if l]
        say("row %d of %d, where the transfer's words begin (a Braille character for 2 x 4 dots):"
            % (number + 1, len(rows)), 2)
        say("\n".join(drawn), 4)
    if art_file:
        with open(art_file, "w") as f:
            f.write(shown)
        say("the whole display as text art (# a lit dot): %s" % art_file, 2)


def main_road(road, steps, signing, screenshot, display_art=None):
    say("")
    say("The bank page (one port to nativernb through the bank extension):")
    pins = [USER_PIN] if signing else []
    # The key's button: OK at the PIN verification's first poll, then OK at the signing's third
    # (two polls answered "waiting" first), the wait the key's display is read in.
    presses = ("ok", "ok after=%d" % SIGNING_WAIT) if signing else ()
    target, summary = road.page(steps, pins=pins, presses=presses)
    road.show_summary(summary, steps)
    # The customer's part of the page, a line per heading and per field ("label: value").
    customer = road.browser.evaluate_in(target, """
        Array.from(document.querySelectorAll('#customer h2, #customer dt, #outcome, #code'))
             .map((e) => e.tagName === 'H2' ? e.innerText
                       : '  ' + e.innerText + (e.tagName === 'DT'
                                               ? ': ' + e.nextElementSibling.innerText : ''))
             .filter((line) => line.trim() !== '').join('\\n')""")
    say("What the customer reads on the page:")
    say(customer, 2)
    if screenshot:
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        road.browser.screenshot(target, screenshot)
        with open(screenshot, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n":
                raise StepFailed("the screenshot %s is no PNG image" % screenshot)
        say("Screenshot of the bank page: %s" % screenshot)
    for shown in (KEY_SERIAL,) + ((CERT_HOLDER,) if "getAllCertDN" in steps else ()):
        expect("the page shows the customer %s" % shown, shown in customer, True)
    expect("checkDevice: a key is plugged in", summary.get("checkDevice"), "")
    expect("getAllMediaID lists the key's serial", summary.get("getAllMediaID"), KEY_SERIAL)
    expect("getMediaID of plug-in 73", summary.get("getMediaID"), KEY_SERIAL)
    if "getAllCertDN" in steps:
        expect("getAllCertDN lists the enrolled certificate", summary.get("getAllCertDN"),
               CERT_NAME)
    if signing:
        expect("getLastErrorNum after the signing", summary.get("getLastErrorNum"), "0")
        outcome_words(road, target, "Signed: you confirmed the transfer on your key.")
        say("The key's display while it waited for the button:")
        show_display(road, display_art)
        show_signing(road)
    elif "getLastErrorNum" in steps:
        expect("getLastErrorNum (the last GetMediaID)", summary.get("getLastErrorNum"), "0")
    usage = run([road.ctl, "usage-log"])
    say("Usage log (/tmp/.RNBZizeLog):")
    say(usage, 2)
    if signing and "[Sign]" not in usage:
        raise StepFailed("no \"Sign\" record in the usage log")

    say("Closing the page: its port ends and nativernb with it")
    pinpad_before = processes("KavroPinpadDaem")
    road.browser.close_page(target)
    if not wait_for(lambda: not processes("nativernb"), 15):
        raise StepFailed("nativernb outlived the page's port: %r" % processes("nativernb"))
    say("ok: no nativernb left", 2)
    if pinpad_before:
        expect("the PIN pad daemon started from nativernb lives on",
               bool(processes("KavroPinpadDaem")), True)


def variants(road, steps, signing):
    if signing:
        say("")
        say("Variant: a wrong PIN, then the right one")
        target, summary = road.page(steps, pins=[WRONG_PIN, USER_PIN], presses=("ok",))
        road.show_summary(summary, steps)
        expect("getLastErrorNum", summary.get("getLastErrorNum"), "0")
        expect("the wrong PIN cost the key a try",
               any("tries left on the key: 5" in line for line in summary["user"]), True)
        expect("the right PIN restored the key's tries", Road.tries_left(), "6")
        road.browser.close_page(target)
        say("")
        say("Variant: the signing cancelled on the key's button")
        target, summary = road.page(steps, pins=[USER_PIN], presses=("ok", "cancel"))
        road.show_summary(summary, steps)
        signings = [c for c in confirmations(key_log(road)) if c.what == "the signing"]
        expect("the signing's wait ended by the cancel (900C), as the key's log has it",
               [c.polls[-1][1] if c.polls else None for c in signings], ["900C"])
        expect("getLastErrorNum after the cancel", summary.get("getLastErrorNum"), "2014")
        outcome_words(road, target, "Not signed: the PIN entry or the confirmation on "
                      "the key was cancelled or timed out.")
        road.browser.close_page(target)
    say("")
    say("Variant: a generation-2 key beside the generation-3 key")
    road.plug(OLD_KEY, OLD_KEY_SERIAL, "8417", "ccid")
    road.slots(2)
    target, summary = road.page(steps, pins=[])
    road.show_summary(summary, steps)
    expect("getAllMediaID lists plug-in 72's serial first", summary.get("getAllMediaID"),
           OLD_KEY_SERIAL + "|" + KEY_SERIAL)
    expect("one nativernb, both builds: getMediaID of 72 lists only the generation-2 key",
           summary.get("getMediaID72"), OLD_KEY_SERIAL)
    expect("one nativernb, both builds: getMediaID of 73 lists only the generation-3 key",
           summary.get("getMediaID73"), KEY_SERIAL)
    if signing:
        expect("two keys: getLastErrorNum", summary.get("getLastErrorNum"), "3002")
        outcome_words(road, target, "Not signed: more than one security key is plugged "
                      "in; keep only the key you sign with.")
    road.browser.close_page(target)
    road.key_tool("unplug", OLD_KEY)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--variants", action="store_true")
    parser.add_argument("--variants-only", action="store_true",
                        help="the other roads in place of the main road")
    parser.add_argument("--screenshot", help="PNG file for the bank page at the end of the main road")
    parser.add_argument("--display-art", help="text file for the key's display while it waited "
                        "for the button (text art)")
    args = parser.parse_args()
    if not os.environ.get("RNB_TEST_ISOLATED"):
        print("runs daemons and a browser in /tmp: run it through tests/tools/rnb-isolate")
        return SKIP

    # Outside CTest (the main job) the build folder's time factor stretches the waits.
    os.environ["RNB_TEST_TIME_FACTOR"] = str(time_factor(os.path.realpath(args.build)))
    road = Road(os.path.realpath(args.build))
    failed = False
    try:
        names = exports("librnbsQVTK73.so")
        steps = ["checkDevice", "getAllMediaID", "getMediaID"]
        missing = []
        for action, export in (("getAllCertDN", "getAllCertDN"),
                               ("GetSignAndPackageP7", "GetSignature")):
            if export in names:
                steps.append(action)
            else:
                missing.append("%s (the plug-in's %s)" % (action, export))
        steps.append("getLastErrorNum")
        road.start_keys_and_daemon()
        road.start_display()
        signing = "GetSignAndPackageP7" in steps
        if "getAllCertDN" in steps:
            if not road.enrol():
                steps = [s for s in steps if s not in ("getAllCertDN", "GetSignAndPackageP7")]
                signing = False
                missing.append("a certificate on the key (no enrolment driver)")
        if missing:
            say("Not built yet, left out of the road: " + "; ".join(missing))
        road.start_page_server()
        road.start_browser()
        if not args.variants_only:
            main_road(road, steps, signing,
                      os.path.abspath(args.screenshot) if args.screenshot else None,
                      os.path.abspath(args.display_art) if args.display_art else None)
        if args.variants or args.variants_only:
            variants(road, steps, signing)
        say("")
        say("Stopping the browser, the PIN pad daemon, ZizeWatch, the X server and the key host")
        road.browser.close()
        road.browser = None
        for line in refused_host_messages(road.output_of_file("chromium.log")):
            raise StepFailed("nativernb wrote a message over the browser's 1 MiB: " + line)
        if processes("nativernb"):
            raise StepFailed("nativernb outlived the browser")
        say("ok: no nativernb left after the browser", 2)
    except StepFailed as e:
        failed = True
        say("FAILED: %s" % e)
    finally:
        road.stop()
    if failed:
        for what in ("zizewatch", "simkey"):
            out = road.output_of(what)
            if out:
                say("---- %s (end)\n%s" % (what, out[-3000:]))
        for log in sorted(glob.glob("/tmp/*.log") + glob.glob("/tmp/rnb/*.log")):
            with open(log, "rb") as f:
                say("---- %s (end)\n%s" % (log, f.read()[-3000:].decode("utf-8", "replace")))
        return 1
    shutil.rmtree(road.work, ignore_errors=True)
    say("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
