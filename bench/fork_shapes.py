"""Programs that fork while other fork hooks' locks meet a thread making embedding clients.

Each is a whole program: argv[1] is the number of forks; it prints "done <forks>" once every fork
is over. A program that does not end hangs in a fork. Shared by the fork benchmark (300 forks on
each shape) and the suite (fewer, in a child with a time limit).
"""

# A thread makes clients in a loop while the main thread forks; each child ends at once.
_MAKER = """
import gc, os, sys, threading
forks = int(sys.argv[1])
stop = threading.Event()

def make_clients():
    while not stop.is_set():
        embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=5)

def fork_all(start_maker):
    maker = start_maker()
    for _ in range(forks):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    stop.set()
    maker.join()
    print("done", forks, flush=True)

def thread(target):
    t = threading.Thread(target=target, name="maker")
    t.start()
    return t

_acting = threading.local()

# fn, run only on the making thread and not inside itself: a lock of the program's own taken again
# by a finalizer inside the same thread's hold would hang without any fork.
def on_the_maker(fn):
    def act():
        if threading.current_thread().name != "maker" or getattr(_acting, "on", False):
            return
        _acting.on = True
        try:
            fn()
        finally:
            _acting.on = False
    return act
"""

# Cyclic garbage always pending, with the collector's threshold at 1: its finalizer runs `act` on
# whichever thread allocates next, the making thread inside a making included.
_GARBAGE = """
class Garbage:
    def __init__(self):
        self.me = self

    def __del__(self):
        act()
        Garbage()

gc.set_threshold(1)
Garbage()
"""

# The thread pool module's fork hook, registered after the package's, takes the pool module's lock
# for the fork; a submit takes the same lock.
_POOL = """
from tollmark_mcp.cairn import embedding
import concurrent.futures
pool = concurrent.futures.ThreadPoolExecutor(2)

act = on_the_maker(lambda: pool.submit(int))
"""

SHAPES = {
    "a finalizer of the making thread submits to a thread pool":
        _MAKER + _POOL + _GARBAGE + "fork_all(lambda: thread(make_clients))\n",
    "the making thread's profile function submits to a thread pool":
        _MAKER + _POOL + """
def profile(frame, event, arg):
    if event == "call":
        act()

def start():
    threading.setprofile(profile)
    try:
        return thread(make_clients)
    finally:
        threading.setprofile(None)

fork_all(start)
""",
    "a finalizer of the making thread takes a lock a caller's fork hook holds":
        _MAKER + """
from tollmark_mcp.cairn import embedding
lock = threading.Lock()
os.register_at_fork(before=lock.acquire, after_in_parent=lock.release, after_in_child=lock._at_fork_reinit)

def take_lock():
    with lock:
        pass

act = on_the_maker(take_lock)
""" + _GARBAGE + "fork_all(lambda: thread(make_clients))\n",
    "a thread makes a client while it holds logging's lock, which logging's fork hook takes":
        _MAKER + """
import logging, logging.config
from tollmark_mcp.cairn import embedding

class ClientHandler(logging.Handler):
    def __init__(self):
        super().__init__()
        self.client = embedding.RemoteEmbeddingClient(cache_embeddings=False, timeout=5)

def configure():
    while not stop.is_set():
        logging.config.dictConfig({"version": 1, "handlers": {"h": {"()": ClientHandler}},
                                   "root": {"handlers": ["h"]}})

fork_all(lambda: thread(configure))
""",
}
