"""Stand-in for the host's chunking module.

The host cuts source files into semantic chunks with its own chunking module. This small module
stands in for it on machines where the host's module is not present, with the same interface:
``detect_language(file_path)``, ``ChunkingEngine.get_chunker(language)`` and a chunker whose
``chunk_file(content, file_path)`` returns chunk objects with ``to_dict()``.

The split is deterministic: Python sources are cut into their top-level definitions (decorators
included) with the module-level code between them as "module" chunks; any other text (and Python
that does not parse) is cut into blocks separated by blank lines.
"""

import ast
import hashlib
import keyword
import operator
import posixpath
import re

_LANGUAGES = {
    ".py": "python", ".pyi": "python", ".js": "javascript", ".jsx": "javascript",
    ".mjs": "javascript", ".cjs": "javascript", ".ts": "typescript", ".tsx": "typescript",
    ".html": "html", ".htm": "html", ".css": "css", ".java": "java", ".go": "go", ".rs": "rust",
    ".c": "c", ".h": "c", ".cc": "cpp", ".cpp": "cpp", ".hpp": "cpp", ".rb": "ruby",
    ".php": "php", ".sh": "shell", ".md": "markdown", ".json": "json", ".yaml": "yaml",
    ".yml": "yaml", ".toml": "toml", ".sql": "sql",
}

_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_TOKEN = re.compile(r"\w+|[^\w\s]")


def detect_language(file_path):
    """Language name told by the file's extension; "text" when the extension is unknown."""
    return _LANGUAGES.get(posixpath.splitext(file_path)[1].lower(), "text")


class CodeChunk:
    """One code unit of a source file."""

    def __init__(self, name, type, start_line, end_line, content, language,
                 summary="", calls=(), parameters=()):
        self.name = name
        self.type = type
        self.start_line = start_line
        self.end_line = end_line
        self.content = content
        self.language = language
        self.summary = summary
        self.calls = list(calls)
        self.parameters = list(parameters)

    def to_dict(self):
        words = []
        for w in _WORD.findall(self.content):
            w = w.lower()
            if len(w) >= 3 and not keyword.iskeyword(w) and w not in words:
                words.append(w)
        return {
            "hash_id": hashlib.sha256(" ".join(self.content.split()).encode("utf-8")).hexdigest(),
            "name": self.name,
            "type": self.type,
            "start_line": self.start_line,
            "end_line": self.end_line,
            "content": self.content,
            "summary": self.summary,
            "keywords": words[:10],
            "token_count": len(_TOKEN.findall(self.content)),
            "calls": [dict(c) for c in self.calls],
            "parameters": [dict(p) for p in self.parameters],
            "language": self.language,
        }


def _call_target(func):
    """Dotted name of a called expression ("f", "self.f", "mod.f"); None when it has none."""
    parts = []
    while isinstance(func, ast.Attribute):
        parts.append(func.attr)
        func = func.value
    if not isinstance(func, ast.Name):
        return None
    parts.append(func.id)
    return ".".join(reversed(parts))


class BlockChunker:
    """Cuts text into blocks separated by blank lines."""

    def __init__(self, language):
        self.language = language

    def _blocks(self, lines, first, last, type, name_prefix):
        chunks, start = [], None
        for i in range(first, last + 1):
            blank = i > len(lines) or not lines[i - 1].strip()
            if not blank and start is None:
                start = i
            if start is not None and (blank or i == last):
                end = i if not blank else i - 1
                chunks.append(CodeChunk(f"{name_prefix}_{start}", type, start, end,
                                        "\n".join(lines[start - 1:end]), self.language))
                start = None
        return chunks

    def chunk_file(self, content, file_path):
        lines = content.split("\n")
        return self._blocks(lines, 1, len(lines), "block", "block")


# The order of a definition's calls. Made once: nothing here makes a function while it chunks.
_BY_LINE = operator.itemgetter("line")


def _parsed(content):
    # The module's tree, or None when the text is not Python. The handler stays at the start of a
    # function of its own: the interpreter enters a handler through an int of its code offset, and
    # one past the ints it keeps made cannot be entered while memory is short.
    try:
        return ast.parse(content)
    except (SyntaxError, ValueError):
        return None


class PythonChunker(BlockChunker):
    """Cuts Python source into its top-level definitions and the module code between them."""

    def chunk_file(self, content, file_path):
        tree = _parsed(content)
        if tree is None:
            return super().chunk_file(content, file_path)
        lines = content.split("\n")
        chunks, line = [], 1
        for node in tree.body:
            if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                continue
            start = min([node.lineno] + [d.lineno for d in node.decorator_list])
            chunks += self._module_code(lines, line, start - 1)
            chunks.append(self._definition(node, lines, start))
            line = node.end_lineno + 1
        chunks += self._module_code(lines, line, len(lines))
        return chunks

    def _module_code(self, lines, first, last):
        if first > last:
            return []
        lo, hi = first, last
        while lo <= hi and not lines[lo - 1].strip():
            lo += 1
        while hi >= lo and not lines[hi - 1].strip():
            hi -= 1
        if lo > hi:
            return []
        return [CodeChunk(f"module_{lo}", "module", lo, hi, "\n".join(lines[lo - 1:hi]),
                          self.language)]

    def _definition(self, node, lines, start):
        is_class = isinstance(node, ast.ClassDef)
        calls = []
        for sub in ast.walk(node):
            if isinstance(sub, ast.Call):
                target = _call_target(sub.func)
                if target is not None:
                    calls.append({"target": target, "line": sub.lineno, "signature": "",
                                  "parameters_passed": len(sub.args) + len(sub.keywords),
                                  "return_used_as": ""})
        calls.sort(key=_BY_LINE)
        params = []
        if not is_class:
            a = node.args
            for arg in a.posonlyargs + a.args + ([a.vararg] if a.vararg else []) \
                    + a.kwonlyargs + ([a.kwarg] if a.kwarg else []):
                params.append({"name": arg.arg})
        doc = ast.get_docstring(node)
        summary = doc.strip().split("\n")[0] if doc else ""
        return CodeChunk(node.name, "class" if is_class else "function", start, node.end_lineno,
                         "\n".join(lines[start - 1:node.end_lineno]), self.language,
                         summary, calls, params)


class ChunkingEngine:
    """Hands out the chunker for a language."""

    @staticmethod
    def get_chunker(language):
        if language == "python":
            return PythonChunker(language)
        return BlockChunker(language)
