"""Writes a ZIP archive for the package tests: make_package_archive.py SPEC OUT.

SPEC is a JSON array of entries, in archive order:
  name            the stored name, taken as it is (no normalisation)
  file            path of the entry's content
  method          "stored", "deflated" (default) or "bzip2"
  create_system   host system of "version made by" (default 3, Unix)
  unix_mode       Unix mode put in the upper external attributes (default 0o100644)
  external_attr   the whole external attributes instead
  utf8_flag       false clears general-purpose bit 11 of a non-ASCII name
  declared_size   the uncompressed size written in both headers instead of the real one
  flip_data       true flips the first byte of the stored data (a CRC error when stored)
"""
import json
import struct
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2}


def main(spec_path, out_path):
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    with zipfile.ZipFile(out_path, "w") as archive:
        for entry in spec:
            info = zipfile.ZipInfo("placeholder", date_time=(2024, 1, 1, 0, 0, 0))
            info.filename = info.orig_filename = entry["name"]
            info.compress_type = METHODS[entry.get("method", "deflated")]
            info.create_system = entry.get("create_system", 3)
            info.external_attr = entry.get("external_attr", entry.get("unix_mode", 0o100644) << 16)
            with open(entry["file"], "rb") as content:
                archive.writestr(info, content.read())

    with zipfile.ZipFile(out_path) as archive:
        infos = archive.infolist()
        central_at = archive.start_dir
    data = bytearray(open(out_path, "rb").read())
    for entry, info in zip(spec, infos):
        local = info.header_offset
        name_length, extra_length = struct.unpack_from("<HH", data, local + 26)
        if entry.get("utf8_flag") is False:
            for at in (local + 6, central_at + 8):
                flags = struct.unpack_from("<H", data, at)[0]
                struct.pack_into("<H", data, at, flags & ~0x800)
        if "declared_size" in entry:
            struct.pack_into("<I", data, local + 22, entry["declared_size"])
            struct.pack_into("<I", data, central_at + 24, entry["declared_size"])
        if entry.get("flip_data"):
            data[local + 30 + name_length + extra_length] ^= 0x01
        n, m, k = struct.unpack_from("<HHH", data, central_at + 28)
        central_at += 46 + n + m + k
    with open(out_path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
