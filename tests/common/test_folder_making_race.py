"""Making one folder (make_folder): a folder at the path, or one behind a link, is success, and
anything else there fails the call with EEXIST. While other processes make the folder and move it
away as fast as they can, a folder found at any of the call's checks is success (also one made
again between two of them) and nothing there is made anew: the call never answers EEXIST for a
folder that stands there. Each process runs under a time limit, every loop is bounded."""
import ast
import errno

import pytest

from parallel_writers import run_side_by_side

SECONDS = 8  # how long the maker calls; the old gap showed within about a second here
MOVERS = 3

# argv: parent folder, folder name, role, flags folder, seconds, processes in all. The maker names
# the folder through 200 "d/.." steps, so that each of its path look-ups lasts long enough for a
# mover to come between two of its checks; a mover works through a descriptor of the parent, so
# that its own steps are short: mkdir, rename to a name of its own, rmdir of that.
RACE = """
import os, sys, time
parent, name, role, flags, seconds, peers = sys.argv[1:7]
wait_for_peers(flags + "/ready", role, int(peers))
end = time.monotonic() + float(seconds)
if role == "make":
    from tollmark_mcp._testing import _commoncheck as native
    path = os.path.join(parent, *["d", ".."] * 200, name)
    calls, errors = 0, {}
    while time.monotonic() < end and sum(errors.values()) < 5:
        for _ in range(200):
            err = native.make_folder(path)
            if err:
                errors[err] = errors.get(err, 0) + 1
        calls += 200
    open(flags + "/done", "w").close()
    print(repr((calls, errors)))
else:
    top = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    moved = "moved-" + role
    moves = 0
    for n in range(100_000_000):
        if n % 256 == 0 and (os.path.exists(flags + "/done") or time.monotonic() > end + 5):
            break
        try:
            os.mkdir(name, dir_fd=top)
        except FileExistsError:
            pass
        try:
            os.rename(name, moved, src_dir_fd=top, dst_dir_fd=top)
        except FileNotFoundError:
            continue
        os.rmdir(moved, dir_fd=top)
        moves += 1
    print(repr((moves, {})))
"""


def test_a_folder_made_again_between_the_checks_is_success(tmp_path):
    parent, flags = tmp_path / "parent", tmp_path / "flags"
    (parent / "d").mkdir(parents=True)
    (flags / "ready").mkdir(parents=True)
    roles = ["make"] + [f"move{i}" for i in range(MOVERS)]
    argvs = [(parent, "agents", role, flags, SECONDS, len(roles)) for role in roles]
    answers = run_side_by_side(RACE, argvs, timeout=SECONDS + 60)
    (calls, errors), *moved = [ast.literal_eval(a) for a in answers]
    assert calls > 0 and all(moves > 0 for moves, _ in moved)
    assert {errno.errorcode[e]: n for e, n in errors.items()} == {}


# What stands at the path before the call, and what make_folder answers for it.
@pytest.mark.parametrize("before, answer", [
    ("nothing", 0),
    ("a folder", 0),
    ("a link to a folder", 0),
    ("a file", errno.EEXIST),
    ("a dangling link", errno.EEXIST),
    ("a link to itself", errno.EEXIST),
    ("no parent", errno.ENOENT),
])
def test_what_stands_there_decides_the_answer(native, tmp_path, before, answer):
    path = tmp_path / "p" / "f"
    if before != "no parent":
        path.parent.mkdir()
    if before == "a folder":
        path.mkdir()
    elif before == "a link to a folder":
        (tmp_path / "elsewhere").mkdir()
        path.symlink_to(tmp_path / "elsewhere")
    elif before == "a file":
        path.write_text("x")
    elif before == "a dangling link":
        path.symlink_to(tmp_path / "nowhere")
    elif before == "a link to itself":
        path.symlink_to(path)
    assert native.make_folder(str(path)) == answer
    assert path.is_dir() == (answer == 0)
    assert not (tmp_path / "nowhere").exists()
