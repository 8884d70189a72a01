"""One boot of OVMF under QEMU (TCG) with the guest kit as BOOTX64.EFI.

Collected, in the order the guest did it, from QEMU's memory_region_ops
trace (read through a FIFO and filtered as it streams, because a halted
driver writes port 0x80 without pause):
  ("out", port, size, value), ("in", port, size, value) for the ports the
  driver touches, and ("com1", line) for each line written to COM1.
Beside it: the QMP events (SHUTDOWN tells a guest reset from a shutdown), the
COM1 file, and, when the kit waits for a debugger, the gdb log.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

TRACE_LINE = re.compile(
    r"memory_region_ops_(read|write) cpu -?\d+ mr 0x[0-9a-f]+ addr 0x([0-9a-f]+) value 0x([0-9a-f]+) size (\d+)")
COM1_DATA = 0x3F8
# The ports the driver and the firmware's reset use, besides COM1.
WATCHED_WRITES = {0x64, 0x80, 0x81, 0x82, 0x83, 0xE0, 0xCD6, 0xCD7, 0xCF9, 0x99CC, 0xFFED}
PM_DATA_PORT = 0xCD7
WATCHED_READS = {PM_DATA_PORT}
PM_DATA_READBACK = 0x12
# OVMF's warm reset on the pc machine: the reset pulse of the keyboard controller.
KEYBOARD_CONTROLLER, KEYBOARD_RESET = 0x64, 0xFE
# QEMU's POST-code device is one byte wide: a 32-bit OUT to 0x80 reaches the
# trace as byte writes to 0x80..0x83, which are joined again here.
POST_PORT = 0x80
# A halted driver scrolls port 0x80 as fast as the emulation runs. Of a long
# run of POST writes this many are kept; the rest are only counted, so the
# checks stay fast and whatever follows the run is still seen.
POST_RUN_KEPT = 5000


def die_with_harness():
    """Child processes get SIGKILL when the harness goes, also when a test
    runner kills it at its timeout: no QEMU outlives its scenario."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_tcp_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class TraceFilter(threading.Thread):
    def __init__(self, fifo, log_path):
        super().__init__(daemon=True)
        self.fifo = fifo
        self.log = open(log_path, "w")
        self.events = []
        self.lock = threading.Lock()
        self._line = bytearray()
        self._post = []  # pending byte writes to 0x80..0x83
        self._post_run = 0
        self.dropped_post_writes = 0

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def _emit(self, event):
        if event[0] == "out" and event[1] == POST_PORT:
            self._post_run += 1
            if self._post_run > POST_RUN_KEPT:
                self.dropped_post_writes += 1
                return
        else:
            self._end_post_run()
        with self.lock:
            self.events.append(event)
        if event[0] == "com1":
            self.log.write(f"com1 {event[1]}\n")
        else:
            self.log.write(f"{event[0]:3} port {event[1]:#06x} size {event[2]} value {event[3]:#x}\n")

    def _end_post_run(self):
        dropped = self._post_run - POST_RUN_KEPT
        self._post_run = 0
        if dropped > 0:
            with self.lock:
                self.events.append(("dropped", POST_PORT, dropped))
            self.log.write(f"... {dropped} more writes to port 0x80 not kept\n")

    def _flush_post(self):
        if self._post:
            value = sum(byte << (8 * index) for index, byte in enumerate(self._post))
            self._emit(("out", POST_PORT, len(self._post), value))
            self._post = []

    def _write(self, port, size, value):
        if size == 1 and POST_PORT <= port <= POST_PORT + 3:
            if port != POST_PORT + len(self._post):
                self._flush_post()
            if port == POST_PORT + len(self._post):
                self._post.append(value & 0xFF)
                if len(self._post) == 4:
                    self._flush_post()
                return
        self._flush_post()
        if port == COM1_DATA:
            if value == 0x0A:
                self._emit(("com1", self._line.decode("latin-1").replace("\r", "")))
                self._line.clear()
            else:
                self._line.append(value & 0xFF)
        elif port == KEYBOARD_CONTROLLER and value != KEYBOARD_RESET:
            pass  # the firmware's PS/2 set-up, not a reset
        elif port in WATCHED_WRITES:
            self._emit(("out", port, size, value))

    def run(self):
        with open(self.fifo, "r", errors="replace") as stream:
            for line in stream:
                if line.startswith("memory_region_ops_read") and " addr 0xcd7 " not in line:
                    continue
                match = TRACE_LINE.match(line)
                if not match:
                    continue
                kind, port, value, size = match.group(1), int(match.group(2), 16), int(match.group(3), 16), int(
                    match.group(4))
                if port > 0xFFFF:
                    continue
                if kind == "write":
                    self._write(port, size, value)
                elif port in WATCHED_READS:
                    self._flush_post()
                    self._emit(("in", port, size, value & ((1 << (8 * size)) - 1)))
        self._flush_post()
        if self._line:
            self._emit(("com1", self._line.decode("latin-1").replace("\r", "")))
        self._end_post_run()
        self.log.close()


class QmpWatcher(threading.Thread):
    def __init__(self, path, log_path):
        super().__init__(daemon=True)
        self.path = path
        self.log_path = log_path
        self.events = []
        self.sock = None
        self.connected = threading.Event()

    def run(self):
        deadline = time.monotonic() + 20
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(self.path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    return
                time.sleep(0.05)
        with open(self.log_path, "w") as log, self.sock.makefile("rwb") as stream:
            stream.write(b'{"execute": "qmp_capabilities"}\n')
            stream.flush()
            self.connected.set()
            for raw in self._lines(stream):
                log.write(raw.decode(errors="replace"))
                log.flush()
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                if "event" in message:
                    self.events.append(message)

    @staticmethod
    def _lines(stream):
        try:
            yield from stream
        except OSError:
            return  # QEMU closed the socket as it ended

    def quit(self):
        if self.sock is not None and self.connected.is_set():
            try:
                self.sock.sendall(b'{"execute": "quit"}\n')
            except OSError:
                pass


def qemu_command(directory, code_image, vars_file, fat, fifo, qmp, gdb_port):
    """QEMU on `code_image` with the variable store `vars_file`, the FAT drive
    `fat`, COM1 to a file, QMP on `qmp`, the port trace into `fifo`, and a
    gdb stub when `gdb_port` is not 0."""
    command = [
        "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "256", "-display", "none",
        "-nic", "none", "-serial", "file:" + os.path.join(directory, "com1.log"),
        "-monitor", "none", "-qmp", f"unix:{qmp},server=on,wait=off",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code_image}",
        "-drive", f"if=pflash,format=raw,unit=1,file={vars_file}",
        "-drive", f"file=fat:rw:{fat},format=raw",
        "-d", "trace:memory_region_ops_write,trace:memory_region_ops_read", "-D", fifo,
        # The pc machine has no power-management data port, and an empty
        # port reads 0xFF, bit 6 already set. A byte port that reads a
        # value with bit 6 clear shows the driver's read-modify-write.
        "-chardev", "null,id=pmdata",
        "-device", f"isa-debugcon,iobase={PM_DATA_PORT:#x},chardev=pmdata,readback={PM_DATA_READBACK:#x}",
    ]
    if gdb_port:
        command += ["-gdb", f"tcp:127.0.0.1:{gdb_port}"]
    return command


class Boot:
    """Prepares the FAT drive, runs QEMU until `until(boot)` holds, the guest
    ends QEMU, or the timeout passes, and keeps what was observed."""

    def __init__(self, directory, loader, driver, vars_file, seeds, debugger=None):
        self.directory = directory
        self.loader = loader
        self.driver = driver
        self.vars_file = vars_file
        self.seeds = seeds
        self.debugger = debugger  # callable(boot, flag_address) -> dict of gdb addresses, or None
        self.timed_out = False
        self.qemu_returncode = None
        self.gdb_log = os.path.join(directory, "gdb.log")

    def _prepare_drive(self):
        if os.path.exists(self.directory):
            shutil.rmtree(self.directory)
        fat = os.path.join(self.directory, "fat")
        os.makedirs(os.path.join(fat, "EFI", "BOOT"))
        os.makedirs(os.path.join(fat, "kit"))
        shutil.copy(self.loader, os.path.join(fat, "EFI", "BOOT", "BOOTX64.EFI"))
        shutil.copy(self.driver, os.path.join(fat, "SetupMirrorDxe.efi"))
        for name, data in self.seeds.items():
            with open(os.path.join(fat, "kit", name + ".bin"), "wb") as seed:
                seed.write(data)
        if self.debugger is not None:
            open(os.path.join(fat, "kit", "wait-debugger"), "w").close()
        return fat

    def _command(self, fat, fifo, qmp, gdb_port):
        # -no-reboot: any reset ends QEMU, and the next boot is a QEMU of its own.
        return qemu_command(self.directory, OVMF_CODE, self.vars_file, fat, fifo, qmp, gdb_port) + ["-no-reboot"]

    def com1_lines(self):
        return [event[1] for event in self.events if event[0] == "com1"]

    def kit_lines(self):
        return [line[line.index("@kit ") + 5:] for line in self.com1_lines() if "@kit " in line]

    def shutdown_reasons(self):
        """Reasons of the SHUTDOWN events the guest caused (not the harness's quit)."""
        return [event["data"].get("reason") for event in self.qmp.events
                if event.get("event") == "SHUTDOWN" and event.get("data", {}).get("guest")]

    def _start_gdb(self, flag, gdb_port):
        addresses = self.debugger(self, flag)
        environment = dict(os.environ, HARNESS_GDB_PORT=str(gdb_port), HARNESS_FLAG=hex(flag),
                           HARNESS_GDB_LOG=self.gdb_log, **{key: hex(value) for key, value in addresses.items()})
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_debugger.py")
        return subprocess.Popen(["gdb", "-nx", "-batch", "-x", script], env=environment, preexec_fn=die_with_harness,
                                stdout=open(os.path.join(self.directory, "gdb.out"), "w"), stderr=subprocess.STDOUT)

    def run(self, until, timeout):
        fat = self._prepare_drive()
        fifo = os.path.join(self.directory, "trace.fifo")
        os.mkfifo(fifo)
        # A Unix socket path has room for about 100 characters; the work
        # directory of a deep checkout may not fit.
        socket_directory = tempfile.mkdtemp(prefix="firmware-qmp-")
        qmp_path = os.path.join(socket_directory, "qmp.sock")
        gdb_port = free_tcp_port() if self.debugger is not None else 0
        trace = TraceFilter(fifo, os.path.join(self.directory, "ports.log"))
        trace.start()
        qemu = subprocess.Popen(self._command(fat, fifo, qmp_path, gdb_port),
                                stdout=open(os.path.join(self.directory, "qemu.log"), "w"), stderr=subprocess.STDOUT,
                                preexec_fn=die_with_harness)
        self.qmp = QmpWatcher(qmp_path, os.path.join(self.directory, "qmp.log"))
        self.qmp.start()
        gdb = None
        deadline = time.monotonic() + timeout
        try:
            while qemu.poll() is None:
                self.events = trace.snapshot()
                if self.debugger is not None and gdb is None:
                    for line in self.kit_lines():
                        if line.startswith("wait-debugger "):
                            gdb = self._start_gdb(int(line.split("flag=")[1], 16), gdb_port)
                if until(self):
                    break
                if time.monotonic() > deadline:
                    self.timed_out = True
                    break
                time.sleep(0.05)
        finally:
            self.qemu_returncode = end_run(qemu, self.qmp, trace, [gdb] if gdb else [], socket_directory)
        self.events = trace.snapshot()
        return self


def end_run(qemu, qmp, trace, debuggers, socket_directory):
    """Ends QEMU (asked by QMP, then killed), waits for the trace, QMP and
    the debuggers to finish, and returns QEMU's exit status."""
    if qemu.poll() is None:
        qmp.quit()
        try:
            qemu.wait(timeout=10)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
    trace.join(timeout=30)
    qmp.join(timeout=5)
    for gdb in debuggers:
        try:
            gdb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            gdb.kill()
            gdb.wait()
    shutil.rmtree(socket_directory, ignore_errors=True)
    return qemu.returncode
