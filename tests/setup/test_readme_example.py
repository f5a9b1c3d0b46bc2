"""The README's example of real embeddings from Python, run as written: its shell command starts
the loopback service, the line the service prints points the client at it, and its Python block
indexes, searches and summarises."""
import json
import os
import pathlib
import queue
import re
import shlex
import subprocess
import sys
import threading

REPO = pathlib.Path(__file__).resolve().parents[2]
SECTION = "### Real embeddings from Python"
CLIENT_VARIABLES = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "TOLLMARK_API_URL", "EMBEDDING_API_KEY",
                    "TOLLMARK_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION", "SSL_CERT_FILE")


def readme_section():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    assert SECTION in text
    return re.split(r"\n#+ ", text.split(SECTION, 1)[1], maxsplit=1)[0]


def assignments(words):
    """NAME=value words as a dict, the way the shell reads them before a command or after export."""
    found = {}
    for word in words:
        name, sep, value = word.partition("=")
        assert sep and re.fullmatch(r"[A-Z_]+", name), word
        found[name] = value
    return found


def start_service(command, env):
    """The README's command as the shell would run it from the repository (the virtual
    environment's interpreter being this one); answers the process and its first two lines."""
    words = shlex.split(command)
    at = next(i for i, word in enumerate(words) if "=" not in word)
    env = dict(env, **assignments(words[:at]), PYTHONDONTWRITEBYTECODE="1")
    argv = [sys.executable if words[at] == ".venv/bin/python" else words[at]] + words[at + 1:]
    process = subprocess.Popen(argv, cwd=REPO, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(process.stdout.readline()) for _ in range(2)], daemon=True).start()
    try:
        return process, [lines.get(timeout=60) for _ in range(2)]
    except queue.Empty:
        stop(process)
        raise AssertionError("the embedding service did not start")


def stop(process):
    process.stdin.close()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def test_the_readme_example_indexes_and_searches_with_real_embeddings(tmp_path):
    section = readme_section()
    blocks = dict(re.findall(r"```(\w+)\n(.*?)```", section, re.S))
    shown_export = re.search(r"`(export [^`]*)`", section).group(1).split()
    env = {k: v for k, v in os.environ.items() if k not in CLIENT_VARIABLES}

    service, (ready, export) = start_service(blocks["sh"].strip(), env)
    try:
        assert ready.startswith("READY https://127.0.0.1:")
        words = shlex.split(export)
        assert words[0] == "export"
        client = assignments(words[1:])
        assert client.keys() == assignments(shown_export[1:]).keys()
        assert pathlib.Path(client["SSL_CERT_FILE"]).is_file()

        run = subprocess.run([sys.executable, "-c", blocks["python"]], cwd=tmp_path, env=dict(env, **client),
                             capture_output=True, text=True, timeout=120)
    finally:
        stop(service)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:2] == ["indexed tollmark-example/src/shapes.py: 1 chunks, 1 vectors",
                         "indexed tollmark-example/src/greeting.py: 1 chunks, 1 vectors"]
    assert lines[2].endswith("  tollmark-example/src/shapes.py  rectangle_area")
    assert lines[3].endswith("  tollmark-example/src/greeting.py  greet")
    assert float(lines[2].split()[0]) > float(lines[3].split()[0])
    assert lines[4].startswith("shapes.py (python): 1 chunks")
    assert "error" not in run.stderr.lower()

    # Real vectors, not the zero vectors of a failed request.
    (vectors,) = tmp_path.glob("tollmark-example/.cairn_coding/agents/me/vectors.json")
    stored = json.loads(vectors.read_text())
    assert len(stored) == 2
    assert all(len(v) == int(client["REMOTE_EMBEDDING_DIMENSION"]) and any(v) for v in stored.values())
