#!/usr/bin/python3
"""Checks message files (".msg") with python3-olefile, reporting every defect.

    olecheck.py FILE...          checks each file; prints one line per defect
    olecheck.py --dump FILE...   checks each file and prints its properties as
                                 JSON, one line per file (binary values as their
                                 size and SHA-256, also of the bytes with CR LF
                                 as LF; the HTML body also as text)

olefile opens each file with strict defect reporting. On top of that the
rules that Outlook and other readers depend on are checked: the compound file
version and sector size, the root class id, the directory trees (sorted and
balanced), storage names, the property stream headers and entries against the
streams they describe, the named-property storage, and the message flags.
Exit status 1 when any file has a defect.
"""
import hashlib
import json
import struct
import sys

import olefile

MSG_CLSID = "00020D0B-0000-0000-C000-000000000046"
PT_LONG, PT_BOOLEAN, PT_OBJECT, PT_STRING8, PT_UNICODE, PT_SYSTIME, PT_BINARY = (
    0x0003, 0x000B, 0x000D, 0x001E, 0x001F, 0x0040, 0x0102)
PT_CLSID, MV_FLAG = 0x0048, 0x1000
FIXED = {0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x000A, 0x000B, 0x0014, 0x0040}
# A GUID is kept in a stream of its own, like the values that vary in size.
VARIABLE = {PT_OBJECT, PT_STRING8, PT_UNICODE, PT_BINARY, PT_CLSID}
# The size of one value of each type that multiple values have one stream for.
MULTIPLE_FIXED = {0x0002: 2, 0x0003: 4, 0x0004: 4, 0x0005: 8, 0x0006: 8, 0x0007: 8, 0x0014: 8, 0x0040: 8,
                  PT_CLSID: 16}
# Multiple values with a stream each, and a stream of their lengths.
MULTIPLE_VARIABLE = {MV_FLAG | PT_STRING8, MV_FLAG | PT_UNICODE, MV_FLAG | PT_BINARY}
RED = 0  # directory entry colours: 0 red, 1 black
NAMEID_STREAMS = {"__substg1.0_00020102", "__substg1.0_00030102", "__substg1.0_00040102"}


def cfb_key(name):
    return (len(name), name.upper())


class Checker:
    def __init__(self, path):
        self.path = path
        self.defects = []
        self.ole = None
        self.index = None

    def defect(self, text):
        self.defects.append(text)

    def run(self):
        try:
            self.ole = olefile.OleFileIO(self.path, raise_defects=olefile.DEFECT_INCORRECT)
        except Exception as e:  # olefile raises on any defect at or above the level
            self.defect("olefile: %s" % e)
            return None
        ole = self.ole
        for level, text in getattr(ole, "parsing_issues", []):
            self.defect("olefile issue: %s" % text)
        if ole.dll_version != 3 or ole.sector_size != 512:
            self.defect("compound file version %d with %d-byte sectors" % (ole.dll_version, ole.sector_size))
        if ole.root.clsid != MSG_CLSID:
            self.defect("root class id %s" % ole.root.clsid)
        self.check_trees()
        return self.message([], top=True)

    def check_trees(self):
        entries = self.ole.direntries
        for entry in entries:
            if entry is None:
                continue
            if len(entry.name) > 31:
                self.defect("name longer than 31 characters: %s" % entry.name)
            if entry.entry_type not in (olefile.STGTY_STORAGE, olefile.STGTY_ROOT):
                continue
            order, blacks = [], set()

            def walk(sid, depth, black, parent_red):
                if sid == olefile.NOSTREAM:
                    blacks.add(black)
                    return
                if depth > len(entries):
                    self.defect("directory tree loops under %s" % entry.name)
                    return
                child = entries[sid]
                is_red = child.color == RED
                if is_red and parent_red:
                    self.defect("red entry below a red entry under %s" % entry.name)
                walk(child.sid_left, depth + 1, black + (0 if is_red else 1), is_red)
                order.append(child.name)
                walk(child.sid_right, depth + 1, black + (0 if is_red else 1), is_red)

            if entry.sid_child != olefile.NOSTREAM and entries[entry.sid_child].color == RED:
                self.defect("red tree root under %s" % entry.name)
            walk(entry.sid_child, 0, 0, False)
            if order != sorted(order, key=cfb_key):
                self.defect("entries under %s out of order" % entry.name)
            if len(blacks) > 1:
                self.defect("unbalanced tree under %s" % entry.name)

    def children(self, prefix):
        """Names of the direct children of a storage path (a list)."""
        if self.index is None:
            # One listing for the whole file: files with thousands of
            # storages are read in linear time.
            self.index = {}
            for path in self.ole.listdir(streams=True, storages=True):
                for depth in range(len(path)):
                    self.index.setdefault(tuple(path[:depth]), set()).add(path[depth])
        return self.index.get(tuple(prefix), set())

    def read(self, path):
        return self.ole.openstream("/".join(path)).read()

    def properties(self, prefix, header_size):
        """The properties of one object: {tag: value}, checking every entry."""
        where = "/".join(prefix) or "root"
        names = self.children(prefix)
        if "__properties_version1.0" not in names:
            self.defect("%s: no property stream" % where)
            return {}, b""
        data = self.read(prefix + ["__properties_version1.0"])
        if len(data) < header_size or (len(data) - header_size) % 16:
            self.defect("%s: property stream of %d bytes with a %d-byte header" % (where, len(data), header_size))
            return {}, data
        props, described = {}, set()
        for off in range(header_size, len(data), 16):
            tag, flags = struct.unpack_from("<II", data, off)
            ptype = tag & 0xFFFF
            key = "%08X" % tag
            if ptype in FIXED:
                if ptype == PT_BOOLEAN:
                    props[key] = bool(data[off + 8])
                elif ptype == PT_LONG:
                    props[key] = struct.unpack_from("<I", data, off + 8)[0]
                elif ptype == PT_SYSTIME:
                    # As text: JSON readers hold numbers as doubles.
                    props[key] = str(struct.unpack_from("<Q", data, off + 8)[0])
                else:
                    props[key] = struct.unpack_from("<Q", data, off + 8)[0]
                continue
            size = struct.unpack_from("<I", data, off + 8)[0]
            stream = "__substg1.0_" + key
            if ptype & MV_FLAG and (ptype & ~MV_FLAG in MULTIPLE_FIXED or ptype in MULTIPLE_VARIABLE):
                described.add(stream)
                props[key] = self.multiple(prefix, names, key, ptype, size, described)
                continue
            if ptype not in VARIABLE:
                self.defect("%s: property %s of unknown type" % (where, key))
                continue
            described.add(stream)
            if ptype == PT_OBJECT:
                if size != 0xFFFFFFFF:
                    self.defect("%s: object property %s with size %d" % (where, key, size))
                if stream not in names:
                    self.defect("%s: object property %s without its storage" % (where, key))
                props[key] = "object"
                continue
            if stream not in names:
                self.defect("%s: property %s without its stream" % (where, key))
                continue
            value = self.read(prefix + [stream])
            expected = {PT_UNICODE: len(value) + 2, PT_STRING8: len(value) + 1}.get(ptype, len(value))
            if size != expected:
                self.defect("%s: property %s says %d bytes, stream has %d" % (where, key, size, len(value)))
            if ptype in (PT_UNICODE, PT_STRING8) and not value:
                self.defect("%s: empty string stream %s" % (where, stream))
            if ptype == PT_UNICODE:
                if len(value) % 2:
                    self.defect("%s: odd length of %s" % (where, stream))
                props[key] = value.decode("utf-16-le", errors="replace")
            else:
                props[key] = {"size": len(value), "sha256": hashlib.sha256(value).hexdigest(),
                              "sha256lf": hashlib.sha256(value.replace(b"\r\n", b"\n")).hexdigest()}
                if key == "10130102":
                    props[key]["text"] = value.decode("utf-8", errors="replace")
                if key == "10090102":
                    rtf, problem = decompress_rtf(value)
                    if problem:
                        self.defect("%s: compressed RTF: %s" % (where, problem))
                    else:
                        props[key]["rtf"] = {"size": len(rtf), "sha256": hashlib.sha256(rtf).hexdigest()}
        for name in names:
            if name.startswith("__substg1.0_") and name not in described:
                self.defect("%s: stream %s without a property entry" % (where, name))
        return props, data

    def multiple(self, prefix, names, key, ptype, size, described):
        """Multiple values (MS-OXMSG 2.1.4): of a fixed size, one stream of
        them all; strings and binaries, a stream of lengths (four bytes
        each, a binary's followed by four reserved ones) and a stream per
        value. Their values as a list, checking the streams."""
        where = "/".join(prefix) or "root"
        stream = "__substg1.0_" + key
        if stream not in names:
            self.defect("%s: property %s without its stream" % (where, key))
            return []
        data = self.read(prefix + [stream])
        if size != len(data):
            self.defect("%s: property %s says %d bytes, stream has %d" % (where, key, size, len(data)))
        base = ptype & ~MV_FLAG
        if ptype not in MULTIPLE_VARIABLE:
            step = MULTIPLE_FIXED[base]
            if len(data) % step:
                self.defect("%s: %s is no whole number of values" % (where, stream))
            return [data[at:at + step].hex() for at in range(0, len(data) - step + 1, step)]
        step = 8 if base == PT_BINARY else 4
        if len(data) % step:
            self.defect("%s: %s is no whole number of lengths" % (where, stream))
        values = []
        for index in range(len(data) // step):
            length = struct.unpack_from("<I", data, index * step)[0]
            name = "%s-%08X" % (stream, index)
            described.add(name)
            if name not in names:
                self.defect("%s: value %d of %s without its stream" % (where, index, key))
                continue
            value = self.read(prefix + [name])
            if len(value) != length:
                self.defect("%s: value %d of %s says %d bytes, stream has %d" % (where, index, key, length, len(value)))
            if base == PT_UNICODE:
                values.append(value.decode("utf-16-le", errors="replace").rstrip("\0"))
            elif base == PT_STRING8:
                values.append(value.decode("latin-1").rstrip("\0"))
            else:
                values.append({"size": len(value), "sha256": hashlib.sha256(value).hexdigest()})
        return values

    def message(self, prefix, top):
        where = "/".join(prefix) or "root"
        props, data = self.properties(prefix, 32 if top else 24)
        names = self.children(prefix)
        recips = sorted(n for n in names if n.startswith("__recip_version1.0_#"))
        attachs = sorted(n for n in names if n.startswith("__attach_version1.0_#"))
        if len(data) >= 24:
            next_r, next_a, count_r, count_a = struct.unpack_from("<IIII", data, 8)
            if (count_r, count_a) != (len(recips), len(attachs)) or next_r < count_r or next_a < count_a:
                self.defect("%s: header counts %d/%d, storages %d/%d" % (where, count_r, count_a, len(recips), len(attachs)))
        if top:
            if "__nameid_version1.0" not in names:
                self.defect("no named-property storage")
            elif not NAMEID_STREAMS <= self.children(prefix + ["__nameid_version1.0"]):
                self.defect("named-property storage lacks one of its streams")
            if not props.get("340D0003", 0) & 0x00040000:
                self.defect("store support mask without the Unicode bit")
        elif "__nameid_version1.0" in names:
            self.defect("%s: named-property storage in an embedded message" % where)
        if props.get("0E070003", 0) & 0x8:
            self.defect("%s: message flagged unsent" % where)
        out = {"props": props, "recipients": [], "attachments": []}
        for name in recips:
            out["recipients"].append({"props": self.properties(prefix + [name], 8)[0]})
        for name in attachs:
            att = {"props": self.properties(prefix + [name], 8)[0]}
            if "__substg1.0_3701000D" in self.children(prefix + [name]):
                att["embedded"] = self.message(prefix + [name, "__substg1.0_3701000D"], top=False)
            out["attachments"].append(att)
        return out


RTF_DICTIONARY = (b"{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss "
                  b"\\fmodern \\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier"
                  b"{\\colortbl\\red0\\green0\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx")


def rtf_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


def decompress_rtf(value):
    """PR_RTF_COMPRESSED read as MS-OXRTFCP says: (the RTF, what is wrong)."""
    if len(value) < 16:
        return None, "shorter than its header"
    comp_size, raw_size, comp_type, crc = struct.unpack_from("<IIII", value, 0)
    if comp_size != len(value) - 4:
        return None, "COMPSIZE %d for %d bytes" % (comp_size, len(value))
    content = value[16:]
    if comp_type == 0x414C454D:
        return content[:raw_size], None if crc == 0 else "uncompressed with a CRC"
    if comp_type != 0x75465A4C:
        return None, "unknown COMPTYPE %08X" % comp_type
    if rtf_crc(content) != crc:
        return None, "CRC %08X, content gives %08X" % (crc, rtf_crc(content))
    dictionary = bytearray(4096)
    dictionary[:len(RTF_DICTIONARY)] = RTF_DICTIONARY
    write = len(RTF_DICTIONARY)
    out = bytearray()
    pos = 0
    while pos < len(content):
        control = content[pos]
        pos += 1
        for bit in range(8):
            if control & (1 << bit):
                if pos + 2 > len(content):
                    return None, "a reference cut short"
                word = (content[pos] << 8) | content[pos + 1]
                pos += 2
                offset, length = word >> 4, (word & 0xF) + 2
                if offset == write:
                    if len(out) != raw_size:
                        return None, "RAWSIZE %d, content gives %d" % (raw_size, len(out))
                    return bytes(out), None
                for k in range(length):
                    byte = dictionary[(offset + k) % 4096]
                    out.append(byte)
                    dictionary[write] = byte
                    write = (write + 1) % 4096
            else:
                if pos >= len(content):
                    return None, "ends without its end reference"
                out.append(content[pos])
                dictionary[write] = content[pos]
                write = (write + 1) % 4096
                pos += 1
    return None, "ends without its end reference"


def main(argv):
    dump = argv[:1] == ["--dump"]
    files = argv[1:] if dump else argv
    failed = False
    for path in files:
        checker = Checker(path)
        result = checker.run()
        for text in checker.defects:
            print("%s: %s" % (path, text))
        failed = failed or bool(checker.defects)
        if dump and result is not None:
            result["file"] = path
            print(json.dumps(result, ensure_ascii=False))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
