#!/usr/bin/env python3
"""An outside reader of the Word documents the tools write: python-docx for the paragraphs and
zipfile for the archive's entries. Prints one JSON document."""
import hashlib
import json
import struct
import sys
import zipfile


def paragraphs(path):
    import docx
    document = docx.Document(path)
    out = []
    for p in document.paragraphs:
        out.append({
            "text": p.text,
            "style": p.style.style_id if p.style is not None else None,
            "bold": [r.text for r in p.runs if r.bold],
        })
    return out


def entries(path):
    out = []
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            offset = info.header_offset
            name_len, extra_len = struct.unpack("<HH", data[offset + 26:offset + 30])
            start = offset + 30 + name_len + extra_len
            raw = data[start:start + info.compress_size]
            extras, i = [], 0
            while i + 4 <= len(info.extra):
                tag, size = struct.unpack("<HH", info.extra[i:i + 4])
                extras.append(tag)
                i += 4 + size
            out.append({
                "name": info.filename,
                "method": info.compress_type,
                "date": list(info.date_time),
                "crc": info.CRC,
                "compressed": info.compress_size,
                "raw_sha256": hashlib.sha256(raw).hexdigest(),
                "unix_mode": info.external_attr >> 16,
                "zip64": 1 in extras,
            })
    return out


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    print(json.dumps(paragraphs(path) if kind == "docx" else entries(path)))
