#!/usr/bin/env python3
"""The driver image in real UEFI firmware: OVMF under QEMU (TCG), booted as
often as a scenario needs on one variable store, on one of two paths
(--path): "application", the guest kit's BOOTX64.EFI loading the driver from
a FAT drive, one QEMU per boot; or "volume", the driver and the kit's modules
dispatched by OVMF's DXE core from the DXE volume of a built code image
(--firmware), every boot in one QEMU through real resets (volume_boot.py).
Every scenario checks what COM1, QMP, the port trace and the pflash variable
file show and exits non-zero with the failed checks listed.

Scenarios:
  no-debugger   the resume-script constructor halts with 0x00090869 (TCG reads
                MSR 0xC0010058 as 0); the code stays on ports 0xE0 and 0x80
                and the boot goes no further.
  mirror-cycle  gdb plays the hardware debugger and releases the halt. The
                differing Setup fields are mirrored into the store, the tokens
                are pushed in map order, the platform warm-resets; the next
                boot is quiet and sets bit 6 of power-management register 0xBB.
  debug-print   an image built with DebugPrintEnable=1 on a quiet boot: the
                driver's messages reach COM1, the marker port and the debugger.

Setup and KivSetupSSP are seeded with bytes drawn from a seed that the run
prints (--seed, or FIRMWARE_SEED in the environment, replays it). The platform
model (--dxesim) boots the same store on the same machine, and OVMF's token
calls and final mirror must equal the model's. In every scenario OVMF must
have loaded the image as a boot-service driver; with --patched-subsystem the
image's subsystem is changed first and the scenario passes only when that
check fails.
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from image_map import DriverImageMap  # noqa: E402
from pe_subsystem import SUBSYSTEMS, patched_subsystem_copy  # noqa: E402
from qemu_boot import OVMF_CODE, OVMF_VARS, PM_DATA_PORT, PM_DATA_READBACK, Boot  # noqa: E402
from variable_store import StoreError, read_file as read_variable_store  # noqa: E402
from volume_boot import BootPart, VolumeRun  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from FirmwareModules import DRIVER_DEPEX, DRIVER_FILE_GUID, NEVER_INSTALLED_PROTOCOL  # noqa: E402

SETUP_SIZE = 4026
SETUP_SSP_SIZE = 1668
HALT_DISPLAY_PORT = 0xE0
POST_PORT = 0x80
HALT_MARK = 0xDEAD
MMIO_CHECK_HALT = 0x00090869
PM_INDEX_PORT, PM_REGISTER, PM_BIT = 0xCD6, 0xBB, 0x40
VARIABLE_GUIDS = {"Setup": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
                  "KivSetupSSP": "3A997502-647A-4C82-998E-52EF9486A247"}
LATE_CALLBACKS = ("SetupMirrorTokenCallBack", "PmRegisterCallBack")
S3_HANDOVER_GUID = bytes.fromhex("f061405c51d0434fbc235e5e89b3cec0")
# A warm reset on QEMU's pc machine: OVMF's ResetSystem pulses the keyboard
# controller's reset line; the driver's own fallback is 0x06 to 0xCF9.
RESET_WRITES = {(0x64, 1, 0xFE), (0xCF9, 1, 0x06)}
# Bytes of the variables that the boot logs show beside each report.
SHOWN_VARIABLE_BYTES = {"Setup": (0x18F, 0xFB8), "KivSetupSSP": (0x0D1, 0x0D2, 0x23D)}
BOOT_TIMEOUT = 50
HALT_WATCH_SECONDS = 3
SEED_VARIABLE = "FIRMWARE_SEED"
# What LoadImage gives a boot-service driver (subsystem 11): its code and data
# live in boot-services memory (EFI_MEMORY_TYPE 3 and 4). An application gets
# loader code and data and is unloaded when its entry point returns.
BOOT_SERVICES_CODE, BOOT_SERVICES_DATA = 0x3, 0x4
LOADED_AS_DRIVER = "loaded as a boot-service driver"
# How OVMF's exception handler starts its report on COM1; the firmware then stops.
OVMF_EXCEPTION = "!!!! X64 Exception"


BOOT_LABEL = re.compile(r"^boot ?(\d+)")
RUN_BLOCK = "the run as a whole"


class Checks:
    """The checks of a scenario, kept by block: one per boot (a check that
    starts with "boot N" or "bootN" belongs to boot N) and one for the run,
    so each boot's log and checks print together at the end."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.blocks = {}
        self.logs = {}

    @staticmethod
    def block_of(what):
        match = BOOT_LABEL.match(what)
        return f"boot {match.group(1)}" if match else RUN_BLOCK

    def expect(self, condition, what):
        self.blocks.setdefault(self.block_of(what), []).append(("  ok    " if condition else "  FAIL  ") + what)
        if not condition:
            self.failures.append(what)
        return condition

    def log(self, name, lines):
        self.logs[self.block_of(name)] = lines

    def print_blocks(self):
        boots = sorted((block for block in set(self.blocks) | set(self.logs) if block != RUN_BLOCK),
                       key=lambda block: int(block.split()[1]))
        for block in boots + ([RUN_BLOCK] if RUN_BLOCK in self.blocks else []):
            print(block)
            for line in self.logs.get(block, []) + self.blocks.get(block, []):
                print(line)


DISPATCHED = "dispatched from the volume"
CONSOLE_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|[\x00-\x1f]")


def cannot_pass(boot):
    """Wrong memory types, or an exception report on COM1."""
    return bool(loaded_memory_types(boot) and not loaded_as_driver(boot)) or any(
        OVMF_EXCEPTION in line for line in boot.com1_lines())


def parse_kit(line):
    """'topic words key=value ...' -> (topic, {key: value})."""
    words, fields = [], {}
    for part in line.split():
        if "=" in part:
            key, value = part.split("=", 1)
            fields[key] = value
        else:
            words.append(part)
    return " ".join(words), fields


def kit_records(boot):
    return [parse_kit(line) for line in boot.kit_lines()]


def first_index(boot, prefix):
    for index, event in enumerate(boot.events):
        if event[0] == "com1" and ("@kit " + prefix) in event[1]:
            return index
    return None


def variable(boot, name, occurrence=0):
    found = [fields for topic, fields in kit_records(boot) if topic == "var" and fields.get("name") == name]
    if len(found) <= occurrence or "data" not in found[occurrence]:
        return None
    return bytes.fromhex(found[occurrence]["data"])


def halt_cycle(code):
    pattern = (HALT_MARK << 48) | (code << 16)
    mask = (1 << 64) - 1
    return [(((pattern << (8 * k)) | (pattern >> (64 - 8 * k))) & mask) & 0xFFFFFFFF for k in range(1, 7)]


def post_writes_after(boot, start):
    return [event for event in boot.events[start:] if event[0] == "out" and event[1] in (POST_PORT, HALT_DISPLAY_PORT)]


def halt_shown(boot, code, cycles=2):
    """The halt display: 0xDEAD on 0xE0, the code on 0x80, then the code
    scrolling by, `cycles` times round."""
    writes = post_writes_after(boot, 0)
    wanted = [("out", HALT_DISPLAY_PORT, 2, HALT_MARK), ("out", POST_PORT, 4, code)] + [
        ("out", POST_PORT, 4, value) for value in halt_cycle(code)] * cycles
    for start in range(len(writes)):
        if writes[start][:4] == wanted[0] and [w[:4] for w in writes[start:start + len(wanted)]] == wanted:
            return True
    return False


def varied_records(seed):
    """Setup and its mirror as independent random bytes drawn from `seed`: the
    listed fields differ, and every byte has a value of its own, so a field
    read or written at a slipped offset changes what the firmware ends with."""
    rng = random.Random(seed)
    return {"Setup": rng.randbytes(SETUP_SIZE), "KivSetupSSP": rng.randbytes(SETUP_SSP_SIZE)}


def loaded_memory_types(boot):
    """(code type, data type) of each image the kit loaded in the boot."""
    return [(int(fields["code-type"], 16), int(fields["data-type"], 16)) for topic, fields in kit_records(boot)
            if topic == "driver loaded" and "code-type" in fields and "data-type" in fields]


def loaded_as_driver(boot):
    return loaded_memory_types(boot) == [(BOOT_SERVICES_CODE, BOOT_SERVICES_DATA)]


class Scenario:
    def __init__(self, arguments):
        self.arguments = arguments
        self.work = os.path.abspath(os.path.join(arguments.work, arguments.scenario))
        if os.path.exists(self.work):
            shutil.rmtree(self.work)
        os.makedirs(self.work)
        self.vars_file = os.path.join(self.work, "OVMF_VARS_4M.fd")
        shutil.copy(OVMF_VARS, self.vars_file)
        self.checks = Checks(arguments.scenario)
        self.seed = arguments.seed
        self.seconds = []
        self.driver, self.debug_driver = arguments.driver, arguments.debug_driver
        if arguments.patched_subsystem is not None:
            self.driver = patched_subsystem_copy(arguments.driver, self.work, arguments.patched_subsystem)
            if arguments.debug_driver:
                self.debug_driver = patched_subsystem_copy(arguments.debug_driver, os.path.join(self.work, "debug"),
                                                           arguments.patched_subsystem)

    def image_map(self, driver, driver_map):
        return DriverImageMap(driver, driver_map)

    def debugger_for(self, driver, driver_map, receive_prints):
        image = self.image_map(driver, driver_map)
        query, release = image.debugger_query_cpuid()
        signal = image.print_signal_out() if receive_prints else None

        def addresses(boot, flag):
            base = None
            for topic, fields in kit_records(boot):
                if topic == "driver loaded" and "base" in fields:
                    base = int(fields["base"], 16)
            result = {"HARNESS_QUERY": base + query, "HARNESS_RELEASE": base + release}
            if signal is not None:
                result["HARNESS_SIGNAL"] = base + signal
            return result

        return addresses

    def boot(self, name, driver, seeds, debugger, until, timeout=BOOT_TIMEOUT):
        boot = Boot(os.path.join(self.work, name), self.arguments.loader, driver, self.vars_file, seeds, debugger)
        started = time.monotonic()
        # A boot that cannot pass is not watched to its timeout.
        boot.run(lambda running: until(running) or cannot_pass(running), timeout)
        self.seconds.append((name, time.monotonic() - started))
        self.checked_boot(name, boot, timeout)
        return boot

    def boots(self, names, driver, seeds, debugger, until, firmware=None, detach_after_release=True):
        """The boots `names`, each run until `until` holds: on the application
        path one QEMU each; on the volume path one QEMU for all of them, cut
        at its resets. Always as many boots as names (an empty one for each
        boot that never came)."""
        if self.arguments.path == "application":
            return [self.boot(name, driver, seeds, debugger, until) for name in names]
        timeout = BOOT_TIMEOUT * len(names)
        run = VolumeRun(os.path.join(self.work, "volume"), firmware or self.arguments.firmware,
                        self.arguments.boot_target, self.vars_file, seeds, DRIVER_FILE_GUID, debugger,
                        detach_after_release)
        parts = []

        def done(running):
            parts[:] = running.boots(names)
            return until(parts[-1]) and len(parts) >= len(names) or any(cannot_pass(part) for part in parts)

        run.run(done, timeout)
        for name, seconds in zip(names, run.boot_seconds()):
            self.seconds.append((f"{name} (one QEMU, {run.seconds:.1f} s in all)", seconds))
        found = run.boots(names)
        self.checks.expect(len(found) == len(names), f"{len(found)} boot(s) in the one QEMU run, expected "
                           f"{len(names)} ({len(run.resets())} guest reset(s) reported by QMP)")
        while len(found) < len(names):
            found.append(BootPart(os.path.join(run.directory, names[len(found)]), [], [],
                                  os.path.join(run.directory, "no-gdb.log"), False))
        for name, part in zip(names, found[:len(names)]):
            self.checked_boot(name, part, timeout)
        return found[:len(names)]

    def checked_boot(self, name, boot, timeout):
        log = render_log(boot, self.gdb_log(boot))
        with open(os.path.join(boot.directory, "boot.log"), "w") as file:
            file.write("\n".join(log) + "\n")
        if self.arguments.show_log:
            self.checks.log(name, condense(log))
        if not self.checks.expect(not boot.timed_out, f"{name}: ended within {timeout} s"):
            for output in sorted(name for name in os.listdir(os.path.dirname(boot.gdb_log) or ".")
                                 if name.startswith("gdb") and name.endswith(".out")):
                with open(os.path.join(os.path.dirname(boot.gdb_log), output)) as file:
                    print("  gdb said:\n" + "".join("    " + line for line in file.readlines()[-10:]))
        if not boot.events:
            return
        self.checks.expect(loaded_as_driver(boot), f"{name}: {LOADED_AS_DRIVER}: code and data in boot-services "
                           f"memory ({loaded_memory_types(boot)})")
        exception = [line for line in boot.com1_lines() if OVMF_EXCEPTION in line]
        self.checks.expect(not exception, f"{name}: no processor exception ({exception[:1]})")

    def dispatched(self, boot, name):
        """On the volume path: the DXE core dispatched the driver from the
        volume. On the application path: the kit started it and its entry
        point returned EFI_SUCCESS."""
        if self.arguments.path == "application":
            return self.checks.expect(any(topic == "driver started" and fields.get("status") == "0x0"
                                          for topic, fields in kit_records(boot)),
                                      f"{name}: the driver's entry point returned EFI_SUCCESS")
        loaded = [fields for topic, fields in kit_records(boot) if topic == "driver loaded"]
        return self.checks.expect(bool(loaded) and loaded[0].get("file") == DRIVER_FILE_GUID,
                                  f"{name}: {DISPATCHED}: the DXE core loaded file {DRIVER_FILE_GUID} from the "
                                  f"volume" + ("" if loaded else " (never dispatched: nothing loaded it)"))

    def gdb_log(self, boot):
        if not os.path.exists(boot.gdb_log):
            return []
        with open(boot.gdb_log) as log:
            return log.read().splitlines()


PORT_NAMES = {0x80: "POST code", 0xE0: "halt display", 0xCD6: "PM index", 0xCD7: "PM data", 0xCF9: "reset control",
              0x64: "keyboard controller", 0x99CC: "debugger signal", 0xFFED: "debugger buffered"}
# Byte strings longer than this are shortened on the terminal.
SHOWN_HEX_DIGITS = 48
RUN_PREFIXES = ("kit: token op=set", "port 0x0080", "kit: image loaded")
RUN_LINES_SHOWN = 3


def annotate_variable(line):
    topic, fields = parse_kit(line)
    if topic != "var" or "data" not in fields:
        return line
    data = bytes.fromhex(fields["data"])
    shown = [f"[{offset:#05x}]={data[offset]:#04x}" for offset in SHOWN_VARIABLE_BYTES.get(fields["name"], ())
             if offset < len(data)]
    return " ".join([line] + shown)


def place_debugger_lines(log, gdb_lines):
    """Puts each debugger action after the guest output that caused it: a
    release after the halt code it answered, a print after the marker-port
    frame of the same message. Order within each stream is exact."""
    placed = list(log)
    anchor = 0
    for line in gdb_lines:
        if line.startswith("query code="):
            code = int(line.split("=")[1], 16)
            target = f"port 0x0080 <- {code:#010x}"
        elif line.startswith("print "):
            target = "port 0x0080 <- 0x5f454e44"
        elif line == "attached":
            target = "kit: wait-debugger"
        else:
            target = None
        if target is not None:
            for index in range(anchor, len(placed)):
                if placed[index].startswith(target):
                    anchor = index + 1
                    break
        if line.startswith("print "):
            length, text = line.split(" ")[1], bytes.fromhex(line.split("text=")[1])
            line = f"print {length} text={text.decode('latin-1')!r}"
        placed.insert(anchor, f"debugger: {line}")
        anchor += 1
    return placed


def render_log(boot, gdb_lines):
    """What the boot showed, in order: the kit's lines, the watched port
    accesses, the debugger's actions and how QEMU ended."""
    log = []
    for event in boot.events:
        if event[0] == "com1":
            if "@kit " in event[1]:
                log.append("kit: " + annotate_variable(event[1][event[1].index("@kit ") + 5:]))
            elif event[1].strip() and "\x1b" not in event[1]:
                log.append("com1: " + event[1].strip())
        elif event[0] == "dropped":
            log.append(f"port {event[1]:#06x} ... {event[2]} more writes, not kept")
        else:
            kind, port, size, value = event
            arrow = "<-" if kind == "out" else "->"
            log.append(f"port {port:#06x} {arrow} {value:#0{2 + 2 * size}x} ({size * 8}-bit, {PORT_NAMES.get(port, '')})")
    log = place_debugger_lines(log, gdb_lines)
    for reason in boot.shutdown_reasons():
        log.append(f"qemu: SHUTDOWN {reason}")
    if boot.timed_out or not boot.shutdown_reasons():
        log.append("qemu: stopped by the harness")
    return log


def shorten(word):
    if "=" not in word or len(word) <= word.index("=") + 1 + SHOWN_HEX_DIGITS:
        return word
    key, value = word.split("=", 1)
    return f"{key}={value[:SHOWN_HEX_DIGITS]}...({len(value) // 2} bytes)"


def condense(log):
    """The log for people: long byte strings cut, long runs of token writes or
    POST codes cut to their first lines and a count."""
    shown, run_key, run_length = [], None, 0
    for line in log:
        line = " ".join(shorten(word) for word in line.split(" "))
        key = " ".join(line.split(" ")[:3]) if line.startswith(RUN_PREFIXES) else line
        if key == run_key:
            run_length += 1
        else:
            if run_length > RUN_LINES_SHOWN:
                shown.append(f"      ... {run_length - RUN_LINES_SHOWN} more like it")
            run_key, run_length = key, 1
        if run_length <= RUN_LINES_SHOWN:
            shown.append("    " + line)
    if run_length > RUN_LINES_SHOWN:
        shown.append(f"      ... {run_length - RUN_LINES_SHOWN} more like it")
    return shown


def guest_ended(boot):
    return bool(boot.shutdown_reasons())


def run_no_debugger(scenario):
    check = scenario.checks.expect

    seen = []

    # Once the halt shows, the boot runs on for a while to show that nothing
    # else follows.
    def until(boot):
        if guest_ended(boot):
            return True
        if not seen and halt_shown(boot, MMIO_CHECK_HALT):
            seen.append(time.monotonic())
        return bool(seen) and time.monotonic() - seen[0] > HALT_WATCH_SECONDS

    seeds = varied_records(scenario.seed)
    (boot,) = scenario.boots(["boot1"], scenario.driver, seeds, None, until)
    check(variable(boot, "Setup") == seeds["Setup"] and variable(boot, "KivSetupSSP") == seeds["KivSetupSSP"],
          "the kit seeded Setup and KivSetupSSP")
    if scenario.arguments.path == "application":
        start = first_index(boot, "driver starting")
        check(start is not None, "the kit loaded the driver and started it")
    else:
        start = first_index(boot, "driver loaded")
        scenario.dispatched(boot, "boot 1")
    check(halt_shown(boot, MMIO_CHECK_HALT, cycles=10),
          "0xDEAD on port 0xE0, 0x00090869 on port 0x80, then the code scrolls on port 0x80 (ten cycles seen)")
    check(first_index(boot, "driver started") is None, "StartImage never returns: the boot goes no further")
    check(not boot.shutdown_reasons(), "no reset and no shutdown")
    later = [event for event in boot.events[start or 0:] if event[0] == "out" and event[1] not in (
        POST_PORT, HALT_DISPLAY_PORT)]
    check(later == [], f"no other watched port written after the start ({later[:4]})")

    # The model on the same machine: MSR 0xC0010058 reads 0 and no debugger answers.
    model = run_model(scenario, "model", seeds, {"mmio_config_msr": 0}, until_quiet=False)
    if check(model is not None, "the platform model ran the same store"):
        ends = [[(r["reason"], r.get("code")) for r in boot if r["kind"] == "boot_end"] for boot in model.boots]
        check(ends[:1] == [[("halt", f"{MMIO_CHECK_HALT:#x}")]] and model.boots[1] == [],
              f"model: the one boot ends in the same halt as in OVMF ({ends[:2]})")
        check(model_token_calls(model.boots[0]) == kit_token_calls(boot),
              "model: the same token service calls as the image in OVMF (none before the halt)")
        check(model.variables == seeds, "model: the halt leaves the store as seeded")


def token_lines(boot):
    return [" ".join(f"{key}={value}" for key, value in fields.items())
            for topic, fields in kit_records(boot) if topic == "token" and fields.get("op") != "installed"]


def expected_tokens(scenario, mirror):
    path = os.path.join(scenario.work, "mirror-after-boot1.bin")
    with open(path, "wb") as record:
        record.write(mirror)
    result = subprocess.run([scenario.arguments.expect_tokens, path], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{scenario.arguments.expect_tokens} failed: {result.stderr}")
    return result.stdout.split("\n")[:-1]


def show_events(events):
    return ", ".join(f"{kind} {port:#x}/{size * 8} {value:#x}" for kind, port, size, value in events)


def pm_register_writes(boot, start, end):
    return [event[:4] for event in boot.events[start:end] if event[1] in (PM_INDEX_PORT, PM_DATA_PORT)
            and event[0] in ("out", "in")]


def first_difference(left, right):
    if left is None or right is None:
        return "missing"
    if len(left) != len(right):
        return f"{len(left)} bytes against {len(right)}"
    for offset, (a, b) in enumerate(zip(left, right)):
        if a != b:
            return f"first at {offset:#05x}: {a:#04x} against {b:#04x}"
    return "equal"


# The model's machine where the harness's debugger releases the halt of the
# resume-script constructor, and the PM data port reads what QEMU's reads.
MODEL_WITH_DEBUGGER = {"mmio_config_msr": 0, "machine": {"debugger_answer": 1},
                       "pm_registers": {f"{PM_REGISTER:#x}": f"{PM_DATA_READBACK:#x}"}}


def run_mirror_cycle(scenario):
    check = scenario.checks.expect
    arguments = scenario.arguments
    debugger = scenario.debugger_for(scenario.driver, arguments.driver_map, receive_prints=False)
    seeds = varied_records(scenario.seed)

    boot1, boot2 = scenario.boots(["boot1", "boot2"], scenario.driver, seeds, debugger, guest_ended)
    check(variable(boot1, "Setup") == seeds["Setup"] and variable(boot1, "KivSetupSSP") == seeds["KivSetupSSP"],
          "boot 1: the kit seeded Setup and KivSetupSSP")
    for name, boot in (("boot 1", boot1), ("boot 2", boot2)):
        gdb = scenario.gdb_log(boot)
        check(f"query code={MMIO_CHECK_HALT:#010x}" in gdb and "release si=0x1" in gdb,
              f"{name}: the debugger saw the halt 0x00090869 and released it")
        scenario.dispatched(boot, name)
        if scenario.arguments.path == "volume":
            check_dispatch_order(scenario, boot, name)
    tokens = token_lines(boot1)
    check(boot1.shutdown_reasons() == ["guest-reset"], f"boot 1 ends in a guest reset ({boot1.shutdown_reasons()})")
    resets = [event[1:4] for event in boot1.events if event[0] == "out" and event[1:4] in RESET_WRITES]
    check(len(resets) == 1, f"boot 1: one reset write ({show_events(('out',) + r for r in resets)}): "
          "OVMF's ResetSystem, so the driver's own "
          "0x06 to 0xCF9 never runs")
    check(first_index(boot1, "trigger installed") is None,
          "boot 1: the reset came from the token callback, inside the trigger installation")

    mirror = variable(boot2, "KivSetupSSP")
    check(mirror is not None and len(mirror) == SETUP_SSP_SIZE, "boot 2: KivSetupSSP is in the store, 1,668 bytes")
    if mirror is not None:
        check(mirror != seeds["KivSetupSSP"], "boot 2: the store holds a mirror changed by boot 1")
        if not arguments.without_model:
            expected = expected_tokens(scenario, mirror)
            check(tokens == expected,
                  f"boot 1: {len(tokens)} token service calls, the same calls in the same order as the token map "
                  f"gives for the stored mirror ({len(expected)})")
        sets = [line for line in tokens if line.startswith("op=set")]
        check(tokens[:2] == ["op=open", "op=begin scope=0x3"] and tokens[-2:] == ["op=finish", "op=close"]
              and sets and all("scope=0x3" in line for line in sets),
              f"boot 1: open, begin with scope 3, {len(sets)} setters with scope 3, finish, close")
    check(token_lines(boot2) == [], "boot 2 is quiet: no token service call")
    check(variable(boot2, "KivSetupSSP", 1) == mirror, "boot 2 is quiet: it leaves the mirror as it found it")
    check(boot2.shutdown_reasons() == ["guest-shutdown"], f"boot 2 runs to the kit's shutdown "
          f"({boot2.shutdown_reasons()})")
    start, end = first_index(boot2, "trigger installing"), first_index(boot2, "trigger installed")
    if check(start is not None and end is not None, "boot 2: the trigger protocol was installed"):
        writes = pm_register_writes(boot2, start, end)
        expected = [("out", PM_INDEX_PORT, 1, PM_REGISTER), ("in", PM_DATA_PORT, 1, PM_DATA_READBACK),
                    ("out", PM_DATA_PORT, 1, PM_DATA_READBACK | PM_BIT)]
        check(writes == expected, f"boot 2: 0xBB to 0xCD6, then {PM_DATA_READBACK:#04x} read from 0xCD7 and "
              f"{PM_DATA_READBACK | PM_BIT:#04x} written back ({show_events(writes)})")
    handover = [fields for topic, fields in kit_records(boot2) if topic == "smm communicate"]
    private = [fields["value"] for topic, fields in kit_records(boot2)
               if topic == "pcd" and fields.get("op") == "set64" and fields.get("token") == "0x23F"]
    if check(len(handover) == 1 and len(private) == 1, "boot 2: at Ready To Boot the table was handed to SMM once"):
        message = bytes.fromhex(handover[0]["message"])
        address = int(private[0], 16)
        check(handover[0]["size"] == "0x28" and message[:16] == S3_HANDOVER_GUID
              and message[16:40] == (16).to_bytes(8, "little") + (1).to_bytes(4, "little") + bytes(4)
              + address.to_bytes(8, "little"),
              "boot 2: handover of 40 bytes: GUID, length 16, request 1, the private data published in token 575")
        check(handover[0].get("table-end-marker") == "0xFFFF", "boot 2: the table was closed with 0xFFFF")
    after = [fields for topic, fields in kit_records(boot2) if topic == "s3 state" and fields["when"] ==
             "after-ready-to-boot"]
    check(after and after[0].get("closed") == "0x1", "boot 2: the private data is marked closed")
    check_store_after_power_off(scenario, seeds, variable(boot2, "KivSetupSSP", 1))
    if not arguments.without_model:
        compare_cycle_with_model(scenario, seeds, boot1, boot2)


def check_store_after_power_off(scenario, seeds, reported):
    """The pflash variable file, read after QEMU has gone, holds what the
    firmware reported last."""
    try:
        stored = read_variable_store(scenario.vars_file)
    except (OSError, StoreError) as error:
        scenario.checks.expect(False, f"the variable store could be read from the pflash file ({error})")
        return
    setup = stored.get(("Setup", VARIABLE_GUIDS["Setup"]), (None, None))
    mirror = stored.get(("KivSetupSSP", VARIABLE_GUIDS["KivSetupSSP"]), (None, None))
    scenario.checks.expect(setup == (7, seeds["Setup"]) and mirror[0] == 7 and mirror[1] == reported,
                           "after power-off the pflash file holds Setup as seeded and the mirror OVMF reported last, "
                           f"both with attributes 7 ({first_difference(mirror[1], reported)})")


# Names the watch module gives the protocols of the driver's expression.
WATCHED_PROTOCOLS = {"1E5668E2-8481-11D4-BCF1-0080C73C8881": "variable-arch",
                     "6441F818-6362-4E44-B570-7DBA31DD2453": "variable-write-arch",
                     "27CFAC88-46CC-11D4-9A38-0090273FC14D": "reset-arch",
                     "11B34006-D85B-4D0A-A290-D5A571310EF7": "pcd"}


def check_dispatch_order(scenario, boot, name):
    """As the watch module saw it: every protocol of the driver's expression
    before the driver's load; the modules ordered before the driver (seed, PCD
    layer) before it, those ordered after it (resume-script table, trigger)
    after it, in that order; all of it before End of DXE, which the platform's
    boot manager signals as it starts (a boot that resets at the trigger never
    gets there)."""
    records = kit_records(boot)

    def index(predicate):
        return next((at for at, (topic, fields) in enumerate(records) if predicate(topic, fields)), None)

    driver = index(lambda topic, fields: topic == "driver loaded")
    protocols = [index(lambda topic, fields, wanted=wanted: topic == "protocol" and fields.get("name") == wanted)
                 for guid, wanted in WATCHED_PROTOCOLS.items() if ("PUSH", guid) in DRIVER_DEPEX]
    before = [index(lambda topic, fields: topic == "seed" or (topic == "var" and fields.get("name") == "Setup")),
              index(lambda topic, fields: topic == "pcd layer")]
    after = [index(lambda topic, fields: topic == "s3 build"), index(lambda topic, fields: topic == "trigger installing")]
    end_of_dxe = index(lambda topic, fields: topic == "end-of-dxe")
    order = protocols + before + [driver] + after
    reset = boot.shutdown_reasons() == ["guest-reset"]
    known = None not in order and (reset or end_of_dxe is not None)
    scenario.checks.expect(known and all(at < driver for at in protocols + before) and driver < after[0] < after[1]
                           and (reset or max(order) < end_of_dxe),
                           f"{name}: dispatch order: the expression's {len(protocols)} protocols, the seed and PCD "
                           f"layer modules, the driver, the table builder, the trigger, then "
                           + ("the reset, before End of DXE" if reset else "End of DXE")
                           + f" ({order + [end_of_dxe]})")


KIT_TOKEN_OPS = {"open": "OpenTokenService", "begin": "BeginTokenWrites", "finish": "FinishTokenWrites",
                 "close": "CloseTokenService"}


def kit_token_calls(boot):
    """The token service calls of a boot as (operation, scope, token, value)."""
    calls = []
    for topic, fields in kit_records(boot):
        if topic != "token" or fields.get("op") in ("unused-slot", "installed"):
            continue
        operation = fields["setter"] if fields["op"] == "set" else KIT_TOKEN_OPS[fields["op"]]
        calls.append((operation,) + tuple(int(fields[key], 16) if key in fields else None
                                          for key in ("scope", "id", "value")))
    return calls


def model_token_calls(records):
    return [(record["op"], record.get("scope"), int(record["token"], 16) if "token" in record else None,
             int(record["value"], 16) if "value" in record else None) for record in records
            if record["kind"] == "token"]


class ModelRun:
    """The boots of one dxesim run (records of boots 1, 2, 3) and the setup
    variables its store holds afterwards."""

    def __init__(self, boots, variables):
        self.boots = boots
        self.variables = variables


def run_model(scenario, name, seeds, machine, until_quiet=True):
    """The seeded store in the platform model, on the machine that `machine`
    (a dxesim scenario) describes: one boot, or boots until one ends without
    a reset."""
    directory = os.path.join(scenario.work, name)
    os.makedirs(directory)
    store, model_scenario, trace = (os.path.join(directory, name) for name in ("store.json", "scenario.json",
                                                                               "trace.jsonl"))
    with open(store, "w") as file:
        json.dump({"variables": [{"name": name, "guid": guid, "attributes": 7, "data": seeds[name].hex()}
                                 for name, guid in VARIABLE_GUIDS.items()]}, file)
    with open(model_scenario, "w") as file:
        json.dump(machine, file)
    command = [scenario.arguments.dxesim, "boot", "--store", store, "--scenario", model_scenario, "--trace", trace,
               "--log", os.path.join(directory, "model.log")] + (["--until-quiet"] if until_quiet else [])
    result = subprocess.run(command, capture_output=True, text=True)
    with open(os.path.join(directory, "dxesim.out"), "w") as file:
        file.write(result.stdout + result.stderr)
    if not os.path.exists(trace):
        return None
    with open(trace) as file:
        records = [json.loads(line) for line in file]
    with open(store) as file:
        variables = {entry["name"]: bytes.fromhex(entry["data"]) for entry in json.load(file)["variables"]
                     if entry["name"] in VARIABLE_GUIDS}
    return ModelRun([[record for record in records if record["boot"] == number] for number in (1, 2, 3)], variables)


def compare_cycle_with_model(scenario, seeds, boot1, boot2):
    check = scenario.checks.expect
    model = run_model(scenario, "model", seeds, MODEL_WITH_DEBUGGER)
    if not check(model is not None, "the platform model ran the same store"):
        return
    boots = model.boots
    ends = [[(r["reason"], r.get("reset_type")) for r in boot if r["kind"] == "boot_end"] for boot in boots]
    check(ends == [[("reset", "warm")], [("completed", None)], []],
          f"model: a warm reset, then a boot without reset, as in OVMF ({ends})")
    check(model_token_calls(boots[0]) == kit_token_calls(boot1),
          f"model: boot 1 makes the same {len(kit_token_calls(boot1))} token service calls, in the same order, "
          "as the image in OVMF")
    final = variable(boot2, "KivSetupSSP", 1)
    check(model.variables.get("KivSetupSSP") == final,
          f"model: OVMF's final mirror equals the model's, byte for byte "
          f"({first_difference(final, model.variables.get('KivSetupSSP'))})")
    check(model.variables.get("Setup") == variable(boot2, "Setup", 1) == seeds["Setup"],
          "model: Setup stays as seeded, in OVMF and in the model")
    notifies = [[r["notify"] for r in boot if r["kind"] == "event_notify" and r["notify"] in LATE_CALLBACKS]
                for boot in boots[:2]]
    check(notifies == [["SetupMirrorTokenCallBack"], ["PmRegisterCallBack"]],
          f"model: as in OVMF, the token callback runs first and its reset leaves the PM callback out ({notifies})")
    model_pm = [(r["dir"], int(r["port"], 16), r["width"] // 8, int(r["value"], 16)) for r in boots[1]
                if r["kind"] == "io" and int(r["port"], 16) in (PM_INDEX_PORT, PM_DATA_PORT)]
    ovmf_pm = [event[:4] for event in boot2.events if event[0] in ("in", "out")
               and event[1] in (PM_INDEX_PORT, PM_DATA_PORT)]
    check(model_pm == ovmf_pm, f"model: boot 2 makes the same PM register accesses as OVMF ({show_events(model_pm)})")


def message_in(text, message):
    return message.replace("\n", "") in text


def quiet_records(scenario, check):
    """Varied records already in step: the model boots the seeded pair until
    quiet, and its store is the seed. A quiet boot in OVMF then needs the image
    to read every field where the model does."""
    model = run_model(scenario, "model-in-step", varied_records(scenario.seed), MODEL_WITH_DEBUGGER)
    if not check(model is not None and model.boots[0] and sorted(model.variables) == sorted(VARIABLE_GUIDS),
                 "the platform model brought the varied records into step"):
        return None
    return model.variables


def run_debug_print(scenario):
    check = scenario.checks.expect
    arguments = scenario.arguments
    seeds = quiet_records(scenario, check)
    if seeds is None:
        return
    debugger = scenario.debugger_for(scenario.debug_driver, arguments.debug_driver_map, receive_prints=True)
    (boot,) = scenario.boots(["boot1"], scenario.debug_driver, seeds, debugger, guest_ended,
                             firmware=arguments.debug_firmware, detach_after_release=False)
    check(boot.shutdown_reasons() == ["guest-shutdown"], "a quiet boot that runs to the kit's shutdown")
    # Once the firmware's console owns COM1, its escape sequences and control
    # characters may start a line.
    com1 = [CONSOLE_ESCAPE.sub("", line) for line in boot.com1_lines()]
    for message in ("KivS3LibPrivateData allocation", "KivS3SaveCloseTableCallBack"):
        check(sum(line == message for line in com1) >= 2,
              f"'{message}' on COM1 from the UART and the raw UART back ends")
        frame = [0x5F535452] + list(message.encode() + b"\r\n") + [0x5F454E44]
        posted = [event[3] for event in boot.events if event[0] == "out" and event[1] == POST_PORT]
        check(any(posted[i:i + len(frame)] == frame for i in range(len(posted))),
              f"'{message}' framed by _STR and _END on the marker port 0x80")
        printed = [bytes.fromhex(line.split("text=")[1]) for line in scenario.gdb_log(boot)
                   if line.startswith("print ")]
        check((message + "\r\n").encode() in printed, f"'{message}' signalled to the debugger on port 0x99CC")

    model = run_model(scenario, "model", seeds, dict(MODEL_WITH_DEBUGGER, settings={"DebugPrintEnable": 1}),
                      until_quiet=False)
    if check(model is not None, "the platform model ran the same store"):
        ends = [[r["reason"] for r in boot if r["kind"] == "boot_end"] for boot in model.boots]
        check(ends[:2] == [["completed"], []], f"model: one boot without reset, as in OVMF ({ends[:2]})")
        check(model_token_calls(model.boots[0]) == kit_token_calls(boot),
              "model: the same token service calls as the image in OVMF (none on a quiet boot)")
        final = variable(boot, "KivSetupSSP", 1)
        check(model.variables.get("KivSetupSSP") == final == seeds["KivSetupSSP"],
              f"model: OVMF's final mirror equals the model's and the seed "
              f"({first_difference(final, model.variables.get('KivSetupSSP'))})")



SCENARIOS = {"no-debugger": run_no_debugger, "mirror-cycle": run_mirror_cycle, "debug-print": run_debug_print}


def ensure_tools(install_script):
    if install_script:
        result = subprocess.run([install_script, "--firmware"])
        if result.returncode != 0:
            return "installing qemu-system-x86, ovmf, gdb and mtools failed"
    for tool in ("qemu-system-x86_64", "gdb"):
        if shutil.which(tool) is None:
            return f"{tool} is missing: run scripts/install-deps.sh --firmware as root"
    if not os.path.exists(OVMF_CODE):
        return f"{OVMF_CODE} is missing: install Debian's ovmf package"
    return None


def never_dispatched_verdict(scenario):
    """The scenario ran on an image whose driver file waits for a protocol
    that never comes: it must have failed on the dispatch, and the boot must
    have gone on without the driver to the boot manager and the OS loader."""
    failures = scenario.checks.failures
    boot = os.path.join(scenario.work, "volume", "boot1", "boot.log")
    with open(boot) as file:
        log = file.read()
    reached = "kit: end-of-dxe" in log and "kit: loader start" in log
    if any(DISPATCHED in failure for failure in failures) and reached and "kit: driver loaded" not in log:
        print(f"the driver was never dispatched: its dependency expression waits for {NEVER_INSTALLED_PROTOCOL}, "
              "which no module installs; the boot went on without it to End of DXE and the OS loader, and the "
              f"scenario failed on '{DISPATCHED}', as it must")
        return 0
    print(f"FAIL: with a dependency expression on {NEVER_INSTALLED_PROTOCOL} the driver "
          + ("was dispatched all the same" if "kit: driver loaded" in log else
             "was not dispatched, but the boot did not reach the boot manager" if not reached else
             f"was not dispatched, yet no check failed on '{DISPATCHED}'"))
    return 1


def missing_inputs(arguments):
    needed = [arguments.loader, arguments.driver, arguments.driver_map]
    if arguments.path == "volume":
        needed += [arguments.firmware, arguments.boot_target]
        if arguments.scenario == "debug-print":
            needed += [arguments.debug_firmware]
    if arguments.scenario == "debug-print":
        needed += [arguments.debug_driver, arguments.debug_driver_map]
    if not arguments.without_model:
        needed += [arguments.dxesim] + ([arguments.expect_tokens] if arguments.scenario == "mirror-cycle" else [])
    for path in needed:
        if not path or not os.path.exists(path):
            return f"{path or 'an input'} is missing: build the images first (the build's default target)"
    return None


def seed_number(text):
    """A seed as decimal or 0x hexadecimal (argparse also applies this to the
    environment's value, and names the value when it is not a number)."""
    return int(text, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    parser.add_argument("--loader", required=True, help="the guest kit, BOOTX64.EFI")
    parser.add_argument("--driver", required=True, help="SetupMirrorDxe.efi")
    parser.add_argument("--driver-map", required=True, help="its map file")
    parser.add_argument("--debug-driver", help="SetupMirrorDxe.efi built with DebugPrintEnable=1")
    parser.add_argument("--debug-driver-map")
    parser.add_argument("--expect-tokens", help="host tool printing the token calls of a mirror record")
    parser.add_argument("--dxesim", required=True,
                        help="the platform model's front end, to boot the same store in the model")
    parser.add_argument("--work", required=True, help="directory for drives, stores and logs")
    parser.add_argument("--without-model", action="store_true",
                        help="skip the comparisons with the platform model and the host image's token calls "
                             "(for the demo, which then needs neither built)")
    parser.add_argument("--path", choices=("application", "volume"), default="application",
                        help="how the driver starts: loaded by the kit's application (default), or dispatched by "
                             "OVMF's DXE core from its firmware volume")
    parser.add_argument("--firmware", help="volume path: OVMF's code image with the driver and the kit's modules")
    parser.add_argument("--debug-firmware", help="volume path: the same with the DebugPrintEnable=1 image")
    parser.add_argument("--boot-target", help="volume path: the kit's BOOTX64.EFI that stands for the OS loader")
    parser.add_argument("--expect-never-dispatched", action="store_true",
                        help="volume path: the image's driver file waits for a protocol nobody installs; the "
                             f"scenario passes only when it fails on '{DISPATCHED}' and the boot still reaches the "
                             "boot manager")
    parser.add_argument("--install-deps", help="scripts/install-deps.sh, run with --firmware first")
    parser.add_argument("--show-log", action="store_true", default=os.environ.get("FIRMWARE_SHOW_LOG") == "1",
                        help="print each boot's log (also with FIRMWARE_SHOW_LOG=1)")
    parser.add_argument("--seed", type=seed_number, default=os.environ.get(SEED_VARIABLE),
                        help=f"seed of the varied Setup and mirror bytes (also {SEED_VARIABLE}); default: a new one")
    parser.add_argument("--patched-subsystem", type=int, choices=sorted(set(SUBSYSTEMS) - {11}),
                        help="boot copies of the images with this PE subsystem; the scenario must then fail on "
                             f"'{LOADED_AS_DRIVER}'")
    arguments = parser.parse_args()
    if arguments.seed is None:
        arguments.seed = random.SystemRandom().randrange(1 << 32)

    missing = ensure_tools(arguments.install_deps) or missing_inputs(arguments)
    if missing:
        print(f"FAIL: {missing}")
        return 1
    scenario = Scenario(arguments)
    print(f"scenario {arguments.scenario}: logs in {scenario.work}")
    print(f"seed {arguments.seed:#x} (replay: {SEED_VARIABLE}={arguments.seed:#x} or --seed {arguments.seed:#x})")
    with open(os.path.join(scenario.work, "seed"), "w") as file:
        file.write(f"{arguments.seed:#x}\n")
    SCENARIOS[arguments.scenario](scenario)
    failures = scenario.checks.failures
    scenario.checks.print_blocks()
    print("boot times: " + ", ".join(f"{name} {seconds:.1f} s" for name, seconds in scenario.seconds))
    if arguments.expect_never_dispatched:
        return never_dispatched_verdict(scenario)
    if arguments.patched_subsystem is not None:
        name = SUBSYSTEMS[arguments.patched_subsystem]
        if any(LOADED_AS_DRIVER in failure for failure in failures):
            print(f"the scenario failed, as it must for an image of subsystem {arguments.patched_subsystem} ({name})")
            return 0
        print(f"FAIL: an image of subsystem {arguments.patched_subsystem} ({name}) was not caught by "
              f"'{LOADED_AS_DRIVER}'")
        return 1
    if failures:
        print(f"{len(failures)} check(s) failed (seed {arguments.seed:#x})")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
