"""Code outline: building the outline of one file whose chunks share a keyword.

Every chunk has a name of its own; in the second column each also carries one keyword that all
chunks share, so that key's list grows by one id per chunk. Keeping each id once per key must not
make that quadratic: the shared keyword should cost about what one more key per chunk costs.
Times in ms (best of BENCH_REPEAT, default 3); growth is the time at the largest size over the
time at the smallest, against the growth in chunks.
"""
import os

from benchutil import best_ms
from tollmark_mcp.cairn_coding.codeoutline import ContextTreeBuilder

SIZES = (10_000, 40_000)


def chunks(n, shared):
    return [{"name": f"unit_{i}", "start_line": 2 * i + 1, "end_line": 2 * i + 2,
             "content": f"def unit_{i}():\n    return {i}\n", "keywords": ["shared"] if shared else []}
            for i in range(n)]


def main():
    repeat = int(os.environ.get("BENCH_REPEAT", "3"))
    rows = {}
    for n in SIZES:
        plain, shared = chunks(n, False), chunks(n, True)
        rows[n] = (best_ms(lambda: ContextTreeBuilder().build(plain, "m.py"), repeat),
                   best_ms(lambda: ContextTreeBuilder().build(shared, "m.py"), repeat))
    print(f"outline build: one shared keyword against none, best of {repeat}; times in ms")
    print(f"{'chunks':>8}{'none':>10}{'shared':>10}{'ratio':>8}")
    for n, (plain, shared) in rows.items():
        print(f"{n:>8}{plain:>10.1f}{shared:>10.1f}{shared / plain:>7.2f}x")
    small, large = rows[SIZES[0]], rows[SIZES[-1]]
    print(f"growth {SIZES[0]} -> {SIZES[-1]} chunks ({SIZES[-1] / SIZES[0]:.0f}x): "
          f"none {large[0] / small[0]:.1f}x, shared {large[1] / small[1]:.1f}x")


if __name__ == "__main__":
    main()
