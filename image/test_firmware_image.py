#!/usr/bin/env python3
"""The OVMF image with the driver and the kit's modules, read back by
UEFIExtract and by the project's reader, against the installed image it was
built from.

Usage: test_firmware_image.py OVMF_CODE.fd BUILT.fd SetupMirrorDxe.ffs KIT_DIR

KIT_DIR holds the kit's module images (Kit*.efi). Expected values are
written out here: the file GUIDs, names and dependency expressions of the
integration page, the DXE volume's fixed size.
"""

import os
import struct
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import UefiExtract  # noqa: E402
from BuildFirmwareImage import CompressedDxeVolume  # noqa: E402
from FfsFile import FfsFileView  # noqa: E402

DRIVER = "AD9D3D90-480E-4D83-8898-E230F1FC12F7"
RESUME_SCRIPT = "CF531360-17D0-4696-9810-95DC5324CC0C"
# Each file put into the DXE volume, in order: GUID, name, parsed expression.
ADDED = [
    (DRIVER, "SetupMirrorDxe", ["PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881", "PUSH 6441F818-6362-4E44-B570-7DBA31DD2453",
                                "AND", "PUSH 27CFAC88-46CC-11D4-9A38-0090273FC14D", "AND",
                                "PUSH 11B34006-D85B-4D0A-A290-D5A571310EF7", "AND", "END"]),
    ("22AAFE8B-086E-410E-A2CB-AF80A1D22446", "KitWatchDxe", ["TRUE", "END"]),
    ("FF22A65C-0A08-446C-A309-7F28EB3924A2", "KitConfigTokenDxe", ["TRUE", "END"]),
    ("669605E9-0E29-40D4-9836-782CB274CF41", "KitSmmCommunicationDxe", ["TRUE", "END"]),
    ("E0328CC0-0FB2-4D6F-A78D-516E45863687", "KitSeedDxe", [f"BEFORE {DRIVER}", "END"]),
    ("C4050A79-BF80-43EE-8F1D-9610F8E0DF51", "KitPcdDxe", [f"BEFORE {DRIVER}", "END"]),
    (RESUME_SCRIPT, "KitResumeScriptDxe", [f"AFTER {DRIVER}", "END"]),
    ("E0AA6CBC-497C-4D77-93E6-F21BD3E24DAF", "KitTriggerDxe", [f"AFTER {RESUME_SCRIPT}", "END"]),
]
DXE_VOLUME_SIZE = 0xC00000
DXE_VOLUME_FILES_BEFORE = 112


def read(path):
    with open(path, "rb") as file:
        return file.read()


class FirmwareImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        original, built, driver_ffs, kit = sys.argv[1:5]
        cls.original, cls.built = read(original), read(built)
        cls.images = {"SetupMirrorDxe": FfsFileView(read(driver_ffs), 0, 1).sections()[0].data}
        for _, name, _ in ADDED[1:]:
            cls.images[name] = read(os.path.join(kit, name + ".efi"))

    def test_own_reader(self):
        before, after = CompressedDxeVolume(self.original), CompressedDxeVolume(self.built)
        self.assertEqual(len(self.built), len(self.original))
        # Only the main volume changed: what follows it (the SEC volume) is the same bytes.
        end = after.volume.offset + after.volume.length
        self.assertEqual(self.built[end:], self.original[end:])
        # The LZMA header carries the real size, not Python's "unknown" (all ones).
        (size,) = struct.unpack_from("<Q", after.stream, 5)
        self.assertEqual(size, len(after.contents))
        self.assertEqual(after.dxe.length, DXE_VOLUME_SIZE)
        files = after.dxe.files()
        self.assertEqual(len(files), DXE_VOLUME_FILES_BEFORE + len(ADDED))
        added = files[DXE_VOLUME_FILES_BEFORE:]
        self.assertEqual([view.name for view in added], [guid for guid, _, _ in ADDED])
        used = sum((view.size + 7) // 8 * 8 for view in added)
        self.assertEqual(before.dxe.free_space() - after.dxe.free_space(), used)
        # Everything before the new files is as it was.
        self.assertEqual(after.dxe.data[:added[0].offset], before.dxe.data[:added[0].offset])

    @unittest.skipUnless(UefiExtract.available(), "UEFIExtract missing: scripts/install-deps.sh --firmware")
    def test_uefiextract(self):
        faults, items = UefiExtract.extract(self.built)
        self.assertEqual(faults, [])
        cores = [item for item in items if item.info.get("Subtype") == "DXE core"]
        self.assertEqual(len(cores), 1)
        volume = os.path.dirname(cores[0].path)
        files = [item for item in items if os.path.dirname(item.path) == volume and item.info.get("Type") == "File"]
        by_guid = {item.info["File GUID"]: item for item in files}
        for guid, name, depex in ADDED:
            with self.subTest(name):
                item = by_guid[guid]
                self.assertEqual((item.info["Subtype"], item.info.get("Text"), item.info["State"]),
                                 ("DXE driver", name, "F8h"))
                self.assertTrue(item.info["Header checksum"].endswith(", valid"), item.info["Header checksum"])
                self.assertTrue(item.info["Data checksum"].endswith(", valid"), item.info["Data checksum"])
                sections = [section for section in items if os.path.dirname(section.path) == item.path]
                self.assertEqual([section.info["Subtype"] for section in sections],
                                 ["PE32 image", "DXE dependency", "UI"])
                self.assertEqual(sections[0].body, self.images[name])
                if depex[0].startswith(("BEFORE", "AFTER")):
                    # UEFIExtract parses no BEFORE or AFTER: the byte code, opcode 0x00 or 0x01,
                    # the GUID as firmware stores it, END.
                    opcode, guid_text = depex[0].split()
                    code = bytes([0x00 if opcode == "BEFORE" else 0x01]) + uuid.UUID(guid_text).bytes_le + b"\x08"
                    self.assertEqual(sections[1].body, code)
                else:
                    self.assertEqual(sections[1].info["Parsed expression"].splitlines(), depex)
        free = [item for item in items if os.path.dirname(item.path) == volume and item.info.get("Type") == "Free space"]
        self.assertEqual(len(free), 1)
        self.assertEqual(int(free[0].info["Full size"].split("h")[0], 16),
                         CompressedDxeVolume(self.built).dxe.free_space())


if __name__ == "__main__":
    if len(sys.argv) < 5:
        print(__doc__.strip().splitlines()[4], file=sys.stderr)
        sys.exit(2)
    unittest.main(argv=sys.argv[:1] + sys.argv[5:])
