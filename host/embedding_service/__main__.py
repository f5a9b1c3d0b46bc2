"""Runs the loopback embedding service until standard input closes (or Ctrl-C).

    python -m embedding_service [--dimension N] [--model minilm] [--ca-pem PATH]

Prints one line "READY <gradio url> <rest url> <ca pem path>" once it listens; point a client's
SSL_CERT_FILE at the CA file to trust it.
"""
import argparse
import os
import sys
import tempfile

from .server import EmbeddingService


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m embedding_service")
    parser.add_argument("--dimension", type=int, default=384)
    parser.add_argument("--model", choices=["minilm"], default=None)
    parser.add_argument("--ca-pem", default=None, help="where to write the CA certificate (PEM)")
    args = parser.parse_args(argv)
    ca_pem = args.ca_pem or os.path.join(tempfile.mkdtemp(prefix="embedding-ca-"), "ca.pem")
    with EmbeddingService(dimension=args.dimension, model=args.model) as svc:
        svc.ca_pem(ca_pem)
        print(f"READY {svc.gradio_url} {svc.rest_url} {ca_pem}", flush=True)
        try:
            sys.stdin.read()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
