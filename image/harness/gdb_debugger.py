"""Runs inside gdb, attached to QEMU's gdbstub: plays the hardware debugger.

- At the CPUID of the debugger query it notes the halt code (ECX), and right
  after it answers with SI = 1, which releases the halt.
- At the OUT of the print signal it reads the text (EAX address, EBX length),
  logs it, and steps over the OUT as the debugger's exception handler would
  return past it (the guest has no handler of its own for that breakpoint).
- Finally it clears the kit's wait flag and lets the guest run until QEMU
  ends, or, with HARNESS_DETACH_AFTER_RELEASE=1, until it has released the
  halt: it then detaches, which removes its breakpoints, so that the next boot
  of the same QEMU gets a debugger of its own, armed at that boot's addresses.

Parameters come in environment variables: HARNESS_GDB_PORT, HARNESS_FLAG,
HARNESS_QUERY, HARNESS_RELEASE, HARNESS_SIGNAL (addresses; 0 = unused),
HARNESS_GDB_LOG, HARNESS_DETACH_AFTER_RELEASE.
"""
import os

import gdb

log = open(os.environ["HARNESS_GDB_LOG"], "a", buffering=1)


def register(name):
    return int(gdb.parse_and_eval(f"(unsigned long long)${name}")) & 0xFFFFFFFFFFFFFFFF


class QueryBreakpoint(gdb.Breakpoint):
    def stop(self):
        log.write(f"query code={register('rcx') & 0xFFFFFFFF:#010x}\n")
        return False


DETACH_AFTER_RELEASE = os.environ.get("HARNESS_DETACH_AFTER_RELEASE") == "1"


class ReleaseBreakpoint(gdb.Breakpoint):
    def stop(self):
        gdb.execute(f"set var $rsi = {(register('rsi') & ~0xFFFF) | 1:#x}")
        log.write("release si=0x1\n")
        return DETACH_AFTER_RELEASE


class PrintSignalBreakpoint(gdb.Breakpoint):
    def stop(self):
        address = register("rax") & 0xFFFFFFFF
        length = register("rbx") & 0xFFFFFFFF
        text = bytes(gdb.selected_inferior().read_memory(address, min(length, 4096)))
        log.write(f"print length={length:#x} text={text.hex()}\n")
        gdb.execute(f"set var $pc = {register('pc') + 1:#x}")
        return False


def main():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set architecture i386:x86-64")
    gdb.execute(f"target remote localhost:{os.environ['HARNESS_GDB_PORT']}")
    for variable, kind in (("HARNESS_QUERY", QueryBreakpoint), ("HARNESS_RELEASE", ReleaseBreakpoint),
                           ("HARNESS_SIGNAL", PrintSignalBreakpoint)):
        address = int(os.environ.get(variable, "0"), 0)
        if address:
            kind(f"*{address:#x}")
    gdb.execute(f"set var *(unsigned char *){int(os.environ['HARNESS_FLAG'], 0):#x} = 0")
    log.write("attached\n")
    try:
        gdb.execute("continue")
        if DETACH_AFTER_RELEASE:
            gdb.execute("detach")
            log.write("detached\n")
    except gdb.error as error:
        log.write(f"ended {error}\n")


main()
