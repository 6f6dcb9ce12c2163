#!/usr/bin/env python3
"""Whether two builds give the same replies: a guard for work on the speed of
the text work, which must not change a byte of what the service says.

    tools/isolated.sh bench/text/same_replies.py OLD_VANTLE NEW_VANTLE [--forms PLAIN,HTML] [--keep DIR]

Serves the fixture site, the generated pages of the latency benches and the
documentation pages of bench/fidelity (those installed), asks each build for
every page in each form, one service at a time, and compares the bodies.
The "Built on ... in N ms." line is the only part allowed to differ (it holds
the time); an HTML reply's page picture is compared too. Prints one line per
page and form and exits 1 when any body differs (with --keep, both bodies are
written there).

Each build is asked twice for each page: some pages move by themselves (the
ticker, script-made search results, a page whose height settles late), so a
page and form count as the same when one reply of the new build equals one
of the old.

Binds the fixed ports 2828, 3334 and 4333: run it inside tools/isolated.sh.
"""
import argparse
import os
import re
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "fidelity"))
import http_phases_run  # noqa: E402
import fidelity  # noqa: E402

BUILT_ON = re.compile(r"Built on [^\n]* in [0-9.e+-]+ms\.")
SKIP_FIXTURES = {"README.md"}


def pages(site):
    names = sorted(n for n in os.listdir(site) if n.endswith(".html") and n not in SKIP_FIXTURES)
    docs = [p for p in fidelity.PAGES if os.path.isdir(fidelity.PACKAGES[p[1]][1])]
    fidelity.build_site(site, docs)
    names += ["%s/%s" % (package, page) for _name, package, page, _kind, _extra in docs]
    return names


def fetch(service, page, form):
    request = urllib.request.Request(
        "http://127.0.0.1:%d/%s/%s" % (http_phases_run.PORT, service.site_url, page),
        # A host with "text." in it would make every reply plain.
        headers={"X-Vantle-Raw-Mode": form})
    with urllib.request.urlopen(request, timeout=90) as reply:
        return BUILT_ON.sub("Built on -", reply.read().decode("utf-8", errors="surrogateescape"))


def replies(binary, site_url, names, forms, times=1):
    service = http_phases_run.Service(binary, site_url, 2)
    try:
        return {(n, f, k): fetch(service, n, f) for n in names for f in forms for k in range(times)}
    finally:
        service.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--forms", default="PLAIN,HTML")
    ap.add_argument("--pages", help="comma-separated pages (default: all)")
    ap.add_argument("--keep", metavar="DIR")
    args = ap.parse_args()
    forms = args.forms.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        site = os.path.join(tmp, "site")
        http_phases_run.build_site(site)
        names = pages(site)
        if args.pages:
            names = args.pages.split(",")
        with http_phases_run.served(site) as site_url:
            old = {}
            for key, body in replies(os.path.abspath(args.old), site_url, names, forms, times=2).items():
                old.setdefault(key[:2], []).append(body)
            new = {}
            for key, body in replies(os.path.abspath(args.new), site_url, names, forms, times=2).items():
                new.setdefault(key[:2], []).append(body)
    differ = 0
    for name in names:
        for form in forms:
            before = old[(name, form)]
            after = new[(name, form)]
            moving = len(set(before)) > 1 or len(set(after)) > 1
            if set(before) & set(after):
                verdict = "same" + (" (moves by itself)" if moving else "")
            else:
                verdict = "DIFFERENT"
                differ += 1
                if args.keep:
                    os.makedirs(args.keep, exist_ok=True)
                    stem = os.path.join(args.keep, "%s.%s" % (name.replace("/", "_"), form.lower()))
                    for suffix, body in (("old", before[0]), ("new", after[0])):
                        with open("%s.%s" % (stem, suffix), "w", encoding="utf-8", errors="surrogateescape") as f:
                            f.write(body)
            print("%-58s %-5s %7d bytes  %s" % (name, form, len(after[0]), verdict), flush=True)
    print("%d of %d replies differ" % (differ, len(names) * len(forms)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
