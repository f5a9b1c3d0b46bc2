"""Random sequences of changes by two vaults on one root, agent ids that share a folder, files
removed or rewritten behind the vaults' backs, and failed writes: the file and every answer always
match a plain model of what the file should hold."""
import json
import os

from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule, run_state_machine_as_test

AGENTS = st.sampled_from(["a.b", "a_b"])  # one folder
KEYS = st.sampled_from(["k1", "k2", "k3", "k4"])
VECTORS = st.lists(st.floats(width=32, allow_nan=False), max_size=3)


class TwoVaults(RuleBasedStateMachine):
    @initialize()
    def start(self):
        import tempfile

        from tollmark_mcp.cairn_coding import ctxvault

        self.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(self.tmp.name, "root")
        self.vaults = [ctxvault.CtxVault(root_path=root, embedding_client=object()) for _ in range(2)]
        self.path = os.path.join(root, "agents", "a_b", "vectors.json")
        self.model = None  # what the file holds; None: no file

    def teardown(self):
        self.tmp.cleanup()

    def current(self):
        return dict(self.model or {})

    @rule(v=st.integers(0, 1), agent=AGENTS, key=KEYS, vector=VECTORS)
    def add(self, v, agent, key, vector):
        self.vaults[v].add_vector_raw(agent, key, vector)
        self.model = self.current()
        self.model[key] = vector

    @rule(v=st.integers(0, 1), agent=AGENTS, keys=st.lists(KEYS, max_size=3))
    def delete(self, v, agent, keys):
        model = self.current()
        expected = len({k for k in keys if k in model})
        assert self.vaults[v].delete_vectors(agent, keys) == expected
        if expected:
            for k in keys:
                model.pop(k, None)
            self.model = model

    @rule(v=st.integers(0, 1), agent=AGENTS, key=KEYS, vector=VECTORS)
    def add_on_a_full_disk(self, v, agent, key, vector):
        with self.disk_full(0):
            self.vaults[v].add_vector_raw(agent, key, vector)

    @rule(v=st.integers(0, 1), agent=AGENTS)
    def clear(self, v, agent):
        self.vaults[v].clear_vectors(agent)
        self.model = None

    @rule(key=KEYS, vector=VECTORS)
    def rewrite_behind_their_backs(self, key, vector):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w") as f:  # in place, maybe within one clock tick of the last write
            f.write(json.dumps({key: vector}))
        self.model = {key: vector}

    @invariant()
    def file_and_answers_match(self):
        if not hasattr(self, "model"):
            return
        if self.model is None:
            assert not os.path.exists(self.path)
        else:
            with open(self.path) as f:
                assert f.read() == json.dumps(self.model)
        for vault in self.vaults:
            for agent in ("a.b", "a_b"):
                assert vault._load_vectors(agent) == (self.model or {})


def test_two_vaults_agree_with_the_file(disk_full):
    TwoVaults.disk_full = staticmethod(disk_full)
    run_state_machine_as_test(TwoVaults, settings=settings(max_examples=60, stateful_step_count=25, deadline=None))
