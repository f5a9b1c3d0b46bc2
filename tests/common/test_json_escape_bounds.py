"""The string escaper reads the code units of a text and nothing past them."""
from isolated import run_python, verdict

# Every text is copied so that it ends where an unreadable page begins, so a read past its end
# kills the run. Lengths cover texts shorter than a block, tails after whole 16-unit blocks and
# after the 64-unit steps; each is written plain, ending in escapes, and made of escapes only.
AT_PAGE_END = r"""
import json
from tollmark_mcp._testing._commoncheck import escape_before_guard_page

checked = 0
for width in ("a", "\u00e9", "\u20ac", "\U0001f600"):
    for n in list(range(0, 48)) + list(range(120, 148)):
        lead = (width + "x" * n)[:n]  # n units, the first of the width's size
        for tail in ("", '"', "\n\u0001", "\\" * (n - 1)):
            text = lead[:max(n - len(tail), 0)] + tail[:n]
            want = json.dumps(text)[1:-1]
            got = escape_before_guard_page(text)
            assert got == want, (width, n, text, got, want)
            checked += 1
print("checked", checked)
"""


def test_texts_ending_at_an_unreadable_page_are_escaped_without_reading_past_them():
    assert verdict(run_python(AT_PAGE_END, timeout=120)) == "checked 1216"
