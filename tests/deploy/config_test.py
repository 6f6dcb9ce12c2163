"""The ConfigMap's config.toml: it parses (with Python's TOML reader and with
Vantle's own), names only keys Vantle knows with the right types, and its
blocked-domains patterns compile in RE2 and refuse local targets while
letting public ones through.

  python3 config_test.py            # with VANTLE_BLOCKED_MATCH and VANTLE_BINARY set by ctest
"""
import ipaddress
import json
import os
import re
import subprocess
import tempfile
import tomllib
import unittest

import deploy_files as df

_JSON_TYPES = {"string": str, "integer": int, "boolean": bool, "array": list, "number": (int, float)}

# Blocked: the browser's own schemes, local files and every way of writing a
# local, private or metadata address that the browser accepts.
BLOCKED = [
    "file:///etc/passwd", "FILE:///etc/passwd", "about:config", "view-source:https://example.com/",
    "chrome://browser/content/browser.xhtml", "resource://gre/modules/", "moz-extension://abc/x.html",
    "javascript:alert(1)", "data:text/html,hi",
    "http://localhost/", "http://LOCALHOST:4333/", "localhost:3334", "http://foo.localhost/", "http://localhost./",
    "http://127.0.0.1/", "http://127.1.2.3:8080/x", "127.0.0.1", " http://127.0.0.1/", "http://user:pw@127.0.0.1/",
    "http:/127.0.0.1/", "http:\\\\127.0.0.1\\", "http://0.0.0.0/",
    "https://10.1.2.3/", "http://172.16.0.1/", "http://172.31.255.255/", "http://192.168.1.1/",
    "http://169.254.169.254/latest/meta-data/", "http://100.100.100.200/",
    "http://2130706433/", "http://0x7f000001/", "http://0177.0.0.1/", "http://127.1/", "http://0x7f.0.0.1/",
    "http://[::1]/", "http://[::ffff:127.0.0.1]/", "http://[fd00:ec2::254]/", "http://[fe80::1%25eth0]/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://metadata.google.internal/computeMetadata/v1/", "http://metadata/computeMetadata/v1/",
    "http://kubernetes.default.svc/", "http://kubernetes.default.svc.cluster.local./", "http://redis:6379/",
    "http://printer.local/", "http://%31%32%37.0.0.1/", "http://１２７.０.０.１/",
]
# Allowed: the probe and welcome ("" is "/"), public names and addresses,
# local-looking text outside the host, and names that merely start like an
# address (127.0.0.1.nip.io resolves to loopback: the egress policy, not a
# pattern, stops that).
ALLOWED = [
    "", "robots.txt", "example.com", "https://example.com/", "http://example.com:8080/",
    "http://example.org/page?x=http://127.0.0.1/", "https://en.wikipedia.org/wiki/Localhost",
    "https://example.com/search?q=100%25", "http://8.8.8.8/", "http://172.32.0.1/", "http://172.15.0.1/",
    "http://192.169.0.1/", "http://11.0.0.1/", "https://[2001:db8::1]/", "http://user@example.com/",
    "http://127.0.0.1@example.com/", "http://a%40b@example.com/", "https://localhost.example.com/",
    "https://münchen.de/", "https://www.10.com/", "http://127.0.0.1.nip.io/",
]


class ConfigTest(unittest.TestCase):
    def setUp(self):
        self.text = df.one(df.manifests(), "ConfigMap")["data"]["config.toml"]
        self.config = tomllib.loads(self.text)
        with open(df.SOURCE / "webext/assets/vantle-schema.json") as f:
            self.schema = json.load(f)

    def test_only_known_keys_of_the_right_type(self):
        # Vantle ignores keys it does not know, so a misspelt one is silently a default.
        def walk(table, schema, where):
            known = {k.lower(): v for k, v in schema.get("properties", {}).items()}
            for key, value in table.items():
                with self.subTest(key=where + key):
                    self.assertIn(key.lower(), known, "not a Vantle setting")
                    entry = known[key.lower()]
                    if entry.get("type") == "object":
                        self.assertIsInstance(value, dict)
                        walk(value, entry, where + key + ".")
                        continue
                    self.assertIsInstance(value, _JSON_TYPES[entry["type"]])
                    if entry["type"] == "integer":
                        self.assertNotIsInstance(value, bool)
                    for item in value if entry["type"] == "array" else []:
                        self.assertIsInstance(item, _JSON_TYPES[entry["items"]["type"]])

        walk(self.config, self.schema, "")

    def test_service_values_that_refuse_a_start_or_misbehave(self):
        http = self.config["http-server"]
        self.assertEqual(http["bind"], "0.0.0.0")
        self.assertEqual(http.get("port", 4333), 4333)
        self.assertRegex(http["rate-limit"], r"^\+?\d+-[SMHsmh]$")
        # The service refuses to start on an entry that is not an address or network.
        for entry in http["trusted-proxies"]:
            with self.subTest(proxy=entry):
                ipaddress.ip_network(entry.strip(), strict=False)
        # A public service reaches no private network; the key is written out
        # so an operator sees where to open one.
        self.assertEqual(http["allowed-private-targets"], [])

    def test_vantle_reads_the_file(self):
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(os.path.join(home, "vantle"))
            with open(os.path.join(home, "vantle", "config.toml"), "w") as f:
                f.write(self.text)
            run = subprocess.run([os.environ["VANTLE_BINARY"], "--version"], capture_output=True, text=True,
                                 env={**os.environ, "XDG_CONFIG_HOME": home}, timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("Config file error", run.stdout + run.stderr)

    def test_blocked_domains(self):
        patterns = self.config["http-server"]["blocked-domains"]
        targets = BLOCKED + ALLOWED
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write("\n".join(patterns) + "\n")
            f.flush()
            run = subprocess.run([os.environ["VANTLE_BLOCKED_MATCH"], f.name], input="\n".join(targets) + "\n",
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        verdicts = run.stdout.splitlines()
        self.assertEqual(len(verdicts), len(targets))
        for target, verdict in zip(targets, verdicts):
            with self.subTest(target=target):
                self.assertEqual(verdict, "blocked" if target in BLOCKED else "allowed")


if __name__ == "__main__":
    unittest.main()
