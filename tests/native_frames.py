"""Whose a crash is, from its native frames: ours (the package's) only when its innermost frames are
ours, the same rule on every interpreter and from either source of frames:

- gdb: a run of the crashing step once more under gdb, which stops at the signal and prints the
  crashing thread's frames with the object each lies in (`gdb_command`, then `gdb_frames` on its
  output);
- a sanitizer's report (AddressSanitizer, UBSan), whose stack lists the frames innermost first
  (`sanitizer_frames`). STACK_FORMAT makes each frame name its object; a report in the runtime's
  own format names the object only where it has no source line, and then the source path says.

Walking from the innermost frame outwards, frames that are no one's crash site are passed over:
the C and C++ runtime (abort and raise, the signal trampoline, memcpy and friends, std::terminate),
the sanitizer runtime, the interpreter's own fatal-error reporting, and a frame in no object (a
jump to a bad address: its caller made it). The first frame left decides: ours when it lies in a
shared object of the package (a .so under a `tollmark_mcp` folder), the host's otherwise (the
interpreter, its extension modules, any other library). A crash inside the interpreter's own code
that was merely called from ours is the host's."""
import os
import re

# Objects whose frames decide nothing (matched on the file name).
_PASSED_OBJECTS = re.compile(
    r"^(libc\.so|libc-|libm\.so|libpthread|ld-linux|linux-vdso|libstdc\+\+|libgcc_s|libasan|libubsan|libtsan|"
    r"liblsan|libclang_rt)")
# Functions that report a crash rather than make it: the interpreter's fatal-error path, the C and
# C++ runtimes' abort machinery (also when the runtime's frames carry no object), the sanitizers'.
_PASSED_FUNCTIONS = re.compile(
    r"^(Py_FatalError|_Py_FatalError\w*|fatal_error|fatal_error_exit|faulthandler_\w+|_Py_DumpTraceback\w*|"
    r"__pthread_kill\w*|pthread_kill|__GI_raise|raise|__GI_abort|abort|__libc_message|__fortify_fail|"
    r"__assert_fail\w*|__restore_rt|__sanitizer\w*|__asan\w*|__ubsan\w*|__interceptor_\w+|___interceptor_\w+|"
    r"std::terminate|__cxa_\w+|__gnu_cxx::__verbose_terminate_handler|_Unwind_\w+)\b")

# The sanitizer runtimes' frame line with the object it lies in (ASAN_OPTIONS / UBSAN_OPTIONS
# stack_trace_format; quoted, as the option parser takes a value with spaces).
STACK_FORMAT = "'    #%n %p %F %L <%m>'"

_SANITIZER_FRAME = re.compile(r"^\s*#(\d+) 0x[0-9a-f]+ ?(?:in (.+?))?(?: \(([^()]*)\+0x[0-9a-f]+\))?"
                              r"(?: (\S+?:\d+(?::\d+)?))?(?: <([^<>]*)>)?\s*$")
_REPORT_START = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|.*: runtime error: |\S+Sanitizer:DEADLYSIGNAL)", re.M)


def is_ours(obj):
    """Whether a shared object (a path) is one of the package's."""
    if not obj:
        return False
    parts = obj.replace(os.sep, "/").split("/")
    return "tollmark_mcp" in parts[:-1] and ".so" in parts[-1]


def _passed(frame):
    function, obj = frame.get("function") or "", frame.get("object")
    if obj and _PASSED_OBJECTS.match(os.path.basename(obj)):
        return True
    if _PASSED_FUNCTIONS.match(function):
        return True
    return obj is None and not function


def deciding(frames):
    """The index of the frame that decides whose the crash is (None when every frame is passed)."""
    for index, frame in enumerate(frames):
        if not _passed(frame):
            return index
    return None


def verdict(frames):
    """"ours", "host", or None when no frame decides (no frames, or only passed ones)."""
    index = deciding(frames or [])
    if index is None:
        return None
    return "ours" if is_ours(frames[index]["object"]) else "host"


def describe(frame, root=None):
    """One frame as "function in object" (object as its file name, ours marked)."""
    obj = frame.get("object")
    where = os.path.basename(obj) if obj else "no object"
    if is_ours(obj):
        where = "tollmark_mcp/" + where
    return f"{frame.get('function') or '??'} in {where}"


# -- gdb --------------------------------------------------------------------------------------------

GDB_DEPTH = 16
_GDB_MARK = "@@native-frame\t"

# Run in gdb's own Python once the program has stopped at the signal: each frame of the stopped
# (crashing) thread, innermost first, with the object its pc lies in (the executable when it is in
# no shared library but in a known symbol, none when it is in nothing gdb knows).
_GDB_SCRIPT = f"""
import gdb
try:
    frame, n = gdb.newest_frame(), 0
except gdb.error:
    frame = None
while frame is not None and n < {GDB_DEPTH}:
    pc = frame.pc() - (1 if n else 0)
    obj = gdb.solib_name(pc)
    if obj is None:
        known = gdb.execute("info symbol %d" % pc, to_string=True)
        obj = "" if known.startswith("No symbol") else gdb.current_progspace().filename
    print({_GDB_MARK!r} + (frame.name() or "") + "\\t" + (obj or ""))
    try:
        frame = frame.older()
    except gdb.error:
        frame = None
    n += 1
"""


def gdb_command(argv, folder):
    """The command that runs `argv` under gdb and prints the crashing thread's frames (the script
    goes into `folder`)."""
    script = os.path.join(folder, "native-frames.py")
    with open(script, "w", encoding="utf-8") as f:
        f.write(_GDB_SCRIPT)
    # gdb's own Python ignores the PYTHON* variables meant for the program (another version's path).
    return ["gdb", "-nx", "-batch", "-eiex", "set python ignore-environment on", "-ex", "set pagination off", "-ex", "set confirm off",
            "-ex", "handle SIGPIPE nostop noprint pass", "-ex", "run", "-x", script, "--args", *argv]


def gdb_frames(out):
    """The frames gdb_command printed (innermost first), or None when the run did not stop at a
    signal."""
    if "received signal" not in out:
        return None
    frames = []
    for line in out.splitlines():
        if line.startswith(_GDB_MARK):
            function, _, obj = line[len(_GDB_MARK):].partition("\t")
            frames.append({"function": function or None, "object": obj or None})
    return frames


# -- sanitizer reports --------------------------------------------------------------------------------

def sanitizer_frames(text, root=None):
    """The frames of the first stack in a sanitizer report within `text` (innermost first), or None
    when it holds none. A frame without its object (the runtime's default format) is placed by its
    source path: ours when the file is pybind11's (compiled into our objects only) or lies in the
    package's source tree under `root`, the host's otherwise."""
    start = _REPORT_START.search(text)
    if start is None:
        return None
    frames = []
    for line in text[start.start():].splitlines():
        match = _SANITIZER_FRAME.match(line)
        if not match:
            if frames:
                break
            continue
        number, function, module, source, obj = match.groups()
        if int(number) != len(frames):
            if frames:
                break
            continue
        obj = obj or module
        if obj is None and source:
            obj = _object_of_source(source, root)
        frames.append({"function": function, "object": obj})
    return frames or None


_PRODUCT_FOLDERS = ("common", "coding", "memory", "scripts")
# The C library's and the sanitizer runtime's own source paths, as their debug information names them.
_RUNTIME_SOURCE = re.compile(r"^(\.\./)*(sysdeps|nptl|stdlib|string|libio|malloc|csu|signal|posix|assert|src/libsanitizer)/"
                             r"|.*/libsanitizer/")


def _object_of_source(source, root):
    path = source.rsplit(":", 2)[0] if re.search(r":\d+(:\d+)?$", source) else source
    posix = path.replace(os.sep, "/")
    if _RUNTIME_SOURCE.match(posix):
        return "libc.so.6" if "libsanitizer" not in posix else "libasan.so"
    if "/pybind11/" in posix:
        return "tollmark_mcp/(pybind11 code).so"
    if root:
        relative = os.path.relpath(path, root) if os.path.isabs(path) else None
        if relative and relative.split(os.sep)[0] in _PRODUCT_FOLDERS:
            return "tollmark_mcp/(" + relative + ").so"
    return "(" + path + ")"
