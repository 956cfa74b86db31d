"""The package as users get it: the example script, the installed package imported by a
clean interpreter, and the typed stub as mypy reads it."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import vexaapi
from conftest import header_image

SOURCE = os.environ.get("VEXAAPI_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VEXAAPI_BUILD_DIR")
PACKAGE = os.path.dirname(os.path.dirname(vexaapi.__file__))


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=240, **kwargs)


def test_station_example_on_emulated_devices(tmp_path):
    (tmp_path / "fw").mkdir()
    (tmp_path / "fw" / "delta2.bin").write_bytes(header_image(0x35F1, 0x0120, (2, 4, 0)))
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    result = run([sys.executable, os.path.join(SOURCE, "examples/python/station.py"),
                  "--emulate", "VexaDelta2@2.3", "--emulate", "VexaZeta", "--count", "2",
                  "--timeout", "30", "--firmware", str(tmp_path / "fw")], env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("PASS VexaDelta2") and "firmware 1.0.0 -> 2.4.0" in lines[0]
    assert lines[1].startswith("PASS VexaZeta")


@pytest.mark.skipif(not BUILD, reason="needs VEXAAPI_BUILD_DIR (set by ctest)")
def test_installed_package_imports_in_a_clean_interpreter(tmp_path):
    prefix = tmp_path / "prefix"
    result = run(["cmake", "--install", BUILD, "--prefix", str(prefix)])
    assert result.returncode == 0, result.stderr
    found = [root for root, _, files in os.walk(prefix) if "py.typed" in files]
    assert len(found) == 1 and os.path.basename(found[0]) == "vexaapi"
    files = sorted(os.listdir(found[0]))
    assert {"__init__.py", "__init__.pyi", "py.typed", "_errors.py"} <= set(files)
    # -I: isolated, no user site, no PYTHONPATH; the build tree is out of reach.
    script = "import sys; sys.path.insert(0, %r); import vexaapi; print(vexaapi.__file__, vexaapi.library_version())" % os.path.dirname(found[0])
    result = run([sys.executable, "-I", "-c", script], cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(str(prefix))


TYPED_SCRIPT = """
import vexaapi

def gain_of(serial: str) -> int:
    with vexaapi.open(serial) as d:
        value = d["/input/xlr1/gain"]
        d.set({"/input/xlr1/gain": 24})
        field: vexaapi.FieldInfo = d.describe("/input/xlr1/gain")
        report = d.load_profile("x.json", dry_run=True)
        changes = report["differences"]
        new: str | None = d.update_firmware("fw.bin", progress=lambda sent, total: None)
        for key, changed in d.watch(0.1):
            print(key, changed)
        return int(value) + len(changes)

try:
    names: list[str] = [dev.serial for dev in vexaapi.devices()]
except vexaapi.InvalidValue as e:
    print(e.key, e.range, e.names)
"""


@pytest.mark.skipif(shutil.which("mypy") is None and not os.path.exists("/usr/bin/mypy"),
                    reason="mypy is not installed")
def test_stub_checks_a_typed_script_and_catches_a_wrong_one(tmp_path):
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent(TYPED_SCRIPT))
    bad = tmp_path / "bad.py"
    bad.write_text("import vexaapi\nx: int = vexaapi.devices()[0].serial\nvexaapi.open(3)\n")
    env = dict(os.environ, MYPYPATH=PACKAGE)
    mypy = [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
            "--cache-dir", str(tmp_path / "cache")]
    result = run(mypy + [str(good)], env=env, cwd=PACKAGE)
    assert result.returncode == 0, result.stdout
    result = run(mypy + [str(bad)], env=env, cwd=PACKAGE)
    assert result.returncode == 1 and result.stdout.count("error:") == 2, result.stdout
