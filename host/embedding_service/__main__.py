"""Runs the loopback embedding service until standard input closes (or Ctrl-C).

    python -m embedding_service [--dimension N] [--model minilm] [--ca-pem PATH] [--backlog N]

Prints one line "READY <gradio url> <rest url> <ca pem path>" once it listens, then the shell line
that points a client at it: REMOTE_EMBEDDING_URL at the REST endpoint, REMOTE_EMBEDDING_DIMENSION
at the vectors' length and SSL_CERT_FILE at the CA file, so that the client trusts the service.
"""
import argparse
import os
import shlex
import sys
import tempfile

from .server import LISTEN_BACKLOG, EmbeddingService


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m embedding_service")
    parser.add_argument("--dimension", type=int, default=384)
    parser.add_argument("--model", choices=["minilm"], default=None)
    parser.add_argument("--ca-pem", default=None, help="where to write the CA certificate (PEM)")
    parser.add_argument("--backlog", type=int, default=LISTEN_BACKLOG,
                        help=f"connections that may wait to be accepted (default {LISTEN_BACKLOG})")
    args = parser.parse_args(argv)
    if args.backlog < 1:
        parser.error("--backlog must be at least 1")
    ca_pem = os.path.abspath(args.ca_pem or os.path.join(tempfile.mkdtemp(prefix="embedding-ca-"), "ca.pem"))
    with EmbeddingService(dimension=args.dimension, model=args.model, backlog=args.backlog) as svc:
        svc.ca_pem(ca_pem)
        print(f"READY {svc.gradio_url} {svc.rest_url} {ca_pem}", flush=True)
        print(f"export REMOTE_EMBEDDING_URL={shlex.quote(svc.rest_url)} REMOTE_EMBEDDING_DIMENSION={svc.dimension}"
              f" SSL_CERT_FILE={shlex.quote(ca_pem)}", flush=True)
        try:
            sys.stdin.read()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
