"""The package's own build backend: the standard library alone, so that ``pip install ./python``
needs nothing from an index, with or without build isolation.

It writes a pure-Python wheel of the ``vantrel`` package (its modules and ``py.typed``), an
editable wheel that points at the source folder, and a source archive. The version is read from
``vantrel/_version.py``, the one place it is kept; the rest of the metadata from
``pyproject.toml``.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from typing import Dict, List, Optional, Tuple

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "vantrel"
TAG = "py3-none-any"


def _read(name: str) -> str:
    with open(os.path.join(SOURCE, name), encoding="utf-8") as file:
        return file.read()


def version() -> str:
    found = re.search(r'^__version__\s*=\s*"([^"]+)"', _read(os.path.join(PACKAGE, "_version.py")), re.M)
    if not found:
        raise RuntimeError("vantrel/_version.py holds no __version__")
    return found.group(1)


def _project_field(name: str) -> str:
    project = _read("pyproject.toml").split("[project]", 1)[1].split("\n[", 1)[0]
    found = re.search(rf'^{re.escape(name)}\s*=\s*"([^"]*)"', project, re.M)
    return found.group(1) if found else ""


def metadata() -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {PACKAGE}", f"Version: {version()}",
             f"Summary: {_project_field('description')}", f"Requires-Python: {_project_field('requires-python')}",
             "Provides-Extra: numpy", 'Requires-Dist: numpy; extra == "numpy"',
             "Description-Content-Type: text/markdown"]
    return "\n".join(lines) + "\n\n" + _read("README.md")


def _package_files() -> List[str]:
    folder = os.path.join(SOURCE, PACKAGE)
    return sorted(os.path.join(PACKAGE, name) for name in os.listdir(folder)
                  if name.endswith(".py") or name == "py.typed")


def _dist_info() -> str:
    return f"{PACKAGE}-{version()}.dist-info"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(folder: str, files: List[Tuple[str, bytes]]) -> str:
    info = _dist_info()
    files = files + [(f"{info}/METADATA", metadata().encode("utf-8")),
                     (f"{info}/WHEEL", f"Wheel-Version: 1.0\nGenerator: vantrel_backend\nRoot-Is-Purelib: true\n"
                                       f"Tag: {TAG}\n".encode("ascii")),
                     (f"{info}/top_level.txt", f"{PACKAGE}\n".encode("ascii"))]
    record = "\n".join(_record_line(name, data) for name, data in files) + f"\n{info}/RECORD,,\n"
    name = f"{PACKAGE}-{version()}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(folder, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files + [(f"{info}/RECORD", record.encode("utf-8"))]:
            entry = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            wheel.writestr(entry, data, zipfile.ZIP_DEFLATED)
    return name


# ---- the hooks pip calls

def get_requires_for_build_wheel(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict[str, str]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                metadata_directory: Optional[str] = None) -> str:
    files = []
    for path in _package_files():
        with open(os.path.join(SOURCE, path), "rb") as file:
            files.append((path.replace(os.sep, "/"), file.read()))
    return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, str]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", (SOURCE + "\n").encode("utf-8"))])


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, str]] = None) -> str:
    base = f"{PACKAGE}-{version()}"
    members = ["pyproject.toml", "README.md", os.path.join("build_backend", "vantrel_backend.py")] + _package_files()
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for path in members:
            archive.add(os.path.join(SOURCE, path), arcname=f"{base}/{path}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = metadata().encode("utf-8")
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return name
