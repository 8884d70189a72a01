"""A second reader of firmware images: Debian's UEFIExtract (uefitool-cli),
which parses volumes, files, sections and compression on its own.

UEFIExtract exits 0 whatever it finds, so what it found wrong is read from
the messages it prints; the one message that every image without a reset
vector gets is not a fault. Each item it dumps has an info.txt of "Key: value"
lines, read into a dict with the item's path in the tree.
"""

import os
import shutil
import subprocess
import tempfile

TOOL = "UEFIExtract"
# Printed for any image that is not a whole flash image with a reset vector.
NOT_A_FAULT = ("parse: not a single Volume Top File is found, the image may be corrupted",)


class Item:
    def __init__(self, path, info, body):
        self.path, self.info, self.body = path, info, body

    @property
    def name(self):
        return os.path.basename(self.path).split(" ", 1)[1]


def available():
    return shutil.which(TOOL) is not None


def read_info(path):
    info, key = {}, None
    with open(path, encoding="utf-8", errors="replace") as file:
        for line in file.read().splitlines():
            if ": " in line and not line.startswith(" "):
                key, value = line.split(": ", 1)
                # A key given twice ("Type: File", then "Type: 07h") keeps
                # the first under its name and the second as "Type 2".
                key = key if key not in info else key + " 2"
                info[key] = value
            elif line.endswith(":") and ": " not in line:
                key = line[:-1]
                info[key] = ""
            elif key is not None:
                info[key] = (info[key] + "\n" + line) if info[key] else line
    return info


def extract(data):
    """(faults, items) for the image `data`: the messages UEFIExtract printed
    that are not NOT_A_FAULT, and every item of its tree in order."""
    with tempfile.TemporaryDirectory(prefix="uefiextract-") as directory:
        image = os.path.join(directory, "image.bin")
        with open(image, "wb") as file:
            file.write(data)
        result = subprocess.run([TOOL, image, "all"], capture_output=True, text=True, cwd=directory)
        messages = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
        faults = [line for line in messages if line not in NOT_A_FAULT]
        items = []
        root = image + ".dump"
        for current, folders, files in os.walk(root):
            folders.sort(key=lambda name: (int(name.split(" ")[0]) if name.split(" ")[0].isdigit() else 0, name))
            if "info.txt" in files and current != root:
                body = None
                if "body.bin" in files:
                    with open(os.path.join(current, "body.bin"), "rb") as file:
                        body = file.read()
                items.append(Item(os.path.relpath(current, root), read_info(os.path.join(current, "info.txt")), body))
        return faults, items
