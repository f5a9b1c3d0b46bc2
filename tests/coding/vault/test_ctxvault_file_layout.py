"""The bytes of vectors.json: exactly what the host's json.dumps writes for the agent's map."""
import json
import math

import pytest
from hypothesis import given, settings, strategies as st

components = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(width=32),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.booleans(),
    st.none(),
)
maps = st.dictionaries(st.text(max_size=8), st.lists(components, max_size=6), max_size=6)


def test_documented_form(vault, vectors_file):
    vault.add_vector_raw("agent", "abc", [0.5, -0.25])
    assert vectors_file().read_bytes() == b'{"abc": [0.5, -0.25]}'


def test_float32_components_written_with_the_digits_of_the_double(vault, client, vectors_file):
    client.create_vector = lambda data: __import__("numpy").array(data, dtype="float32")
    client.embed = lambda text: client.create_vector([0.1, 1.0, 0.0])
    stored = vault.add_vector("agent", "k", "text")
    assert stored == [0.10000000149011612, 1.0, 0.0]
    assert vectors_file().read_text() == '{"k": [0.10000000149011612, 1.0, 0.0]}'


def test_non_ascii_keys_are_escaped_and_read_back(ctxvault, vault, root, vectors_file, client):
    key = "caf\u00e9-\U0001f600"
    vault.add_vector_raw("agent", key, [1.0])
    assert vectors_file().read_bytes() == b'{"caf\\u00e9-\\ud83d\\ude00": [1.0]}'
    fresh = ctxvault.CtxVault(root_path=str(root), embedding_client=client)
    assert fresh.get_vector("agent", key) == [1.0]


@settings(max_examples=150, deadline=None)
@given(first=maps, second=maps)
def test_rewrites_match_the_host_encoder(ctxvault, tmp_path_factory, first, second):
    # Two saves in a row: the second reuses the texts of lists that did not change.
    root = tmp_path_factory.mktemp("diff")
    vault = ctxvault.CtxVault(root_path=str(root), embedding_client=object())
    path = root / "agents" / "a" / "vectors.json"
    merged = dict(first)
    vault._save_vectors("a", merged)
    assert path.read_text() == json.dumps(merged)
    merged.update(second)
    vault._save_vectors("a", merged)
    assert path.read_text() == json.dumps(merged)


def test_a_list_changed_in_place_is_written_anew(vault, vectors_file):
    # Callers must not change handed-out lists; if one does, the file still tells the truth.
    vault.add_vector_raw("agent", "a", [1.0, 2.0])
    stored = vault.get_vector("agent", "a")
    stored[0] = 7.5
    stored.append(3)
    vault.add_vector_raw("agent", "b", [0.0])
    assert vectors_file().read_text() == '{"a": [7.5, 2.0, 3], "b": [0.0]}'


def test_members_keep_their_place_and_the_last_delete_writes_empty(vault, vectors_file):
    for key in ("a", "b", "c"):
        vault.add_vector_raw("agent", key, [1.0])
    vault.add_vector_raw("agent", "a", [2.0])
    assert vectors_file().read_text() == '{"a": [2.0], "b": [1.0], "c": [1.0]}'
    assert vault.delete_vectors("agent", ["a", "b", "c"]) == 3
    assert vectors_file().read_text() == "{}"


def test_non_text_keys_and_odd_values_follow_the_encoder(vault, vectors_file):
    odd = {1: [1], "n": None, 2.5: (1.0, math.inf), "nested": [[1.5], {"x": 2}]}
    vault._save_vectors("agent", odd)
    assert vectors_file().read_text() == json.dumps(odd)
