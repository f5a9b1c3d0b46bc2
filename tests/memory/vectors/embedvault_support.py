"""Embedding stand-ins for the memory vector vault tests."""
import hashlib


def text_vector(text, dimension=8):
    """A deterministic vector for a text, with signs, so similarities spread over [-1, 1]."""
    digest = hashlib.sha256(text.encode()).digest()
    return [(b - 128) / 64.0 for b in digest[:dimension]]


class FakeClient:
    """An embedding client of our own: embed answers create_vector of a text's fixed vector."""

    def __init__(self, emb, dimension=8):
        self.emb = emb
        self.dimension = dimension
        self._cache = {}
        self.calls = []
        self.fail = None

    def embed(self, text):
        if not isinstance(text, str):
            raise TypeError("Argument 'text' has incorrect type")
        self.calls.append(text)
        if self.fail is not None:
            raise self.fail
        return self.emb.create_vector(text_vector(text, self.dimension))

    def cosine_similarity(self, vec1, vec2):
        n1, n2 = self.emb.vector_norm(vec1), self.emb.vector_norm(vec2)
        if n1 == 0 or n2 == 0:
            return 0.0
        return float(self.emb.vector_dot(vec1, vec2) / (n1 * n2))
