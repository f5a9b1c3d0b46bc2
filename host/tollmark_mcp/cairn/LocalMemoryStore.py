"""Makes ``from cairn import LocalMemoryStore`` answer the store class when the package folder is
on the module path under the top-level name ``cairn``.

The package's own initialisation imports nothing, so the name is not an attribute of the package
until asked for; the import system then loads this submodule. It puts the class itself in its
place in ``sys.modules``, which the import system then binds as the package attribute, so the
name means the class both ways (``cairn.LocalMemoryStore`` and
``tollmark_mcp.cairn.LocalMemoryStore``).
"""
import sys

from .memory_store import LocalMemoryStore as _store_class

sys.modules[__name__] = _store_class
