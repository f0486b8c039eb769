#!/usr/bin/env python3
"""Writes the four adapter firmware images of this project.

Each image is 12461 bytes: three placeholder bytes (0x00), which the download replaces with its
header, then 12458 bytes of firmware. Our firmware body starts with a tag the adapter's boot
code checks before it starts an image: the magic "LYNX", the model's USB product ID
(little-endian) and the image length; the rest is a deterministic pseudo-random stream seeded
by the product ID, so that the four images differ everywhere. Run it again to check that the
committed files are what it writes (it exits 1 when they are not).
"""
import pathlib
import re
import struct
import sys

IMAGE_SIZE = 12461
# Image file and the name of its model's product ID in common/lynex_wire.h.
MODELS = {"lynex720.bin": "kLynex720", "lynex740.bin": "kLynex740", "lynex760.bin": "kLynex760",
          "lynex760i.bin": "kLynex760I"}


def product_ids(wire_header: pathlib.Path) -> dict:
    text = wire_header.read_text()
    found = dict(re.findall(r"constexpr WORD (kLynex\w+) = (0x[0-9A-Fa-f]+);", text))
    return {name: int(found[ident], 16) for name, ident in MODELS.items()}


def image(product_id: int) -> bytes:
    body = bytearray(b"LYNX" + struct.pack("<HH", product_id, IMAGE_SIZE))
    state = (0x9E3779B9 ^ (product_id * 0x01000193)) & 0xFFFFFFFF
    while len(body) < IMAGE_SIZE - 3:
        # xorshift32
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        body.append(state & 0xFF)
    return bytes(3) + bytes(body)


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    check = "--check" in sys.argv
    stale = False
    ids = product_ids(here.parent.parent / "common" / "lynex_wire.h")
    for name, pid in ids.items():
        data = image(pid)
        assert len(data) == IMAGE_SIZE
        path = here / name
        if check:
            stale |= not path.exists() or path.read_bytes() != data
        else:
            path.write_bytes(data)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
