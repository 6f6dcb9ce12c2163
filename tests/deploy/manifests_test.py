"""Cross-checks of deploy/kubernetes: the mistakes that the API server
refuses or that leave a rollout with no ready pod, no traffic or an open
egress."""
import ipaddress
import tomllib
import unittest

import deploy_files as df


class ManifestTest(unittest.TestCase):
    def setUp(self):
        self.docs = df.manifests()
        self.deployment = df.one(self.docs, "Deployment")
        self.pod = self.deployment["spec"]["template"]
        self.container = df.container(self.deployment)
        self.ports = {p["name"]: p["containerPort"] for p in self.container["ports"]}

    def port_of(self, ref):
        """The container port a probe or Service names, by name or number."""
        if isinstance(ref, int):
            self.assertIn(ref, self.ports.values())
            return ref
        self.assertIn(ref, self.ports, f"no container port named {ref!r}")
        return self.ports[ref]

    def assertSelects(self, selector, what):
        labels = self.pod["metadata"]["labels"]
        for key, value in selector.items():
            self.assertEqual(labels.get(key), value, f"{what} selects {key}={value}, the pods do not carry it")

    def test_every_document_is_named_and_in_one_namespace(self):
        self.assertTrue(self.docs)
        namespaces = {d["metadata"]["name"] for _, d in self.docs if d.get("kind") == "Namespace"}
        for name, d in self.docs:
            with self.subTest(file=name, kind=d.get("kind")):
                self.assertTrue(d.get("apiVersion"))
                self.assertTrue(d.get("kind"))
                self.assertTrue(d.get("metadata", {}).get("name"))
                if d["kind"] != "Namespace":
                    self.assertIn(d["metadata"].get("namespace"), namespaces)

    def test_deployment_selector_matches_its_pods(self):
        self.assertSelects(self.deployment["spec"]["selector"]["matchLabels"], "the Deployment")

    def test_service_reaches_the_container_port(self):
        service = df.one(self.docs, "Service")
        self.assertSelects(service["spec"]["selector"], "the Service")
        for port in service["spec"]["ports"]:
            self.assertEqual(self.port_of(port["targetPort"]), 4333)

    def test_http_probes_ask_the_service_as_a_health_checker(self):
        probes = {k: self.container.get(k) for k in ("readinessProbe", "livenessProbe", "startupProbe")}
        self.assertIn("httpGet", probes["readinessProbe"])
        for kind, probe in probes.items():
            if not probe or "httpGet" not in probe:
                continue
            with self.subTest(probe=kind):
                get = probe["httpGet"]
                self.assertEqual(self.port_of(get["port"]), 4333)
                # Any other path would be taken for an address to render.
                self.assertEqual(get.get("path", "/"), "/")
                agents = [h["value"] for h in get.get("httpHeaders", []) if h["name"].lower() == "user-agent"]
                self.assertTrue(agents and "GoogleHC" in agents[0], "the service answers probes by User-Agent")

    def test_hpa_scales_this_deployment_on_requested_resources(self):
        hpa = df.one(self.docs, "HorizontalPodAutoscaler")
        self.assertEqual(hpa["apiVersion"], "autoscaling/v2")
        ref = hpa["spec"]["scaleTargetRef"]
        self.assertEqual((ref["apiVersion"], ref["kind"], ref["name"]),
                         ("apps/v1", "Deployment", self.deployment["metadata"]["name"]))
        self.assertLessEqual(hpa["spec"].get("minReplicas", 1), hpa["spec"]["maxReplicas"])
        requests = self.container["resources"]["requests"]
        for metric in hpa["spec"]["metrics"]:
            # Utilization is a share of the request: without one the HPA has nothing to divide by.
            self.assertIn(metric["resource"]["name"], requests)

    def test_requests_fit_in_limits(self):
        res = self.container["resources"]
        for name in ("cpu", "memory"):
            with self.subTest(resource=name):
                self.assertLessEqual(df.quantity(res["requests"][name]), df.quantity(res["limits"][name]))
        # A memory-backed /dev/shm is charged to the container.
        shm = [v for v in self.pod["spec"]["volumes"] if v["name"] == self.mount("/dev/shm")["name"]][0]
        self.assertEqual(shm["emptyDir"]["medium"], "Memory")
        self.assertLess(df.quantity(shm["emptyDir"]["sizeLimit"]), df.quantity(res["limits"]["memory"]))

    def mount(self, path):
        found = [m for m in self.container["volumeMounts"] if m["mountPath"] == path]
        self.assertEqual(len(found), 1, f"nothing mounted at {path}")
        return found[0]

    def env(self, name):
        return {e["name"]: e["value"] for e in self.container.get("env", [])}.get(name)

    def test_config_lands_in_a_writable_config_home(self):
        home = self.env("XDG_CONFIG_HOME")
        self.assertTrue(home)
        config = self.mount(home + "/vantle/config.toml")
        volume = [v for v in self.pod["spec"]["volumes"] if v["name"] == config["name"]][0]
        configmap = df.one(self.docs, "ConfigMap")
        self.assertEqual(volume["configMap"]["name"], configmap["metadata"]["name"])
        self.assertIn(config["subPath"], configmap["data"])
        # The profile is written beside config.toml: an emptyDir must hold the config home.
        writable = [m["mountPath"] for m in self.container["volumeMounts"]
                    if "emptyDir" in [v for v in self.pod["spec"]["volumes"] if v["name"] == m["name"]][0]]
        self.assertTrue(any(home == w or home.startswith(w + "/") for w in writable), writable)
        # Something running as the pod's user must make the config.toml mount's
        # directories in that emptyDir first, or the runtime makes them for root.
        home_volume = [m for m in self.container["volumeMounts"]
                       if home == m["mountPath"] or home.startswith(m["mountPath"] + "/")][0]["name"]
        makers = [c for c in self.pod["spec"].get("initContainers", [])
                  if home + "/vantle" in c.get("command", [])
                  and home_volume in [m["name"] for m in c["volumeMounts"]]]
        self.assertEqual(len(makers), 1, "no init container makes the config directory")
        self.assertEqual(makers[0]["image"], self.container["image"])
        if self.container["securityContext"].get("readOnlyRootFilesystem"):
            self.assertIn("/tmp", writable)
            self.assertTrue(any(self.env("HOME") == w for w in writable))

    def test_runs_unprivileged(self):
        pod, ctr = self.pod["spec"]["securityContext"], self.container["securityContext"]
        self.assertTrue(pod["runAsNonRoot"])
        self.assertNotEqual(pod.get("runAsUser", ctr.get("runAsUser")), 0)
        self.assertIs(ctr["allowPrivilegeEscalation"], False)

    def test_pages_in_flight_finish_before_the_pod_is_killed(self):
        config = tomllib.loads(df.one(self.docs, "ConfigMap")["data"]["config.toml"])
        timeout = config["http-server"].get("timeout", 30)
        wait = self.container["lifecycle"]["preStop"]["exec"]["command"]
        self.assertEqual(wait[0], "sleep")
        self.assertGreaterEqual(int(wait[1]), timeout)
        # Then Vantle takes up to 8 s to have Firefox quit.
        self.assertGreater(self.pod["spec"]["terminationGracePeriodSeconds"], int(wait[1]) + 8)

    def test_egress_reaches_only_dns_and_public_addresses(self):
        policy = df.one(self.docs, "NetworkPolicy")
        self.assertIn("Egress", policy["spec"]["policyTypes"])
        self.assertSelects(policy["spec"]["podSelector"]["matchLabels"], "the NetworkPolicy")
        blocks = []
        for rule in policy["spec"]["egress"]:
            if "to" not in rule:
                # A rule for every destination must be DNS only.
                self.assertEqual({p["port"] for p in rule["ports"]}, {53})
                continue
            for peer in rule["to"]:
                self.assertEqual(set(peer), {"ipBlock"}, "pod and namespace selectors reach inside the cluster")
                cidr = ipaddress.ip_network(peer["ipBlock"]["cidr"])
                excepts = [ipaddress.ip_network(e) for e in peer["ipBlock"].get("except", [])]
                for e in excepts:
                    self.assertTrue(e.subnet_of(cidr), f"{e} is not inside {cidr}: the API refuses it")
                blocks.append((cidr, excepts))

        def reachable(address):
            a = ipaddress.ip_address(address)
            return any(a.version == c.version and a in c and not any(a in e for e in ex) for c, ex in blocks)

        cases = [
            ("8.8.8.8", True), ("93.184.215.14", True), ("2001:4860:4860::8888", True),
            ("10.96.0.1", False), ("10.244.3.7", False), ("127.0.0.1", False), ("0.0.0.0", False),
            ("169.254.169.254", False), ("100.100.100.200", False), ("172.20.0.10", False),
            ("192.168.1.1", False), ("192.0.0.192", False), ("::1", False), ("fd00:ec2::254", False),
            ("fe80::1", False), ("::ffff:10.0.0.1", False),
        ]
        for address, expected in cases:
            with self.subTest(address=address):
                self.assertEqual(reachable(address), expected)


if __name__ == "__main__":
    unittest.main()
