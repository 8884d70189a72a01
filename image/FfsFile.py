"""Firmware files as a DXE core reads them from a firmware volume: the file
header, its sections and the dependency expression, built and read back.

A file is a 24-byte header (name GUID, header and file checksums, type,
attributes, 24-bit size, state) followed by its sections, each a 4-byte header
(24-bit size, type) on a 4-byte boundary. What a reader finds wrong raises
Malformed, naming the file and the field.
"""

import struct
import uuid

from PeFile import Malformed

FILE_HEADER_SIZE = 24
LARGE_FILE_HEADER_SIZE = 32
SECTION_HEADER_SIZE = 4
LARGE_SECTION_HEADER_SIZE = 8
SIZE_FIELD_FULL = 0xFFFFFF

# File types.
FILE_RAW = 0x01
FILE_FREEFORM = 0x02
FILE_DRIVER = 0x07
FILE_APPLICATION = 0x09
FILE_FIRMWARE_VOLUME_IMAGE = 0x0B
FILE_PAD = 0xF0
FILE_TYPE_NAMES = {FILE_RAW: "RAW", FILE_FREEFORM: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE",
                   0x05: "DXE_CORE", 0x06: "PEIM", FILE_DRIVER: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER",
                   FILE_APPLICATION: "APPLICATION", 0x0A: "MM", FILE_FIRMWARE_VOLUME_IMAGE: "FIRMWARE_VOLUME_IMAGE",
                   FILE_PAD: "PAD"}

# File attributes.
ATTRIBUTE_LARGE_FILE = 0x01
ATTRIBUTE_CHECKSUM = 0x40
# The file checksum of a file whose data is not summed.
FIXED_FILE_CHECKSUM = 0xAA

# State bits as set in a volume whose erased bytes are 0: header being built,
# header valid, data valid. A volume that erases to 1 stores them inverted.
STATE_HEADER_CONSTRUCTION = 0x01
STATE_HEADER_VALID = 0x02
STATE_DATA_VALID = 0x04
STATE_COMPLETE = STATE_HEADER_CONSTRUCTION | STATE_HEADER_VALID | STATE_DATA_VALID

# Section types.
SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_TYPE_NAMES = {SECTION_COMPRESSION: "COMPRESSION", SECTION_GUID_DEFINED: "GUID_DEFINED", 0x03: "DISPOSABLE",
                      SECTION_PE32: "PE32", 0x11: "PIC", 0x12: "TE", SECTION_DXE_DEPEX: "DXE_DEPEX",
                      0x14: "VERSION", SECTION_USER_INTERFACE: "USER_INTERFACE", 0x16: "COMPATIBILITY16",
                      SECTION_FIRMWARE_VOLUME_IMAGE: "FIRMWARE_VOLUME_IMAGE", 0x18: "FREEFORM_SUBTYPE_GUID",
                      SECTION_RAW: "RAW", 0x1B: "PEI_DEPEX", 0x1C: "MM_DEPEX"}
# The fixed part of a GUID-defined section after its common header: the
# definition GUID, the offset of the data from the section's start, attributes.
GUID_DEFINED_FIELDS = "<16sHH"
GUID_DEFINED_FIELDS_SIZE = struct.calcsize(GUID_DEFINED_FIELDS)

# Dependency expression opcodes.
DEPEX_BEFORE, DEPEX_AFTER, DEPEX_PUSH, DEPEX_AND, DEPEX_OR, DEPEX_NOT = 0x00, 0x01, 0x02, 0x03, 0x04, 0x05
DEPEX_TRUE, DEPEX_FALSE, DEPEX_END, DEPEX_SOR = 0x06, 0x07, 0x08, 0x09
DEPEX_NAMES = {DEPEX_BEFORE: "BEFORE", DEPEX_AFTER: "AFTER", DEPEX_PUSH: "PUSH", DEPEX_AND: "AND", DEPEX_OR: "OR",
               DEPEX_NOT: "NOT", DEPEX_TRUE: "TRUE", DEPEX_FALSE: "FALSE", DEPEX_END: "END", DEPEX_SOR: "SOR"}
DEPEX_WITH_GUID = (DEPEX_BEFORE, DEPEX_AFTER, DEPEX_PUSH)


def guid_bytes(text):
    """The 16 bytes of a GUID in registry form, as firmware stores it."""
    return uuid.UUID(text).bytes_le


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data))).upper()


def checksum8(data):
    """The byte that makes `data` and it sum to 0 modulo 256."""
    return (-sum(data)) & 0xFF


def align(value, boundary):
    return (value + boundary - 1) // boundary * boundary


def stored_state(state, erase_polarity):
    return (~state & 0xFF) if erase_polarity else state


# Sections.

def section(section_type, body):
    """One section: its header and `body`."""
    size = SECTION_HEADER_SIZE + len(body)
    if size >= SIZE_FIELD_FULL:
        return struct.pack("<I", SIZE_FIELD_FULL | section_type << 24) + struct.pack(
            "<I", size + LARGE_SECTION_HEADER_SIZE - SECTION_HEADER_SIZE) + body
    return struct.pack("<I", size | section_type << 24) + body


def ui_section(name):
    return section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))


def depex_section(opcodes):
    return section(SECTION_DXE_DEPEX, encode_depex(opcodes))


def encode_depex(opcodes):
    """[("PUSH", guid text), ("AND",), ..., ("END",)] as the byte code."""
    names = {name: code for code, name in DEPEX_NAMES.items()}
    code = bytearray()
    for opcode in opcodes:
        code.append(names[opcode[0]])
        if names[opcode[0]] in DEPEX_WITH_GUID:
            code += guid_bytes(opcode[1])
    return bytes(code)


def decode_depex(code, what="depex"):
    """The opcodes of a dependency expression, checked as a DXE core would
    evaluate it: every GUID whole, BEFORE and AFTER alone, the stack never
    short, one value left at END, nothing after END."""
    opcodes, depth, offset = [], 0, 0
    while offset < len(code):
        opcode = code[offset]
        if opcode not in DEPEX_NAMES:
            raise Malformed(f"{what}: unknown opcode 0x{opcode:02x} at byte {offset}")
        name = DEPEX_NAMES[opcode]
        offset += 1
        if opcode in DEPEX_WITH_GUID:
            if offset + 16 > len(code):
                raise Malformed(f"{what}: {name} at byte {offset - 1} lacks its 16-byte GUID")
            opcodes.append((name, guid_text(code[offset:offset + 16])))
            offset += 16
        else:
            opcodes.append((name,))
        if opcode in (DEPEX_BEFORE, DEPEX_AFTER):
            if len(opcodes) != 1:
                raise Malformed(f"{what}: {name} must be the first opcode")
            depth = 1
        elif opcode in (DEPEX_PUSH, DEPEX_TRUE, DEPEX_FALSE):
            depth += 1
        elif opcode in (DEPEX_AND, DEPEX_OR):
            if depth < 2:
                raise Malformed(f"{what}: {name} at byte {offset - 1} needs two values, the stack holds {depth}")
            depth -= 1
        elif opcode == DEPEX_NOT and depth < 1:
            raise Malformed(f"{what}: NOT at byte {offset - 1} on an empty stack")
        elif opcode == DEPEX_SOR and len(opcodes) != 1:
            raise Malformed(f"{what}: SOR must be the first opcode")
        elif opcode == DEPEX_END:
            if depth != 1:
                raise Malformed(f"{what}: END with {depth} values on the stack, expected 1")
            if offset != len(code):
                raise Malformed(f"{what}: {len(code) - offset} bytes after END")
            return opcodes
    raise Malformed(f"{what}: no END")


class Section:
    def __init__(self, section_type, offset, header_size, data):
        self.type, self.offset, self.header_size, self.data = section_type, offset, header_size, data

    @property
    def type_name(self):
        return SECTION_TYPE_NAMES.get(self.type, f"0x{self.type:02x}")


def read_sections(data, what):
    """The sections in `data` (a file's data, or the contents of an
    encapsulating section), in order."""
    sections, offset = [], 0
    while offset < len(data):
        if offset + SECTION_HEADER_SIZE > len(data):
            raise Malformed(f"{what}: {len(data) - offset} bytes after the last section, too few for a header")
        (word,) = struct.unpack_from("<I", data, offset)
        size, section_type, header_size = word & SIZE_FIELD_FULL, word >> 24, SECTION_HEADER_SIZE
        if size == SIZE_FIELD_FULL:
            if offset + LARGE_SECTION_HEADER_SIZE > len(data):
                raise Malformed(f"{what}: section at 0x{offset:x} is cut in its extended size")
            (size,) = struct.unpack_from("<I", data, offset + 4)
            header_size = LARGE_SECTION_HEADER_SIZE
        if size < header_size or offset + size > len(data):
            raise Malformed(f"{what}: section at 0x{offset:x} of type 0x{section_type:02x} claims {size} bytes, "
                            f"{len(data) - offset} remain")
        sections.append(Section(section_type, offset, header_size, data[offset + header_size:offset + size]))
        offset = align(offset + size, 4)
    return sections


def guid_defined(section_):
    """(definition GUID text, attributes, the data it holds) of a GUID-defined section."""
    if len(section_.data) < GUID_DEFINED_FIELDS_SIZE:
        raise Malformed("GUID-defined section too short for its GUID and data offset")
    guid, data_offset, attributes = struct.unpack_from(GUID_DEFINED_FIELDS, section_.data, 0)
    start = data_offset - section_.header_size
    if start < GUID_DEFINED_FIELDS_SIZE or start > len(section_.data):
        raise Malformed(f"GUID-defined section: data offset 0x{data_offset:x} outside the section")
    return guid_text(guid), attributes, section_.data[start:]


def guid_defined_section(template, body):
    """A GUID-defined section like `template` (a Section) holding `body`
    instead: the same GUID, attributes and header fields before the data."""
    guid, data_offset, attributes = struct.unpack_from(GUID_DEFINED_FIELDS, template.data, 0)
    fields = template.data[:data_offset - template.header_size]
    if len(fields) + SECTION_HEADER_SIZE + len(body) >= SIZE_FIELD_FULL:
        raise Malformed("a GUID-defined section of 16 MiB or more is not written")
    return section(SECTION_GUID_DEFINED, fields + body)


# Files.

def ffs_file(name, file_type, sections, erase_polarity=1, attributes=ATTRIBUTE_CHECKSUM):
    """A whole file: header and `sections` (bytes, each section already 4-byte
    padded but the last), its state complete. With ATTRIBUTE_CHECKSUM the
    data is summed; otherwise the file checksum is the fixed 0xAA."""
    body = bytes(sections)
    size = FILE_HEADER_SIZE + len(body)
    if size >= SIZE_FIELD_FULL:
        raise Malformed(f"file {name}: {size} bytes needs a large-file header, which this tool does not write")
    header = bytearray(struct.pack("<16sBBBB3sB", guid_bytes(name), 0, 0, file_type, attributes,
                                   size.to_bytes(3, "little"), 0))
    header[16] = checksum8(header)
    header[17] = checksum8(body) if attributes & ATTRIBUTE_CHECKSUM else FIXED_FILE_CHECKSUM
    header[23] = stored_state(STATE_COMPLETE, erase_polarity)
    return bytes(header) + body


def join_sections(parts):
    """Sections laid out one after another, each on a 4-byte boundary."""
    out = bytearray()
    for part in parts:
        out += b"\0" * (align(len(out), 4) - len(out))
        out += part
    return bytes(out)


def driver_file(name, ui_name, pe32, depex, erase_polarity=1):
    """A DRIVER file: the PE32 section, the DXE_DEPEX section, the UI section."""
    return ffs_file(name, FILE_DRIVER, join_sections([section(SECTION_PE32, pe32), depex_section(depex),
                                                      ui_section(ui_name)]), erase_polarity)


def pad_file(size, erase_polarity=1, body=None):
    """A pad file of `size` bytes; its data is erased bytes unless given."""
    data = body if body is not None else bytes([0xFF if erase_polarity else 0]) * (size - FILE_HEADER_SIZE)
    return ffs_file("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", FILE_PAD, data, erase_polarity, attributes=0)


class FfsFileView:
    """One file read from `data` at `offset`: its header fields and data,
    every checksum and the state checked."""

    def __init__(self, data, offset, erase_polarity, what="file"):
        if offset + FILE_HEADER_SIZE > len(data):
            raise Malformed(f"{what} at 0x{offset:x}: {len(data) - offset} bytes, too few for a file header")
        (name, self.header_checksum, self.file_checksum, self.type, self.attributes, size,
         self.stored_state) = struct.unpack_from("<16sBBBB3sB", data, offset)
        self.offset = offset
        self.name = guid_text(name)
        self.erase_polarity = erase_polarity
        self.state = stored_state(self.stored_state, erase_polarity)
        self.size = int.from_bytes(size, "little")
        self.header_size = FILE_HEADER_SIZE
        if self.attributes & ATTRIBUTE_LARGE_FILE:
            if offset + LARGE_FILE_HEADER_SIZE > len(data):
                raise Malformed(f"{what} {self.name}: cut in its extended size")
            (self.size,) = struct.unpack_from("<Q", data, offset + FILE_HEADER_SIZE)
            self.header_size = LARGE_FILE_HEADER_SIZE
        what = f"{what} {self.name}"
        if self.size < self.header_size or offset + self.size > len(data):
            raise Malformed(f"{what}: size {self.size} at 0x{offset:x}, {len(data) - offset} bytes remain")
        self.header = data[offset:offset + self.header_size]
        self.data = data[offset + self.header_size:offset + self.size]
        self.what = what

    @property
    def type_name(self):
        return FILE_TYPE_NAMES.get(self.type, f"0x{self.type:02x}")

    def problems(self):
        """What a DXE core would refuse in this file (empty when it is good)."""
        found = []
        header = bytearray(self.header)
        header[17] = 0
        header[23] = 0
        if sum(header) & 0xFF:
            found.append(f"{self.what}: header checksum 0x{self.header_checksum:02x} does not sum to 0")
        if self.attributes & ATTRIBUTE_CHECKSUM:
            if (sum(self.data) + self.file_checksum) & 0xFF:
                found.append(f"{self.what}: file checksum 0x{self.file_checksum:02x} does not sum the data to 0")
        elif self.file_checksum != FIXED_FILE_CHECKSUM:
            found.append(f"{self.what}: file checksum 0x{self.file_checksum:02x}, expected 0x{FIXED_FILE_CHECKSUM:02x}"
                         " for a file whose data is not summed")
        if self.state != STATE_COMPLETE:
            found.append(f"{self.what}: state 0x{self.stored_state:02x} is not a complete file "
                         f"(erase polarity {self.erase_polarity})")
        return found

    def sections(self):
        return read_sections(self.data, self.what)
