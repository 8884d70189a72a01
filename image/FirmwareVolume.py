"""Firmware volumes: the header, the files in it, its free space, and a copy
with more files in that space.

A volume starts with a 16-byte zero vector, its file system GUID, its length,
the signature "_FVH", attributes (bit 11: erased bytes read 1), the header's
length and 16-bit checksum, the offset of its extension header (which sits in
the data of the first file, a pad file) and the block map. Files follow on
8-byte boundaries; what follows the last file is erased.
"""

import struct

from FfsFile import FILE_HEADER_SIZE, FILE_PAD, FfsFileView, Malformed, align, guid_bytes, guid_text

SIGNATURE = b"_FVH"
HEADER_FIELDS = "<16s16sQ4sIHHHBB"
HEADER_FIELDS_SIZE = struct.calcsize(HEADER_FIELDS)
FILE_SYSTEM_2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FILE_SYSTEM_3 = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"
ATTRIBUTE_ERASE_POLARITY = 0x00000800
REVISION = 2
FILE_ALIGNMENT = 8


class Volume:
    """The volume at `offset` in `data`, read and checked: a header that does
    not hold is an error, named."""

    def __init__(self, data, offset=0, what="firmware volume"):
        self.what = f"{what} at 0x{offset:x}"
        if offset + HEADER_FIELDS_SIZE > len(data):
            raise Malformed(f"{self.what}: {len(data) - offset} bytes, too few for a volume header")
        (_, file_system, self.length, signature, self.attributes, self.header_length, _,
         self.ext_header_offset, _, revision) = struct.unpack_from(HEADER_FIELDS, data, offset)
        if signature != SIGNATURE:
            raise Malformed(f"{self.what}: signature {signature!r}, expected {SIGNATURE!r}")
        self.file_system = guid_text(file_system)
        if self.file_system not in (FILE_SYSTEM_2, FILE_SYSTEM_3):
            raise Malformed(f"{self.what}: file system {self.file_system} is not a firmware file system")
        if revision != REVISION:
            raise Malformed(f"{self.what}: revision {revision}, expected {REVISION}")
        if self.header_length < HEADER_FIELDS_SIZE + 8 or offset + self.length > len(data) or \
                self.header_length > self.length:
            raise Malformed(f"{self.what}: header of {self.header_length} bytes, volume of {self.length}, "
                            f"{len(data) - offset} bytes remain")
        header = data[offset:offset + self.header_length]
        if sum(struct.unpack(f"<{self.header_length // 2}H", header)) & 0xFFFF:
            raise Malformed(f"{self.what}: header checksum does not sum to 0")
        self.offset = offset
        self.data = bytes(data[offset:offset + self.length])
        self.erase_polarity = 1 if self.attributes & ATTRIBUTE_ERASE_POLARITY else 0
        self.erased = 0xFF if self.erase_polarity else 0x00

    def files(self):
        """Every file, in order, each checked (checksums and state)."""
        found, offset = [], align(self.header_length, FILE_ALIGNMENT)
        while offset + FILE_HEADER_SIZE <= self.length:
            if all(byte == self.erased for byte in self.data[offset:offset + FILE_HEADER_SIZE]):
                break
            view = FfsFileView(self.data, offset, self.erase_polarity, f"{self.what}: file")
            problems = view.problems()
            if problems:
                raise Malformed(problems[0])
            found.append(view)
            offset = align(offset + view.size, FILE_ALIGNMENT)
        return found

    def free_offset(self):
        """Where the free space starts: after the last file, on an 8-byte boundary."""
        files = self.files()
        end = files[-1].offset + files[-1].size if files else self.header_length
        return align(end, FILE_ALIGNMENT)

    def free_space(self):
        start = self.free_offset()
        tail = self.data[start:]
        if any(byte != self.erased for byte in tail):
            at = start + next(index for index, byte in enumerate(tail) if byte != self.erased)
            raise Malformed(f"{self.what}: byte 0x{self.data[at]:02x} at 0x{at:x} after the last file, "
                            "where the volume is erased")
        return len(tail)

    def ext_header_in_pad_file(self):
        """The pad file whose data holds the extension header (None without one)."""
        if not self.ext_header_offset:
            return None
        for view in self.files():
            start = view.offset + view.header_size
            if start <= self.ext_header_offset < view.offset + view.size:
                if view.type != FILE_PAD:
                    raise Malformed(f"{self.what}: the extension header lies in file {view.name} of type "
                                    f"{view.type_name}, expected a pad file")
                return view
        raise Malformed(f"{self.what}: extension header offset 0x{self.ext_header_offset:x} lies in no file")

    def with_files(self, new_files):
        """A copy of the volume, same length and header, with `new_files`
        (whole files, bytes) placed one after another in its free space."""
        names = {view.name for view in self.files()}
        out = bytearray(self.data)
        offset = self.free_offset()
        for new in new_files:
            view = FfsFileView(new, 0, self.erase_polarity, "new file")
            if view.name in names:
                raise Malformed(f"{self.what}: already holds a file {view.name}")
            names.add(view.name)
            if offset + len(new) > self.length:
                raise Malformed(f"{self.what}: no room for file {view.name} ({len(new)} bytes) at 0x{offset:x}, "
                                f"the volume ends at 0x{self.length:x}")
            out[offset:offset + len(new)] = new
            offset = align(offset + len(new), FILE_ALIGNMENT)
        return bytes(out)


def volumes(data, what="image"):
    """The volumes that make up a flash image, one after another from its start."""
    found, offset = [], 0
    while offset < len(data):
        volume = Volume(data, offset, what)
        found.append(volume)
        offset += volume.length
    return found


BLOCK_SIZE = 0x1000
# Read, write, lock and alignment capabilities as a platform's volumes carry
# them, with erase polarity 1.
DEFAULT_ATTRIBUTES = 0x0004FEFF


def new_volume(files, length, attributes=DEFAULT_ATTRIBUTES):
    """A volume of `length` bytes (a multiple of 4 KiB) holding `files`
    (whole files, bytes) and erased after them, without an extension header."""
    if length % BLOCK_SIZE:
        raise Malformed(f"a volume of {length} bytes is not a whole number of {BLOCK_SIZE}-byte blocks")
    header_length = HEADER_FIELDS_SIZE + 16
    header = bytearray(struct.pack(HEADER_FIELDS, bytes(16), guid_bytes(FILE_SYSTEM_2), length, SIGNATURE, attributes,
                                   header_length, 0, 0, 0, REVISION) + struct.pack("<IIII", length // BLOCK_SIZE,
                                                                                   BLOCK_SIZE, 0, 0))
    struct.pack_into("<H", header, 50, (-sum(struct.unpack(f"<{header_length // 2}H", header))) & 0xFFFF)
    erased = 0xFF if attributes & ATTRIBUTE_ERASE_POLARITY else 0x00
    empty = bytes(header) + bytes([erased]) * (length - header_length)
    return Volume(empty).with_files(files)
