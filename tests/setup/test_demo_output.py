"""What the demo prints of a snapshot comparison: the changed items counted, the summary's figures."""
import importlib.util
import pathlib

REPO = pathlib.Path(__file__).resolve().parents[2]


def load_demo():
    found = importlib.util.spec_from_file_location("run_demo", REPO / "demo" / "run_demo.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class SnapshotFacade:
    """The three facade calls the snapshot step makes, answering fixed records."""

    def __init__(self):
        self.shas = iter(["a" * 40, "b" * 40])

    def create_snapshot(self, agent_id, message):
        return {"status": "ok", "sha": next(self.shas)}

    def delta_update(self, agent_id, path):
        return {"status": "ok", "chunks_added": 1, "chunks_removed": 0, "chunks_unchanged": 3, "total_chunks": 4}

    def compare_snapshots(self, agent_id, sha_a, sha_b):
        return {"status": "ok", "diff": {"added": ["x", "y"], "removed": [],
                                         "summary": {"added": 2, "removed": 0, "total_a": 5, "total_b": 7}}}


def test_the_snapshot_comparison_shows_the_summary_figures(tmp_path, capsys):
    (tmp_path / "edited.py").write_text("x = 1\n")
    load_demo().show_snapshot_and_delta(SnapshotFacade(), tmp_path, "edited.py")
    shown = capsys.readouterr().out.split("== snapshot comparison")[1].splitlines()[1:]
    assert shown == ["  added: 2", "  removed: 0", "  summary: added 2, removed 0, total_a 5, total_b 7"]
