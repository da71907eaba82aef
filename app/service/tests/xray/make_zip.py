# Writes a zip for the archive tests with Python's zipfile.
#   make_zip.py SPEC_JSON OUT_ZIP
# SPEC_JSON is a list of entries: {"name", "data" (text) or "file" (a path),
# "method": "stored" | "deflate" | "bzip2" | "lzma" | "zstd", "symlink": true,
# "size" and "crc": a stated size or CRC-32 to write instead of the real one}. A "zstd" entry
# carries "zstd" (the compressed bytes in hex, made by the test), written
# stored and then marked as method 93 with the real CRC and size.
import json, struct, sys, zipfile, zlib

spec = json.load(open(sys.argv[1]))
out = sys.argv[2]
methods = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}
patches = {}
with zipfile.ZipFile(out, "w") as z:
    for e in spec:
        data = open(e["file"], "rb").read() if "file" in e else e.get("data", "").encode()
        info = zipfile.ZipInfo(e["name"], date_time=(2027, 1, 1, 0, 0, 0))
        method = e.get("method", "stored")
        if e.get("symlink"):
            info.create_system = 3
            info.external_attr = 0o120777 << 16
        if method == "zstd":
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, bytes.fromhex(e["zstd"]))
            patches[e["name"]] = {"method": 93, "crc": zlib.crc32(data), "size": len(data)}
        else:
            info.compress_type = methods[method]
            z.writestr(info, data)
        for key in ("size", "crc"):
            if key in e:
                patches.setdefault(e["name"], {})[key] = e[key]

buf = bytearray(open(out, "rb").read())
end = buf.rfind(b"PK\x05\x06")
count, = struct.unpack_from("<H", buf, end + 10)
at, = struct.unpack_from("<I", buf, end + 16)
for _ in range(count):
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", buf, at + 28)
    name = bytes(buf[at + 46:at + 46 + name_len]).decode()
    local, = struct.unpack_from("<I", buf, at + 42)
    p = patches.get(name, {})
    if "method" in p:
        struct.pack_into("<H", buf, at + 10, p["method"])
        struct.pack_into("<H", buf, local + 8, p["method"])
    if "crc" in p:
        struct.pack_into("<I", buf, at + 16, p["crc"])
        struct.pack_into("<I", buf, local + 14, p["crc"])
    if "size" in p:
        struct.pack_into("<I", buf, at + 24, p["size"])
        struct.pack_into("<I", buf, local + 22, p["size"])
    at += 46 + name_len + extra_len + comment_len
open(out, "wb").write(buf)
