"""Agent-memory service: memory objects, memory vectors, folder view and the embedding client."""


def __getattr__(name):
    # The agent-memory store is loaded on first use, so importing the package stays free of work.
    if name == "LocalMemoryStore":
        from .memory_store import LocalMemoryStore

        globals()[name] = LocalMemoryStore
        return LocalMemoryStore
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
