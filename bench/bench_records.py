"""Records: a field read and a constructor call, against a plain dataclass of the same fields.

For each record class (the DAG's blobs, entries, trees and commits, the outline's nodes and the
folder view's nodes), the cost of one read of a field of an instance and of one constructor call,
side by side with a dataclass of the same fields and defaults (a new list or dict, or the time of
the call, for a factory default; a fresh id for a FlowNode). Times in ns per operation, best of
BENCH_REPEAT (default 7) repeats of 200,000 operations, the loop included on both sides.
"""
import dataclasses
import datetime
import os
import timeit
import uuid
from typing import Optional

from tollmark_mcp.cairn.blobvault import CognitiveTree, MemoryBlob, MemoryCommit, TreeEntry
from tollmark_mcp.cairn.foldermap import FileNode
from tollmark_mcp.cairn_coding.codeoutline import FlowNode

NUMBER = 200_000


def _now():
    return datetime.datetime.now().isoformat()


@dataclasses.dataclass
class PlainBlob:
    content: str
    memory_type: str = "episodic"
    importance: float = 0.5
    tags: list = dataclasses.field(default_factory=list)
    keywords: list = dataclasses.field(default_factory=list)
    persons: list = dataclasses.field(default_factory=list)
    metadata: dict = dataclasses.field(default_factory=dict)
    created_at: str = dataclasses.field(default_factory=_now)


@dataclasses.dataclass
class PlainEntry:
    mode: str
    sha: str
    path: str
    name: str


@dataclasses.dataclass
class PlainTree:
    entries: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class PlainCommit:
    tree_sha: str
    message: str
    author: str
    agent_id: str
    parents: list = dataclasses.field(default_factory=list)
    timestamp: str = dataclasses.field(default_factory=_now)
    stats: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class PlainFlowNode:
    type: str
    content: str
    line_number: int
    scope_variables: list = dataclasses.field(default_factory=list)
    id: str = dataclasses.field(default_factory=lambda: uuid.uuid4().hex[:8])
    children: list = dataclasses.field(default_factory=list)
    parent_id: Optional[str] = None


@dataclasses.dataclass
class PlainFileNode:
    name: str
    path: str
    type: str
    size: int = 0
    last_modified: str = dataclasses.field(default_factory=_now)
    content_type: str = "file"
    id: Optional[str] = None


SHA = "ab" * 32
# (label, record class, plain class, field read, constructor call): the call is the text of a call
# of `cls`, the same for both.
CASES = [
    ("TreeEntry", TreeEntry, PlainEntry, "mode", "cls(mode='100644', sha=SHA, path='notes/a', name='a')"),
    ("MemoryBlob", MemoryBlob, PlainBlob, "content", "cls('a memory', 'semantic', 0.7)"),
    ("CognitiveTree", CognitiveTree, PlainTree, "entries", "cls()"),
    ("MemoryCommit", MemoryCommit, PlainCommit, "tree_sha", "cls(SHA, 'message', 'author', 'agent')"),
    ("FlowNode", FlowNode, PlainFlowNode, "content", "cls('processing', 'x = 1', 3)"),
    ("FileNode (folder view)", FileNode, PlainFileNode, "name", "cls('a.txt', 'docs/a.txt', 'file')"),
]


def per_op_ns(stmt, repeat, **names):
    """Nanoseconds of one `stmt`, the names bound as locals of the timing loop."""
    setup = "; ".join(f"{name} = _names[{name!r}]" for name in names) or "pass"
    timer = timeit.Timer(stmt, setup=setup, globals={"_names": names})
    return min(timer.repeat(repeat=repeat, number=NUMBER)) / NUMBER * 1e9


def main():
    repeat = int(os.environ.get("BENCH_REPEAT", "7"))
    print(f"records: a field read and a constructor call against a plain dataclass of the same fields, "
          f"best of {repeat} x {NUMBER:,}; ns per operation")
    print(f"{'class':<24}{'field':<10}{'read':>8}{'plain':>8}{'ratio':>8}"
          f"{'construct':>12}{'plain':>8}{'ratio':>8}")
    for label, cls, plain, field, call in CASES:
        reads, makes = [], []
        for kind in (cls, plain):
            obj = eval(call, {"cls": kind, "SHA": SHA})
            reads.append(per_op_ns(f"o.{field}", repeat, o=obj))
            makes.append(per_op_ns(call, repeat, cls=kind, SHA=SHA))
        print(f"{label:<24}{field:<10}{reads[0]:>8.1f}{reads[1]:>8.1f}{reads[0] / reads[1]:>7.2f}x"
              f"{makes[0]:>12.1f}{makes[1]:>8.1f}{makes[0] / makes[1]:>7.2f}x")


if __name__ == "__main__":
    main()
