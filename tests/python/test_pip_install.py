"""pip builds the module for the Python that runs it, with no network: a
wheel made in a venv of this Python, installed into that venv and into a
venv of its own (no system packages, so no numpy), and imported there from
another folder.  Slow (the module's whole build): one wheel for both."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

CHECK_WITH_NUMPY = """
import numpy as np, diag, os
assert os.path.dirname(diag.__file__).endswith('site-packages'), diag.__file__
x = np.array([0, 1, 2, 3]); y = np.array([0, 1, 0, 3])
print(diag.pairs(x, y), diag.statistic(x, y), diag.cases(x, y, [0, 4, 4]).tolist())
"""

CHECK_WITHOUT_NUMPY = """
import diag
t = diag.Tally(); t.add([0, 1, 2, 3], (0, 1, 0, 3))
print(diag.pairs([0, 1, 2, 3], [0, 1, 0, 3]), t.statistic())
"""


def run(*command, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_FIND_LINKS")}
    done = subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=env)
    assert done.returncode == 0, " ".join(command) + "\n" + done.stdout + done.stderr
    return done.stdout


def test_pip_builds_and_installs_the_module_into_a_venv(tmp_path):
    try:
        import ensurepip  # noqa: F401
        import setuptools  # noqa: F401
        import wheel  # noqa: F401
    except ImportError as missing:
        pytest.skip(f"no {missing.name} for pip here")
    with_system = tmp_path / "with-system"
    run(sys.executable, "-m", "venv", "--system-site-packages", str(with_system))
    wheels = tmp_path / "wheels"
    run(str(with_system / "bin" / "pip"), "wheel", "--no-build-isolation", "--no-deps", "--no-index", "-w",
        str(wheels), ROOT)
    (built,) = wheels.iterdir()
    run(str(with_system / "bin" / "pip"), "install", "--no-index", "--no-deps", str(built))
    assert run(str(with_system / "bin" / "python"), "-c", CHECK_WITH_NUMPY, cwd=tmp_path) == "8 0.5 [0.5, 0.0]\n"
    stubs = run(str(with_system / "bin" / "python"), "-c",
                "import importlib.util as u; print(u.find_spec('diag-stubs') is not None)")
    assert stubs == "True\n"

    alone = tmp_path / "alone"
    run(sys.executable, "-m", "venv", str(alone))
    run(str(alone / "bin" / "pip"), "install", "--no-index", "--no-deps", str(built))
    assert run(str(alone / "bin" / "python"), "-c", CHECK_WITHOUT_NUMPY, cwd=tmp_path) == "8 0.5\n"
