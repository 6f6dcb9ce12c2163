"""deploy/Containerfile against the Deployment and the project: the same
port, user, config home and version, tini in front, the service as the
command."""
import json
import re
import unittest

import deploy_files as df


def instructions(text):
    """(INSTRUCTION, argument) pairs, with continuation lines joined."""
    joined = re.sub(r"\\\n", " ", text)
    out = []
    for line in joined.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            word, _, rest = line.partition(" ")
            out.append((word.upper(), rest.strip()))
    return out


class ContainerfileTest(unittest.TestCase):
    def setUp(self):
        self.steps = instructions((df.DEPLOY / "Containerfile").read_text())
        self.deployment = df.one(df.manifests(), "Deployment")
        self.container = df.container(self.deployment)

    def values(self, word):
        return [arg for w, arg in self.steps if w == word]

    def test_base_is_debian_12(self):
        self.assertIn(self.values("FROM")[0], ("debian:12-slim", "debian:bookworm-slim"))

    def test_exposes_the_service_port(self):
        ports = {p["containerPort"] for p in self.container["ports"]}
        self.assertEqual({int(p.split("/")[0]) for v in self.values("EXPOSE") for p in v.split()}, ports)

    def test_tini_starts_the_service(self):
        entry = json.loads(self.values("ENTRYPOINT")[-1])
        self.assertIn("tini", entry[0])
        self.assertEqual(json.loads(self.values("CMD")[-1]), ["vantle", "--http-server-mode"])
        self.assertNotIn("command", self.container, "a command in the pod would bypass tini")

    def test_user_and_config_home_match_the_pod(self):
        user = self.values("USER")[-1].split(":")[0]
        self.assertNotIn(user, ("0", "root"))
        self.assertEqual(int(user), self.deployment["spec"]["template"]["spec"]["securityContext"]["runAsUser"])
        env = " ".join(self.values("ENV"))
        pod_env = {e["name"]: e["value"] for e in self.container["env"]}
        self.assertIn("XDG_CONFIG_HOME=" + pod_env["XDG_CONFIG_HOME"], env)

    def test_installs_this_version(self):
        version = df.project_version()
        self.assertIn(f"VANTLE_VERSION={version}", self.values("ARG"))
        self.assertTrue(self.container["image"].endswith(":" + version), self.container["image"])


if __name__ == "__main__":
    unittest.main()
