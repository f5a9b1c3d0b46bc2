"""Agent-memory service: memory objects, memory vectors, folder view and the embedding client."""
