"""Builds stamp-pow: the stamp package, with its extension module compiled by CMake from the
repository this directory sits in (so the library's sources have one list, its CMakeLists.txt).

    pip install --no-build-isolation ./python

Environment: STAMP_SOURCE_DIR (the repository's root, when python/ was moved away from it),
STAMP_JOBS (parallel compiles; default: the processors, at most 8), STAMP_WERROR=1 (warnings in
the module are errors, as in the project's CI), STAMP_WITH_REDIS (ON, OFF or AUTO, as for CMake).
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def repository() -> Path:
    root = Path(os.environ.get("STAMP_SOURCE_DIR") or HERE.parent).resolve()
    if not (root / "CMakeLists.txt").is_file() or not (root / "stamp.h").is_file():
        sys.exit(
            f"stamp-pow: the library's sources are not in {root}: build from python/ inside the "
            "repository (pip install --no-build-isolation ./python) or set STAMP_SOURCE_DIR"
        )
    return root


def version() -> str:
    text = (repository() / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*stamp\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        sys.exit("stamp-pow: no project(stamp VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures python/CMakeLists.txt and builds its one target, _stamp, where setuptools
    wants the extension."""

    def build_extension(self, ext: Extension) -> None:
        import pybind11

        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("STAMP_JOBS") or str(min(len(os.sched_getaffinity(0)), 8))
        configure = [
            "cmake",
            "-S",
            str(HERE),
            "-B",
            str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DSTAMP_SOURCE_DIR={repository()}",
            f"-DSTAMP_MODULE_DIR={target.parent}",
            f"-DSTAMP_PACKAGE_VERSION={version()}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            f"-DPYTHON_EXECUTABLE={sys.executable}",
            f"-DSTAMP_WERROR={'ON' if os.environ.get('STAMP_WERROR') == '1' else 'OFF'}",
            f"-DSTAMP_WITH_REDIS={os.environ.get('STAMP_WITH_REDIS', 'AUTO')}",
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_stamp", "-j", jobs], check=True)
        if not target.is_file():
            sys.exit(f"stamp-pow: CMake did not make {target}")


setup(
    name="stamp-pow",
    version=version(),
    description="Memory-hard proof-of-work stamps (Argon2id): mint, verify and a "
    "replay-refusing Verifier, with glue for Flask, FastAPI and Django",
    license="MIT",
    python_requires=">=3.9",
    packages=["stamp"],
    package_data={"stamp": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("stamp._stamp", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
