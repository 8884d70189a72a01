"""The boots of the firmware-volume path: one QEMU, without -no-reboot, on
OVMF's code image with the driver and the kit's modules in its DXE volume.
A warm reset restarts the machine in the same QEMU on the same pflash
variable store; the run ends when the guest powers off.

The kit's modules read what the harness hands them from QEMU's fw_cfg: the
seeds of the setup variables, the driver's file GUID, and whether to hold the
driver's load for the debugger. Each boot that holds it gets a gdb of its own,
armed at that boot's addresses; it detaches once it has released the halt
(or stays to the end when it also receives the driver's prints).

The observed events are cut into boots at the reset writes, so every boot
reads like a boot of the application path (qemu_boot.Boot).
"""
import os
import shutil
import subprocess
import tempfile
import time
import uuid

from qemu_boot import QmpWatcher, TraceFilter, die_with_harness, end_run, free_tcp_port, qemu_command

# Writes that reset the machine: the keyboard controller's pulse (OVMF's
# ResetSystem on the pc machine) and the reset control register.
RESET_EVENTS = {("out", 0x64, 1, 0xFE), ("out", 0xCF9, 1, 0x06)}
WAIT_LINE = "wait-debugger "


class BootPart:
    """One boot of a volume run: its events, how it ended, its gdb log."""

    def __init__(self, directory, events, reasons, gdb_log, timed_out):
        self.directory, self.events, self._reasons, self.gdb_log = directory, events, reasons, gdb_log
        self.timed_out = timed_out
        os.makedirs(directory, exist_ok=True)

    def com1_lines(self):
        return [event[1] for event in self.events if event[0] == "com1"]

    def kit_lines(self):
        return [line[line.index("@kit ") + 5:] for line in self.com1_lines() if "@kit " in line]

    def shutdown_reasons(self):
        return self._reasons


def split_boots(events):
    """The events of each boot: a boot ends with the write that resets the machine."""
    boots, current = [], []
    for event in events:
        current.append(event)
        if event[:4] in RESET_EVENTS:
            boots.append(current)
            current = []
    boots.append(current)
    return boots


class VolumeRun:
    def __init__(self, directory, firmware, boot_target, vars_file, seeds, driver_file, debugger=None,
                 detach_after_release=True):
        self.directory, self.firmware, self.boot_target, self.vars_file = directory, firmware, boot_target, vars_file
        self.seeds, self.driver_file = seeds, driver_file
        self.debugger = debugger  # callable(run, flag_address) -> dict of gdb addresses, or None
        self.detach_after_release = detach_after_release
        self.timed_out = False
        self.events = []
        self.gdb_logs = []

    def _prepare(self):
        if os.path.exists(self.directory):
            shutil.rmtree(self.directory)
        fat = os.path.join(self.directory, "fat")
        os.makedirs(os.path.join(fat, "EFI", "BOOT"))
        shutil.copy(self.boot_target, os.path.join(fat, "EFI", "BOOT", "BOOTX64.EFI"))
        handed = os.path.join(self.directory, "fw_cfg")
        os.makedirs(handed)
        files = {name + ".bin": data for name, data in self.seeds.items()}
        files["driver-file"] = uuid.UUID(self.driver_file).bytes_le
        if self.debugger is not None:
            files["wait-debugger"] = b"1"
        for name, data in files.items():
            with open(os.path.join(handed, name), "wb") as file:
                file.write(data)
        return fat, [f"name=opt/kit/{name},file={os.path.join(handed, name)}" for name in sorted(files)]

    def _command(self, fat, fw_cfg, fifo, qmp, gdb_port):
        command = qemu_command(self.directory, self.firmware, self.vars_file, fat, fifo, qmp, gdb_port)
        for item in fw_cfg:
            command += ["-fw_cfg", item]
        return command

    def com1_lines(self):
        return [event[1] for event in self.events if event[0] == "com1"]

    def kit_lines(self):
        return [line[line.index("@kit ") + 5:] for line in self.com1_lines() if "@kit " in line]

    def _start_gdb(self, flag, gdb_port):
        addresses = self.debugger(self, flag)
        log = os.path.join(self.directory, f"gdb-{len(self.gdb_logs) + 1}.log")
        self.gdb_logs.append(log)
        environment = dict(os.environ, HARNESS_GDB_PORT=str(gdb_port), HARNESS_FLAG=hex(flag), HARNESS_GDB_LOG=log,
                           HARNESS_DETACH_AFTER_RELEASE="1" if self.detach_after_release else "0",
                           **{key: hex(value) for key, value in addresses.items()})
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_debugger.py")
        output = open(os.path.join(self.directory, f"gdb-{len(self.gdb_logs)}.out"), "w")
        return subprocess.Popen(["gdb", "-nx", "-batch", "-x", script], env=environment, preexec_fn=die_with_harness,
                                stdout=output, stderr=subprocess.STDOUT)

    def run(self, until, timeout):
        fat, fw_cfg = self._prepare()
        fifo = os.path.join(self.directory, "trace.fifo")
        os.mkfifo(fifo)
        socket_directory = tempfile.mkdtemp(prefix="firmware-qmp-")
        qmp_path = os.path.join(socket_directory, "qmp.sock")
        gdb_port = free_tcp_port() if self.debugger is not None else 0
        trace = TraceFilter(fifo, os.path.join(self.directory, "ports.log"))
        trace.start()
        started = time.monotonic()
        self.started_at = time.time()
        qemu = subprocess.Popen(self._command(fat, fw_cfg, fifo, qmp_path, gdb_port),
                                stdout=open(os.path.join(self.directory, "qemu.log"), "w"), stderr=subprocess.STDOUT,
                                preexec_fn=die_with_harness)
        self.qmp = QmpWatcher(qmp_path, os.path.join(self.directory, "qmp.log"))
        self.qmp.start()
        debuggers = []
        deadline = time.monotonic() + timeout
        try:
            while qemu.poll() is None:
                self.events = trace.snapshot()
                if self.debugger is not None:
                    waits = [line for line in self.kit_lines() if line.startswith(WAIT_LINE)]
                    # One debugger per held boot, after the last one has gone.
                    if len(waits) > len(debuggers) and all(gdb.poll() is not None for gdb in debuggers):
                        debuggers.append(self._start_gdb(int(waits[len(debuggers)].split("flag=")[1], 16), gdb_port))
                if until(self):
                    break
                if time.monotonic() > deadline:
                    self.timed_out = True
                    break
                time.sleep(0.05)
        finally:
            self.seconds = time.monotonic() - started
            self.ended_at = time.time()
            end_run(qemu, self.qmp, trace, debuggers, socket_directory)
        self.events = trace.snapshot()
        return self

    def guest_events(self):
        return [event for event in self.qmp.events if event.get("data", {}).get("guest")]

    def boots(self, names):
        """The run cut into boots, named in order; a boot past `names` is
        named by its number."""
        parts = split_boots(self.events)
        shutdowns = [event["data"].get("reason") for event in self.guest_events() if event.get("event") == "SHUTDOWN"]
        boots = []
        for index, events in enumerate(parts):
            name = names[index] if index < len(names) else f"boot{index + 1}"
            last = index == len(parts) - 1
            reasons = shutdowns if last else ["guest-reset"]
            gdb_log = self.gdb_logs[index] if index < len(self.gdb_logs) else os.path.join(self.directory, "no-gdb.log")
            boots.append(BootPart(os.path.join(self.directory, name), events, reasons, gdb_log,
                                  self.timed_out and last))
        return boots

    def boot_seconds(self):
        """How long each boot took, from QEMU's start through each guest
        reset (QMP's wall-clock stamps of the RESET events) to the end."""
        stamps = [event["timestamp"]["seconds"] + event["timestamp"]["microseconds"] / 1e6
                  for event in self.guest_events() if event.get("event") == "RESET" and "timestamp" in event]
        marks = [self.started_at] + stamps + [self.ended_at]
        return [later - earlier for earlier, later in zip(marks, marks[1:])]

    def resets(self):
        return [event["data"].get("reason") for event in self.guest_events() if event.get("event") == "RESET"]
