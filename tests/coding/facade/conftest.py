"""Shared fixtures of the facade's tests.

- `ctxfacade`: the module.
- `doubles`: the five collaborator classes replaced by recording doubles (module globals), one
  call log for all of them; `doubles.facade()` builds a facade on them.
- `chunker`: a recording stand-in for the chunking module of the package, with chunks and failures
  chosen by the test.
- `facade`: a real facade on a fresh coding root under tmp_path, with the loopback embedding
  service in deterministic mode (384 dimensions) behind the process-wide embedding client.
- `source`: writes a source file under tmp_path (the working folder) and answers its path.
"""
import pathlib
import sys
import types

import pytest

HOST = pathlib.Path(__file__).resolve().parents[3] / "host"
if str(HOST) not in sys.path:
    sys.path.append(str(HOST))  # after the package under test, which host/ also holds

from embedding_service import EmbeddingService  # noqa: E402

PACKAGE = "tollmark_mcp.cairn_coding"
COLLABORATORS = {
    "CodingContextStore": "store",
    "CtxVault": "embedvault",
    "CodingMemoryBuilder": "builder",
    "CtxSeeker": "retriever",
    "CodingFolderMap": "foldermap",
}
EMBEDDING_ENV = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY",
                 "TOLLMARK_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION")


@pytest.fixture(scope="session")
def ctxfacade():
    from tollmark_mcp.cairn_coding import ctxfacade

    return ctxfacade


class Call:
    """One recorded call: who (the attribute name of the collaborator), what, and with what."""

    def __init__(self, owner, method, args, kwargs):
        self.owner, self.method, self.args, self.kwargs = owner, method, args, kwargs

    def key(self):
        return (self.owner, self.method)

    def __repr__(self):
        return f"Call({self.owner}.{self.method}, {self.args!r}, {self.kwargs!r})"


class Double:
    """A collaborator whose every method call is logged; answers come from `answers[method]`
    (a callable is called with the arguments; an exception instance is raised)."""

    def __init__(self, owner, log, answers):
        self._owner, self._log, self._answers = owner, log, answers

    def __getattr__(self, method):
        if method.startswith("__"):
            raise AttributeError(method)

        def call(*args, **kwargs):
            self._log.append(Call(self._owner, method, args, kwargs))
            answer = self._answers.get(method)
            if isinstance(answer, BaseException):
                raise answer
            return answer(*args, **kwargs) if callable(answer) else answer

        return call


class Doubles:
    def __init__(self, module, monkeypatch):
        self.module = module
        self.log = []
        self.answers = {owner: {} for owner in COLLABORATORS.values()}
        self.built = {}
        for global_name, owner in COLLABORATORS.items():
            monkeypatch.setattr(module, global_name, self._class_for(global_name, owner))

    def _class_for(self, global_name, owner):
        doubles = self

        def build(*args, **kwargs):
            doubles.log.append(Call(global_name, "__init__", args, kwargs))
            obj = Double(owner, doubles.log, doubles.answers[owner])
            doubles.built[owner] = obj
            return obj

        return build

    def answer(self, owner, method, value):
        self.answers[owner][method] = value

    def facade(self, *args, **kwargs):
        f = self.module.CtxFacade(*args, **kwargs)
        self.log.clear()
        return f

    def calls(self, owner=None):
        return [c for c in self.log if owner is None or c.owner == owner]


@pytest.fixture
def doubles(ctxfacade, monkeypatch):
    return Doubles(ctxfacade, monkeypatch)


class Chunker:
    """Stand-in chunking module: `records` are what chunk_file yields (as chunk objects);
    `fail[step]` raises at that step ("detect_language", "get_chunker", "chunk_file",
    "to_dict"); `log` holds (step, args)."""

    def __init__(self):
        self.records = []
        self.fail = {}
        self.language = "python"
        self.log = []
        self.module = types.ModuleType(PACKAGE + ".chunking_engine")
        chunker = self

        def detect_language(file_path):
            chunker._step("detect_language", file_path)
            return chunker.language

        class ChunkingEngine:
            @staticmethod
            def get_chunker(language):
                chunker._step("get_chunker", language)
                return chunker

        self.module.detect_language = detect_language
        self.module.ChunkingEngine = ChunkingEngine

    def _step(self, step, *args):
        self.log.append((step, args))
        if step in self.fail:
            raise self.fail[step]

    def chunk_file(self, content, file_path):
        self._step("chunk_file", content, file_path)
        for record in self.records:
            yield self._to_dict_source(record)

    def _to_dict_source(self, record):
        chunker = self

        class _Chunk:
            def to_dict(self):
                chunker._step("to_dict")
                return record

        return _Chunk()

    def steps(self):
        return [step for step, _ in self.log]


@pytest.fixture
def chunker(monkeypatch):
    c = Chunker()
    monkeypatch.setitem(sys.modules, PACKAGE + ".chunking_engine", c.module)
    return c


@pytest.fixture(scope="session")
def embedding_service(tmp_path_factory):
    with EmbeddingService(dimension=384) as svc:
        svc.ca_file = svc.ca_pem(tmp_path_factory.mktemp("ca") / "ca.pem")
        yield svc


@pytest.fixture
def embedding(embedding_service, monkeypatch):
    """The process-wide embedding client points at the loopback service (deterministic vectors)
    and is made afresh for the test."""
    from tollmark_mcp.cairn import embedding as module

    for name in EMBEDDING_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embedding_service.rest_url)
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", "384")
    monkeypatch.setenv("SSL_CERT_FILE", embedding_service.ca_file)
    embedding_service.reset()
    module.reset_embedding_client()
    yield embedding_service
    module.reset_embedding_client()
    embedding_service.reset()


@pytest.fixture
def root(tmp_path):
    return tmp_path / ".cairn_coding"


@pytest.fixture
def facade(ctxfacade, embedding, root, tmp_path, monkeypatch):
    """A real facade on a fresh root; the working folder is tmp_path."""
    monkeypatch.chdir(tmp_path)
    return ctxfacade.CtxFacade(root_path=str(root))
