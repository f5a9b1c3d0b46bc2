"""Coding-context service: cached file contexts, chunk vectors, retrieval and the facade."""
