#!/usr/bin/env python3
"""Puts DXE driver files into a built OVMF code image: the files go into the
free space of the DXE volume, which lies LZMA-compressed inside the main
volume; the DXE volume keeps its size, the compressed section and the file
around it are written again, and the image keeps its layout.

Usage: BuildFirmwareImage.py OVMF_CODE.fd OUT.fd FILE.ffs...

Everything is found by structure: the volumes one after another from the
image's start; in them the one firmware-volume-image file holding one
GUID-defined section compressed with LZMA; in that, the volume images, the
DXE one being the volume that holds the DXE core. Any other layout stops the
tool with a message and writes nothing. OUT is written whole or not at all,
never over the input. Exit status: 0 written, 1 an unexpected layout or a
bad file, 2 bad arguments or an unreadable file.
"""

import lzma
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from FfsFile import (FILE_FIRMWARE_VOLUME_IMAGE, SECTION_FIRMWARE_VOLUME_IMAGE, SECTION_GUID_DEFINED, FfsFileView,  # noqa: E402
                     Malformed, ffs_file, guid_defined, guid_defined_section, read_sections)
from FirmwareVolume import Volume, volumes  # noqa: E402

LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
FILE_DXE_CORE = 0x05
# The LZMA stream as the firmware's decompressor takes it: one properties byte
# (lc, lp, pb), the dictionary size, then the uncompressed size in 8 bytes.
LZMA_HEADER = "<BIQ"
LZMA_HEADER_SIZE = struct.calcsize(LZMA_HEADER)


def lzma_properties(stream):
    properties, dictionary, size = struct.unpack_from(LZMA_HEADER, stream, 0)
    lc, rest = properties % 9, properties // 9
    return {"lc": lc, "lp": rest % 5, "pb": rest // 5, "dict_size": dictionary}, size


def compress_like(original, data):
    """`data` compressed with the properties of the stream `original`, with
    the real uncompressed size in the header: Python writes the size as
    unknown (all ones), which the firmware's decompressor does not take."""
    properties, _ = lzma_properties(original)
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE,
                                     filters=[dict(id=lzma.FILTER_LZMA1, preset=9, **properties)]))
    struct.pack_into("<Q", stream, 5, len(data))
    return bytes(stream)


class CompressedDxeVolume:
    """Where the DXE volume lies in an OVMF code image, found by structure."""

    def __init__(self, image):
        self.image = image
        candidates = []
        for volume in volumes(image, "OVMF image"):
            for view in volume.files():
                if view.type == FILE_FIRMWARE_VOLUME_IMAGE:
                    candidates.append((volume, view))
        if len(candidates) != 1:
            raise Malformed(f"expected one firmware-volume-image file in the image, found {len(candidates)}")
        self.volume, self.file = candidates[0]
        if self.file.offset != self.volume.files()[-1].offset:
            raise Malformed(f"{self.file.what} is not the last file of its volume: the files after it would move")
        sections = self.file.sections()
        if len(sections) != 1 or sections[0].type != SECTION_GUID_DEFINED:
            raise Malformed(f"{self.file.what}: expected one GUID-defined section, found "
                            f"{[s.type_name for s in sections]}")
        self.section = sections[0]
        guid, _, self.stream = guid_defined(self.section)
        if guid != LZMA_SECTION_GUID:
            raise Malformed(f"{self.file.what}: section defined by {guid}, expected LZMA ({LZMA_SECTION_GUID})")
        _, size = lzma_properties(self.stream)
        try:
            self.contents = lzma.decompress(self.stream, format=lzma.FORMAT_ALONE)
        except lzma.LZMAError as error:
            raise Malformed(f"{self.file.what}: the LZMA section does not decompress ({error})") from None
        if size != len(self.contents):
            raise Malformed(f"{self.file.what}: the LZMA header says {size} bytes, the stream holds "
                            f"{len(self.contents)}")
        inner = [s for s in read_sections(self.contents, "compressed section")
                 if s.type == SECTION_FIRMWARE_VOLUME_IMAGE]
        dxe = [s for s in inner if any(view.type == FILE_DXE_CORE for view in Volume(s.data).files())]
        if len(dxe) != 1:
            raise Malformed(f"expected one volume with the DXE core in the compressed section, found {len(dxe)}")
        self.dxe_section = dxe[0]
        self.dxe = Volume(self.dxe_section.data, 0, "DXE volume")
        self.dxe_start = self.dxe_section.offset + self.dxe_section.header_size

    def with_files(self, new_files):
        """The whole image again, with `new_files` in the DXE volume."""
        dxe = self.dxe.with_files(new_files)
        contents = self.contents[:self.dxe_start] + dxe + self.contents[self.dxe_start + len(dxe):]
        stream = compress_like(self.stream, contents)
        body = guid_defined_section(self.section, stream)
        file = ffs_file(self.file.name, self.file.type, body, self.volume.erase_polarity, self.file.attributes)
        end = self.file.offset + len(file)
        if end > self.volume.length:
            raise Malformed(f"{self.volume.what}: the recompressed file of {len(file)} bytes at 0x{self.file.offset:x} "
                            f"runs past the volume's end at 0x{self.volume.length:x}")
        volume = self.volume.data[:self.file.offset] + file + bytes([self.volume.erased]) * (self.volume.length - end)
        start = self.volume.offset
        return self.image[:start] + volume + self.image[start + self.volume.length:]


def report(label, layout):
    return (f"{label}: main volume 0x{layout.volume.length:x} bytes, compressed file 0x{layout.file.size:x}, "
            f"0x{layout.volume.free_space():x} free; DXE volume 0x{layout.dxe.length:x} bytes, "
            f"{len(layout.dxe.files())} files, 0x{layout.dxe.free_space():x} free")


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[5], file=sys.stderr)
        return 2
    source, output, file_paths = argv[1], argv[2], argv[3:]
    try:
        with open(source, "rb") as file:
            image = file.read()
        new_files = []
        for path in file_paths:
            with open(path, "rb") as file:
                new_files.append(file.read())
    except OSError as error:
        print(f"BuildFirmwareImage: {error}", file=sys.stderr)
        return 2
    if os.path.exists(output) and os.path.samefile(source, output):
        print(f"BuildFirmwareImage: {output} is the input image; it is never written over", file=sys.stderr)
        return 2
    try:
        for path, data in zip(file_paths, new_files):
            view = FfsFileView(data, 0, 1, path)
            if view.problems() or view.size != len(data):
                raise Malformed((view.problems() or [f"{path}: {len(data)} bytes, its header says {view.size}"])[0])
        layout = CompressedDxeVolume(image)
        print(report(source, layout))
        result = layout.with_files(new_files)
        # Read back: the DXE volume decompresses to the one written, with the files in it.
        check = CompressedDxeVolume(result)
        names = [view.name for view in check.dxe.files()[-len(new_files):]]
        expected = [FfsFileView(data, 0, 1).name for data in new_files]
        if names != expected:
            raise Malformed(f"read back, the DXE volume ends with {names}, expected {expected}")
    except Malformed as error:
        print(f"BuildFirmwareImage: {source}: {error}", file=sys.stderr)
        return 1
    directory = os.path.dirname(os.path.abspath(output))
    os.makedirs(directory, exist_ok=True)
    partial = output + ".partial"
    with open(partial, "wb") as file:
        file.write(result)
    os.replace(partial, output)
    print(report(output, check))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
