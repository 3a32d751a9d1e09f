"""The optional modules' dependencies, each named with the pip extra that
installs it:

    from ._extras import need
    scanpy = need("scanpy", module="tarvik.scanpy", extra="scanpy")
"""

from __future__ import annotations

import importlib
from types import ModuleType


def need(name: str, *, module: str, extra: str) -> ModuleType:
    """Imports `name`, or raises ImportError saying which extra of tarvik
    installs it (the original error as its cause)."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        raise ImportError(
            f"{module} needs {name}, which is not installed ({error}): "
            f"pip install 'tarvik[{extra}]' installs it") from error
