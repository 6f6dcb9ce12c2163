"""A private headless Firefox driven over Marionette, for the extension's
tests that need the real browser.

    firefox = HeadlessFirefox(tmp_dir, "firefox-esr")
    m = firefox.start()            # a Marionette session, on a free port
    m.command("Addon:Install", {"path": xpi, "temporary": True})
    ...
    firefox.stop()                 # always: kills its whole process group

Marionette is asked for port 0, so Firefox picks a free port and names it in
the profile: these tests never meet another Firefox on the fixed port 2828.
"""

import json
import os
import signal
import socket
import subprocess
import time

PREFS = {
    "marionette.port": 0,
    "browser.shell.checkDefaultBrowser": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "layout.css.devPixelsPerPx": "1.0",
    "browser.startup.homepage_override.mstone": "ignore",
}


class Marionette:
    """Just enough of the Marionette protocol: frames are the decimal length
    of a JSON text, a colon, and the text; commands are [0, id, name, params]
    and replies [1, id, error, result]."""

    def __init__(self, port, deadline):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(120)
        self.buffer = b""
        self.next_id = 0
        self.greeting = self._read()

    def _read(self):
        while b":" not in self.buffer:
            self._fill()
        length, _, rest = self.buffer.partition(b":")
        length = int(length)
        self.buffer = rest
        while len(self.buffer) < length:
            self._fill()
        message, self.buffer = self.buffer[:length], self.buffer[length:]
        return json.loads(message)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("Marionette closed the connection")
        self.buffer += chunk

    def command(self, name, params=None):
        message_id = self.next_id
        self.next_id += 1
        text = json.dumps([0, message_id, name, params or {}]).encode()
        self.sock.sendall(b"%d:%s" % (len(text), text))
        while True:
            reply = self._read()
            if isinstance(reply, list) and len(reply) == 4 and reply[0] == 1 and reply[1] == message_id:
                if reply[2]:
                    raise RuntimeError("%s failed: %s" % (name, reply[2]))
                return reply[3]

    def script(self, body, *args):
        result = self.command("WebDriver:ExecuteScript", {"script": body, "args": list(args)})
        return result.get("value") if isinstance(result, dict) else result

    def close(self):
        self.sock.close()


class HeadlessFirefox:
    """Firefox with a fresh profile and its own HOME, XDG_CONFIG_HOME and
    TMPDIR under `tmp`; its output goes to tmp/firefox.log."""

    def __init__(self, tmp, binary):
        self.tmp = tmp
        self.binary = binary
        self.process = None
        self.log = None
        self.marionette = None
        self.env = dict(os.environ)
        for name in ("HOME", "XDG_CONFIG_HOME", "TMPDIR"):
            self.env[name] = os.path.join(tmp, name.lower())
            os.makedirs(self.env[name], exist_ok=True)
        self.env["MOZ_HEADLESS"] = "1"
        self.profile = os.path.join(tmp, "profile")

    def start(self, timeout=60, prefs=()):
        """`prefs`: (name, value) pairs set after the defaults above."""
        os.makedirs(self.profile)
        with open(os.path.join(self.profile, "user.js"), "w") as stream:
            for name, value in [*PREFS.items(), *prefs]:
                stream.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.log = open(os.path.join(self.tmp, "firefox.log"), "wb")
        self.process = subprocess.Popen(
            [self.binary, "--marionette", "--headless", "-remote-allow-system-access", "--no-remote",
             "--profile", self.profile],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        deadline = time.monotonic() + timeout
        self.marionette = Marionette(self._marionette_port(deadline), deadline)
        self.marionette.command("WebDriver:NewSession", {})
        return self.marionette

    def _marionette_port(self, deadline):
        active = os.path.join(self.profile, "MarionetteActivePort")
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("firefox exited with status %d" % self.process.returncode)
            try:
                with open(active) as stream:
                    text = stream.read().strip()
                if text:
                    return int(text)
            except (FileNotFoundError, ValueError):
                pass
            time.sleep(0.05)
        raise TimeoutError("Firefox named no Marionette port")

    def stop(self):
        if self.marionette is not None:
            self.marionette.close()
            self.marionette = None
        if self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
            self.process = None
        if self.log is not None:
            self.log.close()
            self.log = None
