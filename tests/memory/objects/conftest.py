import hashlib
import json
import os
import zlib

import pytest


@pytest.fixture(scope="session")
def bv():
    from tollmark_mcp.cairn import blobvault

    return blobvault


@pytest.fixture
def store(bv, tmp_path):
    return bv.BlobVault(str(tmp_path / "store"))


@pytest.fixture
def dag(bv, tmp_path):
    return bv.MemoryDAG(str(tmp_path / "store"))


def host_text(form):
    """The canonical text as the host's own json module writes it."""
    return json.dumps(form, sort_keys=True)


def host_id(form):
    return hashlib.sha256(host_text(form).encode("utf-8")).hexdigest()


def object_file(store, sha):
    return os.path.join(store.objects_path, sha[:2], sha[2:])


def stored_text(store, sha):
    with open(object_file(store, sha), "rb") as f:
        return zlib.decompress(f.read()).decode("utf-8")


def tree_snapshot(root):
    """Every path under root with its bytes (None for folders): what a refused call must not change."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.join(folder, d)] = None
        for f in files:
            p = os.path.join(folder, f)
            with open(p, "rb") as fh:
                out[p] = fh.read()
    return out


@pytest.fixture(scope="session")
def host():
    """Reference helpers built on the host's json, hashlib and zlib."""
    import types

    return types.SimpleNamespace(text=host_text, id=host_id, object_file=object_file,
                                 stored_text=stored_text, snapshot=tree_snapshot)
