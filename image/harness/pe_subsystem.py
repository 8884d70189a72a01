"""A copy of a PE32+ image with another subsystem in its optional header, to
show that the firmware scenarios notice an image that OVMF does not load as a
boot-service driver."""
import os
import struct

PE32_PLUS_MAGIC = 0x20B
# The subsystem field's place in the PE32+ optional header.
SUBSYSTEM_OFFSET = 68
SUBSYSTEMS = {10: "EFI application", 11: "EFI boot service driver", 12: "EFI runtime driver"}


class PeImageError(ValueError):
    pass


def subsystem_field(image):
    """The file offset of the subsystem field of a PE32+ image."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise PeImageError("not a PE image: no MZ header")
    (pe_offset,) = struct.unpack_from("<I", image, 0x3C)
    optional = pe_offset + 4 + 20
    if len(image) < optional + SUBSYSTEM_OFFSET + 2 or image[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise PeImageError(f"not a PE image: no PE signature at {pe_offset:#x}")
    (magic,) = struct.unpack_from("<H", image, optional)
    if magic != PE32_PLUS_MAGIC:
        raise PeImageError(f"optional header magic {magic:#x}, not PE32+")
    return optional + SUBSYSTEM_OFFSET


def with_subsystem(image, subsystem):
    patched = bytearray(image)
    struct.pack_into("<H", patched, subsystem_field(image), subsystem)
    return bytes(patched)


def patched_subsystem_copy(path, directory, subsystem):
    """Writes the image at `path`, its subsystem set to `subsystem`, into
    `directory` (created; the file there must not exist yet) and returns the
    copy's path. The original is left as it is."""
    with open(path, "rb") as file:
        image = file.read()
    os.makedirs(directory, exist_ok=True)
    copy = os.path.join(directory, os.path.basename(path))
    with open(copy, "xb") as file:
        file.write(with_subsystem(image, subsystem))
    return copy
