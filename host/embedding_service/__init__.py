"""Loopback stand-in for the remote embedding service (tests, benchmarks and the demo)."""
from .server import Answer, EmbeddingService, RecordedRequest, hashed_embedding

__all__ = ["Answer", "EmbeddingService", "RecordedRequest", "hashed_embedding"]
