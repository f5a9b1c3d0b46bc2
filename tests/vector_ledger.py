"""What a vector vault told its callers during a finalizer storm, and the check of the vault and its
files against it once the storm is over.

A storm run drives one operation of a vault while a finalizer may fire one action on the same vault
at some collection of that call. `Watched` keeps the vault with a ledger beside it: the vault made
in `make()` with the vectors it starts from, then each change an operation or an action was told
succeeded (vectors stored, vectors removed, the agent cleared, the map replaced). The ledger lives
beside the vault, so an action that replaces the vault's members or runs `__init__` again leaves it
alone.

`faults(watched, reopen)` then answers what is unsound:
- each agent's vector file (at the root the vault was made on, and at its root now when that moved)
  is one whole JSON map of lists of numbers, and nothing else was left in the agent's folder (a
  damaged copy kept aside, a temporary file);
- the vault's cached map for the agent (when it has one) and what it loads equal the file at its
  root, member order included; and so does what a new vault on that root (`reopen(root)`) loads;
- every vector acknowledged and not removed later is in the file with its values, and no vector
  whose removal was acknowledged (and that was not stored again) is back;
- each delete answered what it took out: True (or the count of the ids it was asked for, each
  once) when the ledger holds those ids at its place among the changes, False (or 0) when it holds
  none of them. A delete that fails answers False too, and leaves its ids in the file (the check
  above); the storms drive no failing delete, so there False with its ids held is a fault. Answers
  are checked while the vault's root is where it was made (a root moved meanwhile may hold none).
The action fired while a call of the operation was under way, so that call's change and the
action's may have taken effect in either order: the ledger holds when it holds for one of the two.

Entry ids an action changed only in the vault's cached map (never saved) are `loose`: a plain class
shows that change until its next save writes it (or not, when no save follows), so these ids are
left out of every comparison.
"""
import json
import math
import os
import pathlib

_ABSENT = "absent"


class Watched:
    def __init__(self, vault, base):
        self.vault = vault
        self.root = pathlib.Path(str(vault.root_path))
        self.base = {agent: dict(vectors) for agent, vectors in base.items()}
        self.events = []  # (by the operation?, agent, kind, payload)
        self.loose = {agent: set() for agent in base}

    def stored(self, agent, vectors, *, by_op):
        """`vectors` ({id: list}) were stored and the caller was told so."""
        # By key, not by item: 3.11's item iterator frees itself untracked (a crash) when its result
        # pair cannot be made, and this runs inside the operation, where allocations may fail.
        self.events.append((by_op, agent, "set", {k: list(vectors[k]) for k in vectors}))

    def removed(self, agent, ids, answer, *, by_op):
        """A delete of `ids` (the ids it was asked for) answered `answer` (a flag or a count)."""
        self.events.append((by_op, agent, "del", (list(ids), answer)))

    def cleared(self, agent, *, by_op):
        self.events.append((by_op, agent, "clear", None))

    def deleting(self, agent, ids, delete, *, by_op):
        """Runs delete(vault), a delete of `ids` of `agent` (every id it is asked for), and records
        its answer: the ids are removed when it answers true."""
        self.removed(agent, ids, delete(self.vault), by_op=by_op)

    def clearing(self, agent, *, by_op):
        """Clears the agent's vectors and records it."""
        self.vault.clear_vectors(agent)
        self.cleared(agent, by_op=by_op)

    def replaced(self, agent, vectors, *, by_op):
        """The agent's whole map was saved as `vectors`."""
        self.events.append((by_op, agent, "replace", {k: list(vectors[k]) for k in vectors}))  # by key: see stored


def _answer_fault(agent, state, ids, answer, loose):
    """What is wrong with a delete's answer given the state it met (None when nothing is)."""
    asked = list(dict.fromkeys(ids))
    if loose & set(asked):
        return None
    held = [k for k in asked if state.get(k, _ABSENT) is not _ABSENT]
    want = bool(held) if isinstance(answer, bool) else len(held)
    if answer == want:
        return None
    return f"agent {agent}: a delete of {asked} answered {answer!r} where {held} were there"


def _expected(watched, agent, events, check_answers=True):
    """The state the events leave for `agent`, and the faults of the delete answers met on the way."""
    state = dict(watched.base[agent])
    loose = watched.loose[agent]
    wrong = []
    for _, who, kind, payload in events:
        if who != agent:
            continue
        if kind in ("clear", "replace"):
            state = {k: _ABSENT for k in state}
        if kind in ("set", "replace"):
            state.update(payload)
        elif kind == "del":
            ids, answer = payload
            fault = _answer_fault(agent, state, ids, answer, loose) if check_answers else None
            if fault:
                wrong.append(fault)
            if answer:
                state.update({k: _ABSENT for k in ids})
    for k in loose:
        state.pop(k, None)
    return state, wrong


def _same(a, b):
    return len(a) == len(b) and all(x == y or (isinstance(x, float) and isinstance(y, float)
                                               and math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


def _ledger_faults(agent, state, files, current):
    found = []
    for key, want in state.items():
        if want is _ABSENT:
            if key in current:
                found.append(f"agent {agent}: vector {key!r} whose removal was acknowledged is back")
            continue
        held = [f[key] for f in files if key in f]
        if not held:
            found.append(f"agent {agent}: acknowledged vector {key!r} is missing")
        elif not any(_same(v, want) for v in held):
            found.append(f"agent {agent}: acknowledged vector {key!r} has other values")
    return found


def _as_lists(mapping):
    return [(k, list(v.tolist() if hasattr(v, "tolist") else v)) for k, v in mapping.items()]


def _without(items, loose):
    return [(k, v) for k, v in items if k not in loose]


def _read_file(folder, agent, found):
    """The map in <folder>/vectors.json ({} when there is none), adding faults for what is wrong."""
    path = folder / "vectors.json"
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        text = None
    if folder.is_dir():
        for name in sorted(os.listdir(folder)):
            if name != "vectors.json":
                what = "a damaged copy" if ".damaged-" in name else "a stray file"
                found.append(f"agent {agent}: {what} left beside its vector file")
    if text is None:
        return {}
    try:
        value = json.loads(text)
    except ValueError:
        found.append(f"agent {agent}: its vector file is not whole JSON")
        return {}
    if not isinstance(value, dict) or not all(
            isinstance(v, list) and all(isinstance(x, (int, float)) for x in v) for v in value.values()):
        found.append(f"agent {agent}: its vector file is not a map of vectors")
        return {}
    return value


def _orders(events):
    """The orders the changes may have taken effect in: as recorded, and with each action's change
    after the operation's change recorded next. An action fires while one call of the operation is
    under way, whose change is recorded when it returns, so it may have taken effect before."""
    later = list(events)
    i = 0
    while i < len(later):
        if not later[i][0]:
            j = next((k for k in range(i + 1, len(later)) if later[k][0]), None)
            if j is not None:
                later.insert(j, later.pop(i))
                i = j
        i += 1
    return [events, later]


def faults(watched, reopen):
    found = []
    vault = watched.vault
    now = pathlib.Path(str(vault.root_path))
    roots = [watched.root] + ([now] if now != watched.root else [])
    for agent in watched.base:
        loose = watched.loose[agent]
        files = [_read_file(root / "agents" / agent, agent, found) for root in roots]
        current = files[-1]
        in_files = [_without(list(f.items()), loose) for f in files]
        in_file = in_files[-1]
        # The cached map first: a load may read the file again and cache what it read. The table
        # is keyed by agent id alone, so after the root moved it may still show the map of the
        # folder that map was read from (a plain class shows it too): it must equal that file.
        table = vault._vector_cache
        if agent in table:
            if _without(_as_lists(table[agent]), loose) not in in_files:
                found.append(f"agent {agent}: the vault's cached map differs from its file")
        if _without(_as_lists(vault._load_vectors(agent)), loose) != in_file:
            found.append(f"agent {agent}: the vault loads other vectors than its file holds")
        for root, held in zip(roots, in_files):
            if _without(_as_lists(reopen(str(root))._load_vectors(agent)), loose) != held:
                found.append(f"agent {agent}: a vault reopened on its root loads other vectors than the file holds")
        orders = []
        for events in _orders(watched.events):
            state, wrong = _expected(watched, agent, events, check_answers=now == watched.root)
            orders.append(wrong + _ledger_faults(agent, state, files, current))
        if all(orders):
            found.extend(orders[0])
    return found
