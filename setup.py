"""The extension module `diag` for pip (pyproject.toml): python/ and the
library's sources under src/, compiled for the Python that runs the build.
pybind11's headers come from its Python package where there is one, else
from the system (Debian's pybind11-dev)."""

import os
import re

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATED = os.path.join("build", "pip", "generated")
STUBS = os.path.join("build", "pip", "stubs")

# The library's sources: the ones CMakeLists.txt builds libdiag from.
cmake = open(os.path.join(HERE, "CMakeLists.txt")).read()
count_sources = re.search(r"set\(DIAG_COUNT_SOURCES([^)]*)\)", cmake).group(1).split()
library_sources = re.search(r"add_library\(diag_library_objects OBJECT \$\{DIAG_COUNT_SOURCES\}([^)]*)\)",
                            cmake).group(1).split()
version = re.search(r"project\(diag VERSION (\S+)", cmake).group(1)


def pybind11_include():
    try:
        import pybind11
        return pybind11.get_include()
    except ImportError:
        return "/usr/include"


class BuildWithVersion(build_ext):
    """Writes src/version.hpp.in's header, as CMake's configure_file does."""

    def run(self):
        os.makedirs(GENERATED, exist_ok=True)
        text = open(os.path.join(HERE, "src", "version.hpp.in")).read().replace("@PROJECT_VERSION@", version)
        with open(os.path.join(GENERATED, "version.hpp"), "w") as out:
            out.write(text)
        super().run()


# The type stubs, as a stub package beside the module (PEP 561).
os.makedirs(os.path.join(STUBS, "diag-stubs"), exist_ok=True)
with open(os.path.join(HERE, "python", "diag.pyi")) as stub, \
        open(os.path.join(STUBS, "diag-stubs", "__init__.pyi"), "w") as out:
    out.write(stub.read())

flags = ["-std=c++20", "-O2", "-fvisibility=hidden"]

setup(
    ext_modules=[Extension(
        "diag",
        sources=["python/diag_module.cpp"] + count_sources + library_sources,
        include_dirs=["include", "src", GENERATED, pybind11_include()],
        language="c++",
        extra_compile_args=flags,
    )],
    packages=["diag-stubs"],
    package_dir={"diag-stubs": os.path.join(STUBS, "diag-stubs")},
    package_data={"diag-stubs": ["__init__.pyi"]},
    cmdclass={"build_ext": BuildWithVersion},
)
