"""Loads what deploy/ holds, for the tests beside this file.

  docs = deploy_files.manifests()          # every YAML document, in file order
  deploy_files.one(docs, "Deployment")     # the only document of a kind
"""
import os
import pathlib
import re

import yaml

SOURCE = pathlib.Path(os.environ.get("VANTLE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
DEPLOY = SOURCE / "deploy"


def manifests():
    """(file name, document) for every non-empty document in deploy/kubernetes."""
    out = []
    for path in sorted((DEPLOY / "kubernetes").glob("*.yaml")):
        with open(path) as f:
            out.extend((path.name, d) for d in yaml.safe_load_all(f) if d is not None)
    return out


def one(docs, kind):
    found = [d for _, d in docs if d.get("kind") == kind]
    if len(found) != 1:
        raise AssertionError(f"expected one {kind}, found {len(found)}")
    return found[0]


def container(deployment):
    containers = deployment["spec"]["template"]["spec"]["containers"]
    if len(containers) != 1:
        raise AssertionError(f"expected one container, found {len(containers)}")
    return containers[0]


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    m = re.search(r"project\(\s*vantle\s+VERSION\s+([0-9.]+)", text)
    return m.group(1) if m else None


_UNITS = {"": 1, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12,
          "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40}


def quantity(value):
    """A Kubernetes quantity ("500m", "2", "1Gi") as a number."""
    m = re.fullmatch(r"([0-9.]+)([a-zA-Z]*)", str(value))
    if not m or m.group(2) not in _UNITS:
        raise ValueError(f"not a quantity: {value!r}")
    return float(m.group(1)) * _UNITS[m.group(2)]
