"""build/vantle --http-server-mode with the ConfigMap's config.toml, started
as the container starts it (no terminal, standard input closed): it comes
up, becomes ready once its Firefox has connected, refuses a metadata address before any page
is asked of Firefox, and counts forwarded clients from a trusted proxy
(loopback) apart. Starts the real Firefox and binds the fixed ports: run under
tools/isolated.sh.
"""
import http.client
import os
import signal
import subprocess
import tempfile
import time
import unittest

import deploy_files as df


def get(path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", 4333, timeout=10)
    try:
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


PROBE = {"User-Agent": "GoogleHC/1.0"}


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(cls.home.name, "vantle"))
        with open(os.path.join(cls.home.name, "vantle", "config.toml"), "w") as f:
            f.write(df.one(df.manifests(), "ConfigMap")["data"]["config.toml"])
        cls.log = open(os.path.join(cls.home.name, "output.txt"), "w+")
        cls.proc = subprocess.Popen([os.path.abspath(os.environ["VANTLE_BINARY"]), "--http-server-mode"], cwd=cls.home.name,
                                    env={**os.environ, "XDG_CONFIG_HOME": cls.home.name},
                                    stdin=subprocess.DEVNULL, stdout=cls.log, stderr=subprocess.STDOUT)
        # Ready once Firefox's extension has connected, as Kubernetes sees it.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and cls.proc.poll() is None:
            try:
                if get("/", PROBE)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            try:
                cls.proc.wait(30)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        # A Firefox left behind is found by its profile in our home.
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if cls.home.name.encode() in f.read():
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        cls.log.close()
        cls.home.cleanup()

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def test_starts_and_answers_the_probe(self):
        self.assertIsNone(self.proc.poll(), self.output())
        status, _, body = get("/", PROBE)
        self.assertEqual((status, body), (200, b"healthy"))

    def test_refuses_local_targets(self):
        for target in ("/http://169.254.169.254/latest/meta-data/", "/file:///etc/passwd", "/http://[::1]:3334/"):
            with self.subTest(target=target):
                status, headers, _ = get(target, {"User-Agent": "test"})
                self.assertEqual((status, headers.get("Location")), (301, "/"))

    def test_counts_forwarded_clients_apart(self):
        def remaining(forwarded):
            _, headers, _ = get("/robots.txt", {"X-Forwarded-For": forwarded})
            return int(headers["X-RateLimit-Remaining"])

        first = remaining("203.0.113.9")
        self.assertEqual(remaining("203.0.113.9"), first - 1)
        self.assertEqual(remaining("198.51.100.4"), first)


if __name__ == "__main__":
    unittest.main()
