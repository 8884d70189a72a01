#!/usr/bin/env python3
"""Writes the examples' store files: Setup (4,026 bytes) and KivSetupSSP
(1,668 bytes), all zero and so in step, with each example's Setup bytes
changed as a user would have changed them before the boot."""
import json
import pathlib

SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
MIRROR_GUID = "3A997502-647A-4C82-998E-52EF9486A247"

# example folder -> {Setup offset: new value}
CHANGES = {
    "in-step": {},
    "changed-option": {0xF89: 0x01},
    "special-option": {0x18F: 0x02},
}


def store(changes):
    setup = bytearray(4026)
    for offset, value in changes.items():
        setup[offset] = value
    return {"variables": [
        {"name": "Setup", "guid": SETUP_GUID, "attributes": 7, "data": setup.hex()},
        {"name": "KivSetupSSP", "guid": MIRROR_GUID, "attributes": 7, "data": bytes(1668).hex()},
    ]}


here = pathlib.Path(__file__).parent
for name, changes in CHANGES.items():
    (here / "stores" / f"{name}.json").parent.mkdir(exist_ok=True)
    (here / "stores" / f"{name}.json").write_text(json.dumps(store(changes)) + "\n")
