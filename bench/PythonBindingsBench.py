#!/usr/bin/env python3
"""vexaapi against plain Python, each figure a ratio measured in the same run:

  - d[key] read of parameters vs. a dict lookup of the same keys (target <= 3x);
  - d[key] = value (checked and staged) vs. a dict store (target <= 5x);
  - d.params("/") of a VexaZeta vs. building the same dict from literals (target <= 2x);
  - python3 -c 'import vexaapi' vs. python3 -c pass, with hyperfine (target <= 1.5x).

    PYTHONPATH=<build>/python bench/PythonBindingsBench.py
"""

import json
import os
import shutil
import subprocess
import sys
import timeit

import vexaapi


def best(statement, number, **names):
    return min(timeit.repeat(statement, globals=names, number=number, repeat=7)) / number


def hyperfine_ratio():
    if not shutil.which("hyperfine"):
        return None
    out = "/tmp/vexaapi-import-bench.json"
    env_path = os.path.dirname(os.path.dirname(vexaapi.__file__))
    subprocess.run(["hyperfine", "-N", "--warmup", "5", "--runs", "40", "--export-json", out,
                    "%s -c pass" % sys.executable, "%s -c 'import vexaapi'" % sys.executable],
                   check=True, capture_output=True, env=dict(os.environ, PYTHONPATH=env_path))
    results = json.load(open(out))["results"]
    return results[0]["median"], results[1]["median"]


def main():
    rows = []
    with vexaapi.emulated("VexaDelta2@2.3", "VexaZeta"):
        devices = {d.model: d for d in vexaapi.devices()}
        with devices["VexaDelta2"].open() as d:
            keys = [k for k in d.keys() if d.describe(k).readable][:64]
            plain = {k: d[k] for k in keys}
            read = best("for k in keys: d[k]", 2000, d=d, keys=keys) / len(keys)
            lookup = best("for k in keys: p[k]", 2000, p=plain, keys=keys) / len(keys)
            rows.append(("d[key] read", read, lookup, 3.0))
            gain = "/input/xlr1/gain"
            write = best("for v in values: d[k] = v", 2000, d=d, k=gain, values=list(range(64))) / 64
            store = best("for v in values: p[k] = v", 2000, p=plain, k=gain, values=list(range(64))) / 64
            rows.append(("d[key] = value", write, store, 5.0))
            d.close(commit=False)
        with devices["VexaZeta"].open() as z:
            snapshot = z.params("/")
            literal = compile("{%s}" % ", ".join("%r: %r" % item for item in snapshot.items()),
                              "<literal>", "eval")
            params = best("z.params('/')", 200, z=z)
            build = best("eval(code)", 200, code=literal)
            rows.append(("params('/') of a VexaZeta (%d values)" % len(snapshot), params, build, 2.0))
    startup = hyperfine_ratio()
    if startup:
        rows.append(("import vexaapi (hyperfine)", startup[1], startup[0], 1.5))
    print("%-42s %12s %12s %7s %7s" % ("figure", "vexaapi", "baseline", "ratio", "target"))
    for name, ours, base, target in rows:
        ratio = ours / base
        print("%-42s %10.1f ns %10.1f ns %6.2fx %6.1fx%s" % (
            name, ours * 1e9, base * 1e9, ratio, target, "" if ratio <= target else "  OVER"))


if __name__ == "__main__":
    main()
