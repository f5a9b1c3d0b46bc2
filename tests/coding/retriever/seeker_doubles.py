"""Stand-ins for the retriever's collaborators: an embedding client and a vector vault."""


class StubClient:
    """An embedding client that answers one fixed vector (or raises) and records its texts."""

    def __init__(self, vector=None, error=None):
        self.vector = [] if vector is None else vector
        self.error = error
        self.texts = []

    def embed(self, text):
        self.texts.append(text)
        if self.error is not None:
            raise self.error
        return self.vector


class StubVault:
    """What the retriever uses of the vector vault: _load_vectors and the client field."""

    def __init__(self, vectors=None, client=None):
        self.vectors = {} if vectors is None else vectors
        self.embedding_client = client if client is not None else StubClient()
        self.loads = []

    def _load_vectors(self, agent_id):
        self.loads.append(agent_id)
        return self.vectors
