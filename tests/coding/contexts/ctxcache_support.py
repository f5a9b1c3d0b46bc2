"""Record builders and the expected file texts of the coding context store's tests."""
import json


def chunk(name="f", start=1, end=2, content="def f():\n    pass", keywords=("f",), tokens=5, **extra):
    record = {"name": name, "type": "function", "start_line": start, "end_line": end,
              "content": content, "keywords": list(keywords), "token_count": tokens}
    record.update(extra)
    return record


def agent_json(value):
    """What the store writes to an agent file for `value`."""
    return json.dumps(value, indent=2, default=str)


def root_json(value):
    """What the store writes to the registry, the symbol index and the configuration."""
    return json.dumps(value, indent=2)
