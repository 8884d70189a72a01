"""dxesim's gdb extension: the driver's PE32+ image debugged where dxesim runs it.

Loaded by `dxesim debug` (or `source tools/gdb/dxesim.py` in a gdb session on
dxesim). It

- catches every load of a PE image (the model's DxesimImageLoaded hook) and
  reads the symbols of its debug twin (X.debug.efi beside X.efi, or X.efi
  itself when it carries DWARF) at the address the copy was mapped at, once
  per address: at the image's preferred base every boot, they stay right;
- passes SIGSEGV and SIGILL, which the trap handler uses for the image's
  privileged instructions, and SIGBUS and SIGFPE to dxesim without stopping,
  and stops where the model reports a crash (DxesimDriverCrashed), with the
  faulting frame selected;
- unwinds the image's frames, which carry no unwind tables, from their
  prologues, so `bt` runs from the driver's frames down into the model's;
- adds `dxesim boot`, `dxesim trace [N]`, `dxesim ports`, `dxesim msrs`,
  `dxesim images` and `dxesim exit` (quit with dxesim's exit status).
"""

import os
import struct

import gdb
from gdb.unwinder import Unwinder

IMAGE_HOOK = "DxesimImageLoaded"
CRASH_HOOK = "DxesimDriverCrashed"
QUERY = "DxesimDebugQuery"
QUERY_BOOT, QUERY_TRACE, QUERY_PORTS, QUERY_MSRS = 1, 2, 3, 4
# The trap handler performs the image's privileged instructions on SIGSEGV and
# SIGILL; the crash guard turns every other fault of the image (these and
# SIGBUS, SIGFPE) into the end of its boot, after DxesimDriverCrashed.
MODEL_SIGNALS = ("SIGSEGV", "SIGILL", "SIGBUS", "SIGFPE")
SIGNAL_NAMES = {4: "SIGILL", 5: "SIGTRAP", 6: "SIGABRT", 7: "SIGBUS", 8: "SIGFPE", 11: "SIGSEGV"}


def note(text):
    gdb.write(f"dxesim: {text}\n")


def register(name, frame=None):
    value = (frame or gdb.selected_frame()).read_register(name)
    return int(value.cast(gdb.lookup_type("unsigned long"))) & 0xFFFFFFFFFFFFFFFF


# The PE32+ headers the extension reads: the preferred base and whether the
# file carries DWARF.
def pe_headers(path):
    try:
        with open(path, "rb") as handle:
            data = handle.read(4096)
            (pe,) = struct.unpack_from("<I", data, 0x3C)
            if data[pe:pe + 4] != b"PE\0\0":
                return None
            count, symbols, symbol_count, optional_size = (struct.unpack_from("<H", data, pe + 6)[0],
                                                           *struct.unpack_from("<II", data, pe + 12),
                                                           struct.unpack_from("<H", data, pe + 20)[0])
            (image_base,) = struct.unpack_from("<Q", data, pe + 24 + 24)
            table = pe + 24 + optional_size
            names = []
            for index in range(count):
                names.append(data[table + 40 * index:table + 40 * index + 8].rstrip(b"\0"))
            dwarf = False
            if symbols:
                handle.seek(symbols + 18 * symbol_count)
                strings = handle.read(1 << 16)
                for name in names:
                    if name.startswith(b"/") and name[1:].isdigit():
                        start = int(name[1:])
                        dwarf |= strings[start:start + 7] == b".debug_"
            return image_base, dwarf
    except (OSError, struct.error, IndexError):
        return None


def debug_file_for(path):
    """The file whose DWARF describes the image at `path`, or None."""
    root, extension = os.path.splitext(path)
    twin = f"{root}.debug{extension}"
    for candidate in (twin, path):
        headers = pe_headers(candidate)
        if headers and headers[1]:
            return candidate, headers[0]
    return None


class LoadedImage:
    def __init__(self, path, base, size, preferred, boot):
        self.path, self.base, self.size, self.preferred, self.boot = path, base, size, preferred, boot
        self.symbols = None  # (debug file, offset) whose symbols gdb holds

    def contains(self, pc):
        return self.base <= pc < self.base + self.size


class State:
    images = []          # the images loaded so far, the latest last
    symbols = {}         # debug file -> offset gdb holds its symbols at
    warned = set()


def image_at(pc):
    for image in reversed(State.images):
        if image.contains(pc):
            return image
    return None


def read_symbols(image):
    if pe_headers(image.path) is None:
        return  # the host image: a shared object, whose symbols gdb reads itself
    found = debug_file_for(image.path)
    if found is None:
        if image.path not in State.warned:
            State.warned.add(image.path)
            note(f"no DWARF for {image.path} (no .debug.efi beside it): its code runs without symbols")
        return
    debug_file, preferred = found
    offset = image.base - preferred
    image.symbols = (debug_file, offset)
    if State.symbols.get(debug_file) == offset:
        return
    if debug_file in State.symbols:
        gdb.execute(f"remove-symbol-file {debug_file}", to_string=True)
    gdb.execute(f"add-symbol-file {debug_file} -o {offset:#x}", to_string=True)
    State.symbols[debug_file] = offset
    where = "its preferred base" if offset == 0 else f"{image.base:#x}, relocated by {offset:+#x}"
    note(f"boot {image.boot}: symbols of {os.path.basename(debug_file)} at {where}")


class ImageLoadedBreakpoint(gdb.Breakpoint):
    """At the first instruction of the hook: the arguments are still in the
    System V argument registers."""

    def __init__(self):
        super().__init__(f"*{IMAGE_HOOK}", internal=True)
        self.silent = True

    def stop(self):
        path = gdb.parse_and_eval("(const char *)$rdi").string()
        image = LoadedImage(path, register("rsi"), register("rdx"), register("rcx"), register("r8") & 0xFFFFFFFF)
        State.images = [i for i in State.images if not (i.base == image.base)] + [image]
        read_symbols(image)
        return False


class CrashBreakpoint(gdb.Breakpoint):
    def __init__(self):
        super().__init__(f"*{CRASH_HOOK}", internal=True)
        self.silent = True
        self.last = None

    def stop(self):
        signal = register("rdi") & 0xFFFFFFFF
        self.last = (SIGNAL_NAMES.get(signal, f"signal {signal}"), register("rsi"))
        return True


def faulting_frame():
    """The frame the signal interrupted: the one older than the signal frame."""
    frame = gdb.newest_frame()
    while frame is not None:
        if frame.type() == gdb.SIGTRAMP_FRAME:
            return frame.older()
        frame = frame.older()
    return None


def on_stop(event):
    if not isinstance(event, gdb.BreakpointEvent) or crash_breakpoint not in event.breakpoints:
        return
    name, address = crash_breakpoint.last
    frame = faulting_frame()
    if frame is not None:
        frame.select()
    where = ""
    if frame is not None and frame.find_sal().symtab is not None:
        sal = frame.find_sal()
        where = f" in {frame.name()} at {sal.symtab.filename}:{sal.line}"
    note(f"the driver crashed: {name} at {address:#x}{where}; the boot ends when you continue")
    gdb.execute("frame", to_string=False)


# --- Unwinding the image's frames ----------------------------------------
#
# The image has no unwind tables that gdb reads (its target's own would be
# .pdata, which the image does not carry either), and its code keeps no
# frame pointer. Its prologues are regular: pushes of the callee-saved
# registers, then one `sub rsp, N`; its epilogues undo them in reverse before
# `ret` or a tail jump. So the frame of any instruction follows from the
# function's first bytes and from the bytes at the instruction.

REGISTERS = ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
             "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")


def decode_stack_step(code, at):
    """(length, kind, value) of a stack instruction at code[at:], or None.
    kinds: push/pop (register name), sub/add (bytes), ret, jmp."""
    b = code[at:at + 8]
    if len(b) < 1:
        return None
    rex_b = 0
    if b[0] == 0x41 and len(b) > 1:
        rex_b, b, extra = 8, b[1:], 1
    else:
        extra = 0
    op = b[0]
    if 0x50 <= op <= 0x57:
        return extra + 1, "push", REGISTERS[op - 0x50 + rex_b]
    if 0x58 <= op <= 0x5F:
        return extra + 1, "pop", REGISTERS[op - 0x58 + rex_b]
    if extra:
        return None
    if op == 0x48 and len(b) >= 4 and b[2] == 0xEC and b[1] == 0x83:
        return 4, "sub", b[3]
    if op == 0x48 and len(b) >= 7 and b[2] == 0xEC and b[1] == 0x81:
        return 7, "sub", struct.unpack_from("<I", b, 3)[0]
    if op == 0x48 and len(b) >= 4 and b[2] == 0xC4 and b[1] == 0x83:
        return 4, "add", b[3]
    if op == 0x48 and len(b) >= 7 and b[2] == 0xC4 and b[1] == 0x81:
        return 7, "add", struct.unpack_from("<I", b, 3)[0]
    if op == 0xC3:
        return 1, "ret", None
    if op == 0xE9 or (op == 0xFF and len(b) > 1 and b[1] == 0x25):
        return (5 if op == 0xE9 else 6), "jmp", None
    return None


def frame_layout(code, start, pc):
    """(CFA offset from rsp, {register: offset from rsp}) at `pc`, for the
    function whose code starts at `start` (code = its bytes from there)."""
    # In an epilogue: what is left to pop before the return.
    at, offset, saved = pc - start, 0, {}
    while True:
        step = decode_stack_step(code, at)
        if step is None:
            break
        length, kind, value = step
        if kind == "add":
            offset += value
        elif kind == "pop":
            saved[value] = offset
            offset += 8
        elif kind in ("ret", "jmp"):
            return offset + 8, saved
        else:
            break
        at += length
    # Otherwise: the prologue up to pc.
    at, depth, pushes = 0, 0, []
    while at < pc - start:
        step = decode_stack_step(code, at)
        if step is None or step[1] not in ("push", "sub"):
            break
        length, kind, value = step
        if kind == "push":
            depth += 8
            pushes.append((value, depth))
        else:
            depth += value
        at += length
    return depth + 8, {name: depth - pushed_at for name, pushed_at in pushes}


def function_start(pc):
    try:
        block = gdb.block_for_pc(pc)
    except RuntimeError:
        return None
    start = None
    while block is not None and not block.is_global and not block.is_static:
        if block.function is not None:
            start = block.start
        block = block.superblock
    return start


class FrameId:
    """What gdb identifies a frame by: its stack address and function."""

    def __init__(self, sp, pc):
        self.sp, self.pc = sp, pc


class ImageUnwinder(Unwinder):
    def __init__(self):
        super().__init__("dxesim image")

    def __call__(self, pending_frame):
        pc = int(pending_frame.read_register("rip").cast(gdb.lookup_type("unsigned long")))
        if image_at(pc) is None:
            return None
        start = function_start(pc)
        if start is None or pc - start > 0x10000:
            return None
        try:
            code = bytes(gdb.selected_inferior().read_memory(start, pc - start + 32))
        except gdb.MemoryError:
            return None
        cfa_offset, saved = frame_layout(code, start, pc)
        rsp_value = pending_frame.read_register("rsp")
        rsp = int(rsp_value.cast(gdb.lookup_type("unsigned long")))
        cfa = rsp + cfa_offset
        unsigned = gdb.lookup_type("unsigned long")
        inferior = gdb.selected_inferior()

        def at(address):
            return gdb.Value(struct.unpack("<Q", bytes(inferior.read_memory(address, 8)))[0]).cast(unsigned)

        try:
            info = pending_frame.create_unwind_info(FrameId(gdb.Value(cfa).cast(unsigned),
                                                            gdb.Value(start).cast(unsigned)))
            info.add_saved_register("rip", at(cfa - 8))
            info.add_saved_register("rsp", gdb.Value(cfa).cast(rsp_value.type))
            for name, offset in saved.items():
                info.add_saved_register(name, at(rsp + offset))
        except gdb.MemoryError:
            return None
        return info


# --- Commands ------------------------------------------------------------

def query(what, count=0):
    try:
        answer = gdb.parse_and_eval(f"((const char *(*)(int, unsigned int)){QUERY})({what}, {count})")
        return answer.string()
    except gdb.error as error:
        return f"(the model cannot answer now: {error})\n"


class DxesimPrefix(gdb.Command):
    """dxesim's view of the run: boot, trace, ports, msrs, images, exit."""

    def __init__(self):
        super().__init__("dxesim", gdb.COMMAND_USER, prefix=True)


class BootCommand(gdb.Command):
    """The number of the boot that is running."""

    def __init__(self):
        super().__init__("dxesim boot", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        gdb.write(query(QUERY_BOOT))


class TraceCommand(gdb.Command):
    """dxesim trace [N]: the last N trace records (default 10), as JSON Lines."""

    def __init__(self):
        super().__init__("dxesim trace", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        count = int(argument, 0) if argument.strip() else 10
        gdb.write(query(QUERY_TRACE, count))


class PortsCommand(gdb.Command):
    """The machine's I/O ports: each mapped range, what it is, its last access in this boot."""

    def __init__(self):
        super().__init__("dxesim ports", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        gdb.write(query(QUERY_PORTS))


class MsrsCommand(gdb.Command):
    """The machine's MSRs: index, value and name."""

    def __init__(self):
        super().__init__("dxesim msrs", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        gdb.write(query(QUERY_MSRS))


class ImagesCommand(gdb.Command):
    """The PE images loaded so far: boot, address, file, symbols."""

    def __init__(self):
        super().__init__("dxesim images", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        if not State.images:
            gdb.write("no PE image loaded yet\n")
        for image in State.images:
            placed = "at its preferred base" if image.base == image.preferred else f"relocated from {image.preferred:#x}"
            symbols = os.path.basename(image.symbols[0]) if image.symbols else "no symbols"
            gdb.write(f"boot {image.boot}: {image.base:#x}-{image.base + image.size:#x} {placed}, "
                      f"{image.path} ({symbols})\n")


class ExitCommand(gdb.Command):
    """Quit gdb with dxesim's exit status once it has ended: its exit code, or
    128 + N when signal N killed it; 1 while it is still there (it is killed)."""

    def __init__(self):
        super().__init__("dxesim exit", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        code = gdb.convenience_variable("_exitcode")
        killed = gdb.convenience_variable("_exitsignal")
        if code is not None:
            gdb.execute(f"quit {int(code)}")
        if killed is not None:
            note(f"dxesim was killed by signal {int(killed)}")
            gdb.execute(f"quit {128 + int(killed)}")
        note("dxesim has not ended; quitting with status 1")
        if gdb.selected_inferior().pid != 0:
            gdb.execute("kill", to_string=True)
        gdb.execute("quit 1")


def main():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set breakpoint pending on")
    for signal in MODEL_SIGNALS:
        gdb.execute(f"handle {signal} nostop noprint pass", to_string=True)
    global crash_breakpoint
    ImageLoadedBreakpoint()
    crash_breakpoint = CrashBreakpoint()
    gdb.events.stop.connect(on_stop)
    gdb.unwinder.register_unwinder(None, ImageUnwinder(), replace=True)
    for command in (DxesimPrefix, BootCommand, TraceCommand, PortsCommand, MsrsCommand, ImagesCommand, ExitCommand):
        command()


crash_breakpoint = None
main()
