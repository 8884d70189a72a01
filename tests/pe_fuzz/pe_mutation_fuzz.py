#!/usr/bin/env python3
"""The PE loader under a mutation fuzzer: copies of the shipped image, each
with one to three mutations (a header field, a section table field, a data
directory, a base relocation block, a cut end, code bytes), each booted by
dxesim in a process of its own. Every run must end in a documented status:
2 (the image is refused, with a message naming the file) or a boot outcome
(0 completed, 10 reset, 11 halt, 12 hang, 13 crash). A signal, exit status 1
or 14, or a run that does not end within --timeout seconds is a failure; its
copy, the mutations and the output are kept under --keep.

Every copy is replayable: copy I of seed S is made from random.Random(S * 1000003 + I);
--only I makes just that one.

    tests/pe_fuzz/pe_mutation_fuzz.py DXESIM IMAGE [--count N] [--jobs J] [--seed S] [--keep DIR] [--kinds K,...]

`make pe-fuzz` runs 10,000 copies (PE_FUZZ_COUNT); make test runs a small
smoke of fixed seed (tests/pe_fuzz/CMakeLists.txt).
"""
import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

BOOT_OUTCOMES = {0: "completed", 10: "reset", 11: "halt", 12: "hang", 13: "crash"}
REFUSED = 2


class Layout:
    """Where the fields of the image are: the offsets the mutations aim at."""

    def __init__(self, data):
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.coff = self.pe + 4
        self.sections = struct.unpack_from("<H", data, self.coff + 2)[0]
        optional_size = struct.unpack_from("<H", data, self.coff + 16)[0]
        self.opt = self.coff + 20
        self.table = self.opt + optional_size
        self.directories = self.opt + 112
        self.section_rows = []
        for i in range(self.sections):
            at = self.table + 40 * i
            vsize, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.section_rows.append((at, rva, vsize, raw_offset, raw_size, flags))
        self.relocation_blocks = []
        reloc_rva, reloc_size = struct.unpack_from("<II", data, self.directories + 8 * 5)
        offset = self.file_offset(reloc_rva)
        if offset is not None:
            end = offset + reloc_size
            while offset + 8 <= end:
                size = struct.unpack_from("<I", data, offset + 4)[0]
                if size < 8:
                    break
                self.relocation_blocks.append((offset, size))
                offset += size
        self.code = [(raw_offset, raw_size) for (_, _, _, raw_offset, raw_size, flags) in self.section_rows
                     if flags & 0x20000020 and raw_size]

    def file_offset(self, rva):
        for (_, start, vsize, raw_offset, raw_size, _) in self.section_rows:
            if start <= rva < start + max(vsize, raw_size):
                return raw_offset + rva - start if rva - start < raw_size else None
        return None

    def header_fields(self):
        """(offset, width, name) of the header fields that steer the loader."""
        c, o = self.coff, self.opt
        return [(0, 2, "e_magic"), (0x3C, 4, "e_lfanew"), (self.pe, 4, "PE signature"), (c, 2, "Machine"),
                (c + 2, 2, "NumberOfSections"), (c + 16, 2, "SizeOfOptionalHeader"), (c + 18, 2, "Characteristics"),
                (o, 2, "Magic"), (o + 16, 4, "AddressOfEntryPoint"), (o + 24, 8, "ImageBase"),
                (o + 32, 4, "SectionAlignment"), (o + 36, 4, "FileAlignment"), (o + 56, 4, "SizeOfImage"),
                (o + 60, 4, "SizeOfHeaders"), (o + 68, 2, "Subsystem"), (o + 70, 2, "DllCharacteristics"),
                (o + 108, 4, "NumberOfRvaAndSizes")]


def new_value(rng, old, width):
    """A value a damaged or hostile file could hold in a field of `width` bytes."""
    top = (1 << (8 * width)) - 1
    choice = rng.randrange(6)
    if choice == 0:
        return old ^ (1 << rng.randrange(8 * width))
    if choice == 1:
        return 0
    if choice == 2:
        return top
    if choice == 3:
        return (old + rng.choice([-1, 1]) * rng.choice([1, 2, 8, 0x10, 0x200, 0x1000, 0x10000])) & top
    if choice == 4:
        return rng.choice([0x1000, 0x10000, 0x20000, 0x7FFFFFFF, 0x80000000]) & top
    return rng.getrandbits(8 * width)


def put(data, offset, width, value):
    if offset + width <= len(data):
        data[offset:offset + width] = value.to_bytes(width, "little")


def get(data, offset, width):
    return int.from_bytes(data[offset:offset + width], "little") if offset + width <= len(data) else 0


def mutate(data, layout, rng, kind):
    """Applies one mutation of `kind`; returns what it did, for the report."""
    if kind == "header":
        offset, width, name = rng.choice(layout.header_fields())
        value = new_value(rng, get(data, offset, width), width)
        put(data, offset, width, value)
        return f"{name} = {value:#x}"
    if kind == "section":
        at = rng.choice(layout.section_rows)[0]
        field, width, name = rng.choice([(0, 8, "Name"), (8, 4, "VirtualSize"), (12, 4, "VirtualAddress"),
                                         (16, 4, "SizeOfRawData"), (20, 4, "PointerToRawData"),
                                         (36, 4, "Characteristics")])
        value = new_value(rng, get(data, at + field, width), width)
        put(data, at + field, width, value)
        return f"section {(at - layout.table) // 40} {name} = {value:#x}"
    if kind == "directory":
        index = rng.randrange(16)
        field = rng.randrange(2)
        at = layout.directories + 8 * index + 4 * field
        value = new_value(rng, get(data, at, 4), 4)
        put(data, at, 4, value)
        return f"directory {index} {'size' if field else 'RVA'} = {value:#x}"
    if kind == "relocation":
        if not layout.relocation_blocks:
            return mutate(data, layout, rng, "header")
        offset, size = rng.choice(layout.relocation_blocks)
        what = rng.randrange(3)
        if what == 0:
            value = new_value(rng, get(data, offset, 4), 4)
            put(data, offset, 4, value)
            return f"relocation block at {offset:#x} page = {value:#x}"
        if what == 1:
            value = new_value(rng, get(data, offset + 4, 4), 4)
            put(data, offset + 4, 4, value)
            return f"relocation block at {offset:#x} size = {value:#x}"
        entry = offset + 8 + 2 * rng.randrange(max(1, (size - 8) // 2))
        value = new_value(rng, get(data, entry, 2), 2)
        put(data, entry, 2, value)
        return f"relocation entry at {entry:#x} = {value:#x}"
    if kind == "truncation":
        keep = rng.randrange(len(data))
        del data[keep:]
        return f"cut to {keep} bytes"
    if kind == "code":
        start, size = rng.choice(layout.code)
        count = rng.randint(1, 8)
        at = start + rng.randrange(size)
        for i in range(count):
            if at + i < len(data):
                data[at + i] = rng.randrange(256)
        return f"{count} code bytes at {at:#x}"
    raise ValueError(kind)


KINDS = ["header", "section", "directory", "relocation", "truncation", "code"]


def make_copy(original, layout, seed, index, allowed):
    rng = random.Random(seed * 1000003 + index)
    data = bytearray(original)
    kinds = [rng.choice(allowed) for _ in range(rng.choice([1, 1, 1, 2, 3]))]
    # A cut goes last: the others aim at offsets of the whole file.
    kinds.sort(key=lambda kind: kind == "truncation")
    done = [mutate(data, layout, rng, kind) for kind in kinds]
    return bytes(data), kinds, done


def run_copy(args, original, layout, index, work):
    data, kinds, done = make_copy(original, layout, args.seed, index, args.kinds)
    folder = os.path.join(work, f"copy-{index}")
    os.makedirs(folder)
    image = os.path.join(folder, "SetupMirrorDxe.efi")
    with open(image, "wb") as out:
        out.write(data)
    # The symbols stay where they were: the map beside the image names them.
    original_map = os.path.splitext(args.image)[0] + ".map"
    if os.path.exists(original_map):
        shutil.copy(original_map, os.path.join(folder, "SetupMirrorDxe.map"))
    store = os.path.join(folder, "store.json")
    command = [args.dxesim, "-q", "boot", "--store", store, "--driver", image, "--boots", str(args.boots)]
    started = time.monotonic()
    try:
        result = subprocess.run(command, capture_output=True, timeout=args.timeout)
        status, output = result.returncode, (result.stdout + result.stderr).decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        status, output = "timeout", ((e.stdout or b"") + (e.stderr or b"")).decode(errors="replace")
    seconds = time.monotonic() - started
    if status in BOOT_OUTCOMES:
        verdict = BOOT_OUTCOMES[status]
    elif status == REFUSED and image in output:
        verdict = "refused"
    elif status == "timeout":
        verdict = "FAIL: no end"
    elif isinstance(status, int) and status < 0:
        verdict = f"FAIL: signal {-status}"
    else:
        verdict = f"FAIL: status {status}"
    if verdict.startswith("FAIL") and args.keep:
        kept = os.path.join(args.keep, f"copy-{index}")
        shutil.copytree(folder, kept, dirs_exist_ok=True)
        with open(os.path.join(kept, "what.txt"), "w") as note:
            note.write(f"seed {args.seed} copy {index}\n{'; '.join(done)}\n{verdict}\n{' '.join(command)}\n{output}")
    shutil.rmtree(folder, ignore_errors=True)
    return index, kinds, done, verdict, seconds, output


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dxesim")
    parser.add_argument("image")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--only", type=int, default=None, help="make and boot copy ONLY of the seed alone")
    parser.add_argument("--boots", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--keep", default=None, help="where the copies that fail are kept")
    parser.add_argument("--kinds", default=",".join(KINDS), help="the mutations made, of " + ", ".join(KINDS))
    args = parser.parse_args()
    args.kinds = args.kinds.split(",")
    if not args.kinds or any(kind not in KINDS for kind in args.kinds):
        parser.error("--kinds: a comma-separated list of " + ", ".join(KINDS))
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    original = open(args.image, "rb").read()
    layout = Layout(original)
    indices = [args.only] if args.only is not None else range(args.count)
    print(f"seed {args.seed}: {len(indices)} copies of {args.image}, {args.jobs} at a time", flush=True)
    verdicts = collections.Counter()
    by_kind = collections.defaultdict(collections.Counter)
    failures = []
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="pe-fuzz-") as work:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = [pool.submit(run_copy, args, original, layout, i, work) for i in indices]
            for done_count, future in enumerate(concurrent.futures.as_completed(runs), 1):
                index, kinds, done, verdict, seconds, output = future.result()
                verdicts[verdict] += 1
                for kind in set(kinds):
                    by_kind[kind][verdict.split(":")[0]] += 1
                if verdict.startswith("FAIL"):
                    failures.append((index, verdict, done, output.strip().splitlines()[-1:] if output.strip() else []))
                if done_count % 500 == 0:
                    print(f"  {done_count} copies, {len(failures)} failures", flush=True)
    print(f"{sum(verdicts.values())} copies in {time.monotonic() - started:.0f} s:")
    for verdict, count in sorted(verdicts.items(), key=lambda item: -item[1]):
        print(f"  {count:6d}  {verdict}")
    print("by mutation (a copy may have several):")
    for kind in KINDS:
        counts = by_kind.get(kind, {})
        print(f"  {kind:10s} " + ", ".join(f"{n} {v}" for v, n in sorted(counts.items(), key=lambda item: -item[1])))
    for index, verdict, done, last in failures[:20]:
        print(f"  copy {index} ({'; '.join(done)}): {verdict} {' '.join(last)[:200]}")
    if failures:
        print(f"{len(failures)} failures; replay one with --seed {args.seed} --only INDEX")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
