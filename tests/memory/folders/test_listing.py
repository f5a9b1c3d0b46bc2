"""Folder listing: categories, sub-folders, item nodes from the store, the agents folder."""
import pytest

ROOT = ["context", "documents", "checkpoints", "logs", "agents"]
SUBFOLDERS = {
    "context": ["episodic", "semantic", "procedural", "working"],
    "documents": ["knowledge", "references"],
    "checkpoints": ["snapshots", "sessions"],
    "logs": ["activity", "errors"],
}
STORE_OPS = {"context": ("list_memories", 100), "documents": ("list_documents", 100),
             "checkpoints": ("list_checkpoints", 50), "logs": ("list_logs", 100)}


def names(nodes):
    return [n["name"] for n in nodes]


@pytest.mark.parametrize("path", ["", "/", "///"])
def test_root_lists_the_five_categories_without_a_store_call(view_of, path):
    view = view_of()
    nodes = view.list_dir("a", path)
    assert names(nodes) == ROOT and [n["path"] for n in nodes] == ROOT
    assert all(n["type"] == "directory" and n["size"] == 0 and n["content_type"] == "file" and n["id"] is None
               for n in nodes)
    assert view.store.calls == []


@pytest.mark.parametrize("category", list(SUBFOLDERS))
@pytest.mark.parametrize("spelling", [str, str.upper, lambda c: "/" + c.title() + "/"])
def test_a_category_lists_its_sub_folders_in_any_case(view_of, category, spelling):
    view = view_of()
    nodes = view.list_dir("a", spelling(category))
    assert names(nodes) == SUBFOLDERS[category]
    assert [n["path"] for n in nodes] == [f"{category}/{s}" for s in SUBFOLDERS[category]]
    assert view.store.calls == []


@pytest.mark.parametrize("category", list(SUBFOLDERS))
def test_a_sub_folder_asks_the_store_once_with_its_limit(view_of, category):
    op, limit = STORE_OPS[category]
    view = view_of(**{op: []})
    assert view.list_dir("agent-1", f"{category.upper()}/Mixed Case/ignored/too") == []
    assert view.store.calls == [(op, ("agent-1", "Mixed Case"), {"limit": limit})]


def test_an_empty_sub_folder_reaches_the_store_and_shows_in_node_paths(view_of):
    view = view_of(list_memories=[{"id": "abcdefghij", "created_at": "2024-05-01T10:20:30", "content": "x"}])
    [node] = view.list_dir("a", "context//episodic")
    assert view.store.calls[0][1] == ("a", "")
    assert node["path"] == "context//2024-05-01T10-20-30_abcdefgh.json"


@pytest.mark.parametrize("path", [" context", "nothing", "nothing/else", "cont ext/episodic"])
def test_unknown_categories_list_nothing(view_of, path):
    view = view_of()
    assert view.list_dir("a", path) == []
    assert view.store.calls == []


def test_agents_folder_lists_every_agent_the_store_knows(view_of):
    view = view_of(list_agents=iter(["b", "a.x"]))
    nodes = view.list_dir("whoever", "agents")
    assert view.store.calls == [("list_agents", (), {})]
    assert [(n["name"], n["path"], n["type"]) for n in nodes] == [
        ("b", "agents/b", "directory"), ("a.x", "agents/a.x", "directory")]


@pytest.mark.parametrize("path", ["agents/nobody", "agents/nobody/context", "AGENTS/nobody/x/y"])
def test_an_agent_folder_holds_context_and_stats_without_asking_the_store(view_of, path):
    view = view_of()
    ctx, stats = view.list_dir("a", path)
    assert (ctx["name"], ctx["path"], ctx["type"]) == ("context", "agents/nobody/context", "directory")
    assert (stats["name"], stats["path"], stats["type"], stats["content_type"], stats["size"], stats["id"]) == (
        "stats", "agents/nobody/stats.json", "file", "json", 0, None)
    assert view.store.calls == []


@pytest.mark.parametrize("agents", [None, 5, ["a", 3]])
def test_an_unusable_agent_list_fails_the_listing(view_of, agents):
    with pytest.raises(TypeError):
        view_of(list_agents=agents).list_dir("a", "agents")


def test_store_errors_pass_through(view_of):
    def boom(*a, **k):
        raise OSError("disk gone")

    with pytest.raises(OSError, match="disk gone"):
        view_of(list_logs=boom).list_dir("a", "logs/errors")


@pytest.mark.parametrize("path, param", [("context/episodic", "memories"), ("documents/knowledge", "documents"),
                                         ("checkpoints/snapshots", "checkpoints"), ("logs/activity", "logs")])
@pytest.mark.parametrize("answer", [(), None, {}])
def test_an_item_listing_that_is_not_a_list_is_a_type_error(view_of, path, param, answer):
    op = STORE_OPS[path.split("/")[0]][0]
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        view_of(**{op: answer}).list_dir("a", path)


# ---- converters -------------------------------------------------------------------------------

def reference_names(entry):
    """The node name parts as the host's expressions give them."""
    ts = str(entry.get("created_at", ""))[:19].replace(":", "-") or "unknown"
    eid = str(entry.get("id", "unknown"))
    return ts, eid, eid[:8]


MEMORIES = [
    {"id": "a1b2c3d4e5", "created_at": "2024-05-01T10:20:30.123456", "content": "héllo wörld"},
    {"id": "x", "content": "", "lossless_restatement": "restated"},             # no created_at: unknown, now
    {"id": 12345678901, "created_at": None, "content": None},                    # "None" ts, id text form
    {"created_at": "2024", "content": {"k": "v's", "n": [1, 2.5, None, True]}},  # no id: unknown
    {"id": "e", "created_at": "", "content": 0, "lossless_restatement": ["a"]},
    {"id": "f"},
]


def test_memory_nodes_follow_the_host_text_forms(fm, view_of):
    view = view_of(list_memories=MEMORIES)
    nodes = view.list_dir("a", "context/episodic")
    assert len(nodes) == len(MEMORIES)
    for entry, node in zip(MEMORIES, nodes):
        ts, eid, id8 = reference_names(entry)
        body = entry.get("content") or entry.get("lossless_restatement", "")
        assert node["name"] == f"{ts}_{id8}.json"
        assert node["path"] == f"context/episodic/{ts}_{id8}.json"
        assert (node["type"], node["size"], node["content_type"], node["id"]) == ("file", len(str(body)), "json", eid)
        created = entry.get("created_at")
        if created:
            assert node["last_modified"] == created
        else:
            assert node["last_modified"][:4].isdigit()
    assert [n["name"] for n in nodes[:4]] == [
        "2024-05-01T10-20-30_a1b2c3d4.json", "unknown_x.json", "None_12345678.json", "2024_unknown.json"]


def test_checkpoint_and_log_nodes(view_of):
    entries = [{"id": "c1c2c3c4c5", "created_at": "2024-05-01T10:20:30", "metadata": {"a": "é"}, "details": [1]},
               {"id": "z"}]
    cps = view_of(list_checkpoints=entries).list_dir("a", "checkpoints/sessions")
    logs = view_of(list_logs=entries).list_dir("a", "logs/errors")
    assert [(n["name"], n["size"], n["content_type"]) for n in cps] == [
        ("Checkpoint_2024-05-01T10-20-30_c1c2c3c4.json", len(str({"a": "é"})), "json"),
        ("Checkpoint_unknown_z.json", 2, "json")]
    assert [(n["name"], n["path"], n["size"], n["content_type"]) for n in logs] == [
        ("Log_2024-05-01T10-20-30_c1c2c3c4.txt", "logs/errors/Log_2024-05-01T10-20-30_c1c2c3c4.txt", 3, "text"),
        ("Log_unknown_z.txt", "logs/errors/Log_unknown_z.txt", 2, "text")]


def test_document_nodes_and_the_records_left_out(view_of):
    docs = [
        {"id": "d1d2d3d4d5", "filename": "notes.md", "size_bytes": 10.7, "content_type": "text",
         "created_at": "2024-05-01T10:20:30"},
        {"id": "d9"},                                       # Doc_ name, size 0, markdown
        {"id": "bad1", "size_bytes": None},                 # left out
        {"id": "bad2", "content_type": None},               # left out
        {"id": "bad3", "filename": 5},                      # left out
        {"id": "bad4", "size_bytes": "10"},                 # left out
        "not a record",                                     # left out
        {"id": "bad5", "created_at": 20240501},             # left out
        {"id": "ok", "size_bytes": True},
    ]
    nodes = view_of(list_documents=docs).list_dir("a", "documents/knowledge")
    assert [(n["name"], n["size"], n["content_type"], n["id"]) for n in nodes] == [
        ("notes.md", 10, "text", "d1d2d3d4d5"), ("Doc_d9.md", 0, "markdown", "d9"), ("Doc_ok.md", 1, "markdown", "ok")]
    assert nodes[0]["last_modified"] == "2024-05-01T10:20:30"


def test_every_record_the_store_answers_is_listed(view_of):
    many = [{"id": f"id{i:06d}", "created_at": "2024-05-01T10:20:30"} for i in range(150)]
    assert len(view_of(list_memories=many).list_dir("a", "context/working")) == 150


def test_converters_called_directly(fm):
    view = fm.LocalFolderMap(None)
    nodes = view._logs_to_nodes(logs=[{"id": "q", "created_at": "t"}], base_path="base/x")
    assert nodes[0]["path"] == "base/x/Log_t_q.txt"
    with pytest.raises(TypeError, match="Argument 'base_path' has incorrect type"):
        view._memories_to_nodes([], None)


@pytest.mark.parametrize("args, name", [((None, ""), "agent_id"), (("a", None), "path")])
def test_list_dir_refuses_non_text(view_of, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        view_of().list_dir(*args)


# ---- the host's text forms, for any record -----------------------------------------------------

from hypothesis import given, settings, strategies as st  # noqa: E402

_scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(max_size=30))
_values = st.recursive(_scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                         st.dictionaries(st.text(max_size=5), inner, max_size=4)),
                       max_leaves=12)
_records = st.dictionaries(st.sampled_from(["id", "created_at", "content", "lossless_restatement", "metadata",
                                            "details"]), _values, max_size=6)


@settings(max_examples=300, deadline=None)
@given(st.lists(_records, max_size=4))
def test_item_nodes_match_the_host_expressions(fm, records):
    view = fm.LocalFolderMap(None)
    expected = {"memories": [], "checkpoints": [], "logs": []}
    for r in records:
        if r.get("created_at") is not None and not isinstance(r.get("created_at"), str):
            continue  # refused by the node factory: the record is left out
        ts, eid, id8 = reference_names(r)
        body = r.get("content") or r.get("lossless_restatement", "")
        expected["memories"].append((f"{ts}_{id8}.json", len(str(body)), eid))
        expected["checkpoints"].append((f"Checkpoint_{ts}_{id8}.json", len(str(r.get("metadata", {}))), eid))
        expected["logs"].append((f"Log_{ts}_{id8}.txt", len(str(r.get("details", {}))), eid))
    for kind, convert in (("memories", view._memories_to_nodes), ("checkpoints", view._checkpoints_to_nodes),
                          ("logs", view._logs_to_nodes)):
        nodes = convert(records, "b/s")
        assert [(n["name"], n["size"], n["id"]) for n in nodes] == expected[kind]
