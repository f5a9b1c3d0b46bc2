"""The rule behind every collector pause of the package (common/gcpause.h), as a test build checks it:
Python code run inside a pause is seen by the suite's guard, a finalizer's included; letting the GIL
go inside a building pause ends the process with a message; a pause that a hold keeps over file I/O
puts the switch back while the GIL is away."""
import gc
import signal
import threading

from isolated import run_python


class Finalized:
    ran = 0

    def __del__(self):
        Finalized.ran += 1


def test_the_guard_sees_python_code_inside_a_pause(native):
    native.gc_guard_take()
    native.call_inside_pause(lambda: None)
    assert native.gc_guard_take()[0] == 1
    held = [Finalized()]
    native.call_inside_pause(held.clear)  # a builtin call: only the finalizer is Python code
    assert Finalized.ran == 1
    count, places = native.gc_guard_take()
    assert count == 1 and "__del__" in places[0]
    native.call_inside_pause([].clear)  # no Python code at all
    assert native.gc_guard_take() == (0, [])


def test_letting_the_gil_go_inside_a_building_pause_ends_a_test_build():
    done = run_python("""
        from tollmark_mcp._testing import _commoncheck
        _commoncheck.let_gil_go_inside_pause("building", 1)
        print("returned")
    """)
    assert done.returncode == -signal.SIGABRT
    assert "the GIL was let go inside a collector pause (a scope without the GIL)" in done.stderr
    assert "returned" not in done.stdout


def test_a_pause_over_file_io_puts_the_switch_back_while_the_gil_is_away(native):
    for caller_turned_it_off in (False, True):
        if caller_turned_it_off:
            gc.disable()
        seen, stop = [], threading.Event()

        def sample():
            while not stop.is_set():
                seen.append(gc.isenabled())

        t = threading.Thread(target=sample)
        t.start()
        try:
            for _ in range(20):
                native.let_gil_go_inside_pause("under_gil", 2)
        finally:
            stop.set()
            t.join()
            was_enabled = gc.isenabled()
            gc.enable()
        assert seen and set(seen) == {not caller_turned_it_off}
        assert was_enabled == (not caller_turned_it_off)
