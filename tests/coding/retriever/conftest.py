import pytest

from tollmark_mcp.cairn_coding import ctxcache, ctxseeker

from seeker_doubles import StubClient, StubVault


@pytest.fixture
def store(tmp_path):
    return ctxcache.CodingContextStore(root_path=str(tmp_path / "root"))


@pytest.fixture
def make_seeker(store):
    """make_seeker(contexts, vectors=None, vector=None, agent="a") -> seeker over a real store
    holding `contexts` for the agent and a stub vault and client."""

    def make(contexts=(), vectors=None, vector=None, agent="a", error=None):
        store._save_agent_data(agent, "file_contexts", list(contexts))
        vault = StubVault(vectors, StubClient(vector, error))
        return ctxseeker.CtxSeeker(store, vault)

    return make
