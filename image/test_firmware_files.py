#!/usr/bin/env python3
"""The driver's firmware file and the volume code, read back two ways: with
the project's own parser and with UEFIExtract.

Usage: test_firmware_files.py DRIVER.efi DRIVER.ffs

The expected values are written out here from the file formats and the
integration page: the file GUID, the type, the stored state of a complete
file in a volume erased to 1, the dependency expression's opcodes and GUIDs.
"""

import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import UefiExtract  # noqa: E402
from FfsFile import FfsFileView, Malformed, decode_depex, ffs_file, join_sections, section  # noqa: E402
from FirmwareVolume import Volume, new_volume  # noqa: E402
from MakeFfs import main as make_ffs, parse_depex  # noqa: E402

DRIVER_GUID = "AD9D3D90-480E-4D83-8898-E230F1FC12F7"
DRIVER_TYPE = 0x07
# Construction, header valid and data valid set (0x07), stored inverted.
COMPLETE_STATE_STORED = 0xF8
# Variable, variable write, reset and PCD protocols, all four needed.
DRIVER_DEPEX_TEXT = ["PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881", "PUSH 6441F818-6362-4E44-B570-7DBA31DD2453", "AND",
                     "PUSH 27CFAC88-46CC-11D4-9A38-0090273FC14D", "AND", "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7",
                     "AND", "END"]
SECTIONS = [0x10, 0x13, 0x15]  # PE32, DXE_DEPEX, USER_INTERFACE
UI_NAME = "SetupMirrorDxe"
SEED = 0x26F5


def arguments():
    return sys.argv[1], sys.argv[2]


def read(path):
    with open(path, "rb") as file:
        return file.read()


def opcode_lines(opcodes):
    return [" ".join(opcode) for opcode in opcodes]


class DriverFileTest(unittest.TestCase):
    """The file the build writes, as a DXE core would find it."""

    @classmethod
    def setUpClass(cls):
        image_path, ffs_path = arguments()
        cls.image, cls.ffs = read(image_path), read(ffs_path)

    def test_own_parser(self):
        view = FfsFileView(self.ffs, 0, erase_polarity=1)
        self.assertEqual(view.problems(), [])
        self.assertEqual((view.name, view.type, view.stored_state, view.size), (DRIVER_GUID, DRIVER_TYPE,
                                                                               COMPLETE_STATE_STORED, len(self.ffs)))
        # Both checksums by their definition: the header sums to 0 with State
        # and the file checksum taken as 0; the data and the file checksum sum to 0.
        header = bytearray(self.ffs[:24])
        header[17] = header[23] = 0
        self.assertEqual(sum(header) % 256, 0)
        self.assertEqual((sum(self.ffs[24:]) + self.ffs[17]) % 256, 0)
        sections = view.sections()
        self.assertEqual([s.type for s in sections], SECTIONS)
        self.assertEqual(sections[0].data, self.image)
        self.assertEqual(opcode_lines(decode_depex(sections[1].data)), DRIVER_DEPEX_TEXT)
        self.assertEqual(sections[2].data, (UI_NAME + "\0").encode("utf-16-le"))

    @unittest.skipUnless(UefiExtract.available(), "UEFIExtract missing: scripts/install-deps.sh --firmware")
    def test_uefiextract(self):
        faults, items = UefiExtract.extract(new_volume([self.ffs], 0x20000))
        self.assertEqual(faults, [])
        files = [item for item in items if item.info.get("Type") == "File"]
        self.assertEqual([item.info["File GUID"] for item in files], [DRIVER_GUID])
        info = files[0].info
        self.assertEqual((info["Type"], info["Subtype"], info["State"], info["Text"]),
                         ("File", "DXE driver", f"{COMPLETE_STATE_STORED:02X}h", UI_NAME))
        self.assertTrue(info["Header checksum"].endswith(", valid"), info["Header checksum"])
        self.assertTrue(info["Data checksum"].endswith(", valid"), info["Data checksum"])
        sections = [item for item in items if item.info.get("Type") == "Section"]
        self.assertEqual([item.info["Subtype"] for item in sections], ["PE32 image", "DXE dependency", "UI"])
        self.assertEqual(sections[0].body, self.image)
        self.assertEqual(sections[1].info["Parsed expression"].splitlines(), DRIVER_DEPEX_TEXT)


def damaged(data, offset, value):
    copy = bytearray(data)
    copy[offset] = value(copy[offset])
    return bytes(copy)


class DamageTest(unittest.TestCase):
    """Each fault a DXE core refuses is named by the project's reader, and the
    checksum faults by UEFIExtract too."""

    def test_faults_are_named(self):
        rng = random.Random(SEED)
        body = join_sections([section(0x10, rng.randbytes(rng.randrange(600, 900))),
                              section(0x13, bytes([0x06, 0x08])), section(0x15, "X\0".encode("utf-16-le"))])
        good = ffs_file("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 0x07, body)
        data_byte = 24 + rng.randrange(8, 500)
        # The first section claims the whole body and 4 bytes more; checksums hold.
        overlong = ffs_file("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 0x07,
                            (len(body) + 4).to_bytes(3, "little") + body[3:])
        cases = [
            ("header checksum", damaged(good, 16, lambda b: b ^ 0x01), "header checksum", "invalid header checksum"),
            ("a data byte", damaged(good, data_byte, lambda b: b ^ 0x20), "file checksum", "invalid data checksum"),
            ("state: header valid, data not", damaged(good, 23, lambda b: 0xFC), "is not a complete file", None),
            ("a section running past the file", overlong, "claims", None),
        ]
        self.assertEqual(FfsFileView(good, 0, 1).problems(), [])
        for what, data, ours, theirs in cases:
            with self.subTest(what):
                view = FfsFileView(data, 0, 1)
                try:
                    problems = view.problems() + ([] if view.problems() else [str(len(view.sections()))])
                except Malformed as error:
                    problems = [str(error)]
                self.assertTrue(any(ours in problem for problem in problems), problems)
                if theirs and UefiExtract.available():
                    faults, _ = UefiExtract.extract(new_volume([data], 0x2000))
                    self.assertTrue(any(theirs in fault for fault in faults), faults)


class DepexTest(unittest.TestCase):
    GUID = "2E5627FA-0177-4BB6-9CBC-516F1B961E86"

    def test_expressions(self):
        guid = bytes.fromhex("FA27562E7701B64B9CBC516F1B961E86")
        cases = [
            ("TRUE END", bytes([0x06, 0x08]), None),
            ("PUSH guid NOT END", bytes([0x02]) + guid + bytes([0x05, 0x08]), None),
            ("AFTER guid END", bytes([0x01]) + guid + bytes([0x08]), None),
            ("PUSH guid PUSH guid OR END", bytes([0x02]) + guid + bytes([0x02]) + guid + bytes([0x04, 0x08]), None),
            ("AND with one value", bytes([0x02]) + guid + bytes([0x03, 0x08]), "needs two values"),
            ("no END", bytes([0x06]), "no END"),
            ("two values left", bytes([0x06, 0x07, 0x08]), "2 values"),
            ("a GUID cut short", bytes([0x02]) + guid[:9], "lacks its 16-byte GUID"),
            ("BEFORE after another opcode", bytes([0x06, 0x00]) + guid + bytes([0x08]), "must be the first"),
            ("bytes after END", bytes([0x06, 0x08, 0x06]), "after END"),
            ("opcode 0x0A", bytes([0x0A, 0x08]), "unknown opcode 0x0a"),
        ]
        for what, code, error in cases:
            with self.subTest(what):
                if error is None:
                    text = " ".join(opcode_lines(decode_depex(code)))
                    self.assertEqual(text, what.replace("guid", self.GUID))
                    self.assertEqual(parse_depex(text), decode_depex(code))
                else:
                    with self.assertRaises(Malformed) as raised:
                        decode_depex(code)
                    self.assertIn(error, str(raised.exception))


class VolumeTest(unittest.TestCase):
    def test_files_go_into_free_space_in_order(self):
        rng = random.Random(SEED + 1)
        for round_ in range(3):
            with self.subTest(round=round_):
                files = [ffs_file(f"{rng.getrandbits(32):08X}-1111-4222-8333-{rng.getrandbits(48):012X}", 0x07,
                                  section(0x19, rng.randbytes(rng.randrange(1, 3000)))) for _ in range(rng.randrange(2, 6))]
                data = new_volume(files, 0x8000)
                volume = Volume(data)
                found = volume.files()
                # The header is 72 bytes; files follow on 8-byte boundaries.
                offsets, at = [], 72
                for file in files:
                    offsets.append(at)
                    at = (at + len(file) + 7) // 8 * 8
                self.assertEqual([view.offset for view in found], offsets)
                self.assertEqual([view.data for view in found], [file[24:] for file in files])
                self.assertEqual(volume.free_space(), 0x8000 - at)
                if UefiExtract.available():
                    faults, items = UefiExtract.extract(data)
                    self.assertEqual(faults, [])
                    self.assertEqual(len([item for item in items if item.info.get("Type") == "File"]), len(files))
                    free = [item for item in items if item.info.get("Type") == "Free space"]
                    self.assertEqual(int(free[0].info["Full size"].split("h")[0], 16), 0x8000 - at)

    def test_what_does_not_fit_or_repeats_is_refused(self):
        file = ffs_file("9A8B7C6D-5E4F-4A3B-8C2D-1E0F00112233", 0x07, section(0x19, bytes(range(256)) * 10))
        with self.assertRaisesRegex(Malformed, "no room"):
            new_volume([file, file.replace(b"\x6d\x7c", b"\x6d\x7d", 1)], 0x1000)
        with self.assertRaisesRegex(Malformed, "already holds"):
            new_volume([file, file], 0x4000)


class MakeFfsTest(unittest.TestCase):
    def test_bad_input_writes_nothing(self):
        image_path, _ = arguments()
        import tempfile
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "out.ffs")
            application = os.path.join(directory, "app.efi")
            image = bytearray(read(image_path))
            (pe,) = struct.unpack_from("<I", image, 0x3C)
            struct.pack_into("<H", image, pe + 24 + 68, 10)
            with open(application, "wb") as file:
                file.write(image)
            cases = [
                ("an application image", ["SetupMirrorDxe", application, out], 1),
                ("an expression without END", ["SetupMirrorDxe", image_path, out, "--depex", "TRUE"], 1),
                ("an unknown module", ["NoSuchDxe", image_path, out], 2),
                ("a missing image", ["SetupMirrorDxe", os.path.join(directory, "none.efi"), out], 2),
            ]
            for what, argv, status in cases:
                with self.subTest(what):
                    self.assertEqual(make_ffs(["MakeFfs.py"] + argv), status)
                    self.assertFalse(os.path.exists(out))
            self.assertEqual(make_ffs(["MakeFfs.py", "SetupMirrorDxe", image_path, out, "--depex",
                                       f"PUSH {DepexTest.GUID} END"]), 0)
            sections = FfsFileView(read(out), 0, 1).sections()
            self.assertEqual(opcode_lines(decode_depex(sections[1].data)), [f"PUSH {DepexTest.GUID}", "END"])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
