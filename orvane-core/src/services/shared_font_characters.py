#!/usr/bin/env python3
"""Writes shared_font_characters.inc: the characters the shared font's
stand-in draws. Run by hand when the list changes; CI only compiles the
table.

The list: every character of JIS X 0208 in its JIS0208 mapping (EUC-JP rows
0xA1 to 0xFE decoded one double byte at a time give exactly its 6,879
characters), the 83 NEC special characters of code page 932 (lead byte
0x87), and a few ranges of Latin, punctuation, arrows, circled numbers,
kana and full-width forms; sorted, without duplicates."""
import pathlib

RANGES = [
    (0x0020, 0x007E), (0x00A0, 0x017F), (0x2010, 0x2027), (0x2030, 0x203B),
    (0x20AC, 0x20AC), (0x2122, 0x2122), (0x2190, 0x2199), (0x2460, 0x2473),
    (0x3000, 0x30FF), (0xFF01, 0xFF9F), (0xFFE0, 0xFFE6),
]


def single(raw, codec):
    try:
        text = raw.decode(codec)
    except UnicodeDecodeError:
        return None
    return ord(text) if len(text) == 1 else None


def characters():
    jis = {single(bytes([row, cell]), "euc_jp") for row in range(0xA1, 0xFF) for cell in range(0xA1, 0xFF)}
    jis.discard(None)
    nec = {single(bytes([0x87, trail]), "cp932") for trail in range(0x40, 0xFD)}
    nec.discard(None)
    assert len(jis) == 6879, len(jis)
    assert len(nec) == 83, len(nec)
    codes = jis | nec
    for first, last in RANGES:
        codes.update(range(first, last + 1))
    return sorted(codes)


def main():
    codes = characters()
    lines = ["// Written by shared_font_characters.py; do not edit by hand.",
             f"// {len(codes)} code points, ascending."]
    for at in range(0, len(codes), 12):
        lines.append(" ".join(f"0x{c:04X}," for c in codes[at:at + 12]))
    out = pathlib.Path(__file__).with_name("shared_font_characters.inc")
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
