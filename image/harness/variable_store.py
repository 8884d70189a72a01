"""The variables that OVMF's variable store holds in its pflash file, read
after the machine is off, so that what the firmware wrote is seen without the
firmware's help.

The file starts with a firmware volume header; the store follows it: a
signature GUID (authenticated or plain variables), its size, format 0x5A and
state 0xFE. Each variable is a header (start 0x55AA, state, attributes; the
authenticated form adds a count, a time stamp and a key index), then its
UTF-16 name and its data right after it; the next header starts on a 4-byte
boundary. A variable that was
replaced stays in the file marked deleted; the one in state "added" counts.
"""
import struct
import uuid

AUTHENTICATED_STORE = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
PLAIN_STORE = uuid.UUID("DDCF3616-3275-4164-98B6-FE85707FFE7D")
STORE_HEADER = "<16sIBBHI"
STORE_FORMATTED, STORE_HEALTHY = 0x5A, 0xFE
START_ID = 0x55AA
# Header sizes; both end in the name's size, the data's size and the vendor GUID.
AUTHENTICATED_HEADER, PLAIN_HEADER = 60, 32
HEADER_TAIL = "<II16s"
VARIABLE_ADDED = 0x3F
# Added, and being replaced: still the valid copy until the new one is added.
VARIABLE_ADDED_IN_TRANSITION = 0x3E


class StoreError(ValueError):
    pass


def align4(value):
    return (value + 3) & ~3


def read_variables(data):
    """{(name, vendor GUID text): (attributes, data)} of the live variables."""
    (header_length,) = struct.unpack_from("<H", data, 48)
    if data[40:44] != b"_FVH":
        raise StoreError("the variable file does not start with a firmware volume header")
    signature, size, store_format, state, _, _ = struct.unpack_from(STORE_HEADER, data, header_length)
    signature = uuid.UUID(bytes_le=signature)
    if signature not in (AUTHENTICATED_STORE, PLAIN_STORE) or store_format != STORE_FORMATTED or \
            state != STORE_HEALTHY:
        raise StoreError(f"no healthy variable store after the volume header ({signature}, format "
                         f"{store_format:#x}, state {state:#x})")
    header_size = AUTHENTICATED_HEADER if signature == AUTHENTICATED_STORE else PLAIN_HEADER
    end = header_length + size
    offset = align4(header_length + struct.calcsize(STORE_HEADER))
    variables = {}
    while offset + header_size <= end:
        start_id, variable_state, _, attributes = struct.unpack_from("<HBBI", data, offset)
        if start_id != START_ID:
            break
        name_size, data_size, vendor = struct.unpack_from(HEADER_TAIL, data, offset + header_size - struct.calcsize(HEADER_TAIL))
        name_at = offset + header_size
        data_at = name_at + name_size
        if data_at + data_size > end:
            raise StoreError(f"variable at {offset:#x} runs past the store")
        if variable_state in (VARIABLE_ADDED, VARIABLE_ADDED_IN_TRANSITION):
            name = data[name_at:name_at + name_size].decode("utf-16-le").rstrip("\0")
            variables[(name, str(uuid.UUID(bytes_le=vendor)).upper())] = (attributes,
                                                                          bytes(data[data_at:data_at + data_size]))
        offset = align4(data_at + data_size)
    return variables


def read_file(path):
    with open(path, "rb") as file:
        return read_variables(file.read())
