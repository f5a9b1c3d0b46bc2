import pytest


class ScriptedStore:
    """An agent-memory store that records every call and answers from `answers` (by operation
    name; a callable is called with the arguments)."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, op):
        if op.startswith("__"):
            raise AttributeError(op)

        def call(*args, **kwargs):
            self.calls.append((op, args, kwargs))
            answer = self.answers.get(op)
            return answer(*args, **kwargs) if callable(answer) else answer

        return call


@pytest.fixture(scope="session")
def fm():
    from tollmark_mcp.cairn import foldermap

    return foldermap


@pytest.fixture(scope="session")
def scripted():
    return ScriptedStore


@pytest.fixture
def view_of(fm):
    """view_of(**answers): a folder view over a ScriptedStore with those answers."""

    def make(**answers):
        return fm.LocalFolderMap(ScriptedStore(**answers))

    return make
