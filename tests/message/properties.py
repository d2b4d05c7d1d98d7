#!/usr/bin/python3
"""Prints, as JSON, the properties of the messages in a message file (".msg",
read with olefile) or in a personal folder file (".pst", read with
python3-pypff), in one form for both, so that a test compares the two
containers of one message property by property:

    {"properties": {"0037001f": "Subject", ...},
     "recipients": [{...}, ...],
     "attachments": [{"properties": {...}, "embedded": {...} or null}, ...]}

Values: strings as text, longs, shorts, floating values and booleans as
values, times and 64-bit integers as decimal strings (times of their
FILETIME), binaries as "sha1:<hex>:<size>", GUIDs as hex, multiple values as
lists of such values. Property tags are eight lower-case hex digits; a named
property (identifier from 0x8000) is keyed by its name instead, as the
container's name-to-id map gives it: "<guid hex>/lid:<hex>/<type>" or
"<guid hex>/name:<text>/<type>".

A message file's entry also has "unbucketed": the identifiers of named
properties that a reader does not find through the name streams' hash
buckets (none, in a sound file).

Usage: properties.py FILE.msg...       the messages, as a list in that order
       properties.py FILE.pst          every message of every folder, as a
                                       list in the order pypff gives them,
                                       each with its "identifier" (NID)
Run with /usr/bin/python3 (Debian's olefile and pypff).
"""

import hashlib
import json
import struct
import sys

PT_LONG, PT_BOOLEAN, PT_OBJECT, PT_UNICODE, PT_SYSTIME, PT_BINARY = 0x3, 0xB, 0xD, 0x1F, 0x40, 0x102
PT_STRING8, PT_CLSID, MV_FLAG = 0x1E, 0x48, 0x1000
# Single values of a fixed size: their size and struct format.
FIXED = {0x2: (2, "<h"), 0x3: (4, "<i"), 0x4: (4, "<f"), 0x5: (8, "<d"), 0x6: (8, "<q"), 0x7: (8, "<d"),
         0xA: (4, "<I"), 0xB: (1, "<?"), 0x14: (8, "<q"), 0x40: (8, "<Q")}
# Multi-valued types whose values vary in size.
MULTIPLE_VARIABLE = (MV_FLAG | PT_STRING8, MV_FLAG | PT_UNICODE, MV_FLAG | PT_BINARY)


def binary(data):
    return "sha1:%s:%d" % (hashlib.sha1(data).hexdigest(), len(data))


def single_value(ptype, data):
    if ptype in FIXED:
        size, form = FIXED[ptype]
        if len(data) < size:
            return "short:%s" % data.hex()
        value = struct.unpack_from(form, data)[0]
        return str(value) if ptype in (0x6, 0x14, 0x40) else value
    if ptype == PT_UNICODE:
        return data.decode("utf-16-le", errors="replace").rstrip("\0")
    if ptype == PT_STRING8:
        return data.decode("latin-1").rstrip("\0")
    if ptype == PT_CLSID:
        return data.hex()
    if ptype == PT_BINARY:
        return binary(data)
    return "type:%04x:%s" % (ptype, binary(data))


def value_of(ptype, data):
    """`data`: the value's bytes, or for a multi-valued string or binary the
    list of its values' bytes."""
    if ptype in MULTIPLE_VARIABLE:
        return [single_value(ptype & ~MV_FLAG, v) for v in data]
    if ptype & MV_FLAG:
        base = ptype & ~MV_FLAG
        size = FIXED[base][0] if base in FIXED else 16 if base == PT_CLSID else 0
        if not size:
            return "type:%04x:%s" % (ptype, binary(data))
        return [single_value(base, data[at:at + size]) for at in range(0, len(data) - size + 1, size)]
    return single_value(ptype, data)


def pst_multiple(data):
    """The values of a multi-valued string or binary as a PST keeps it: a
    count, an offset per value, the values."""
    if len(data) < 4:
        return []
    count = struct.unpack_from("<I", data)[0]
    offsets = [struct.unpack_from("<I", data, 4 + 4 * i)[0] for i in range(count)] + [len(data)]
    return [data[offsets[i]:offsets[i + 1]] for i in range(count)]


PS_MAPI = bytes.fromhex("2803020000000000c000000000000046")
PS_PUBLIC_STRINGS = bytes.fromhex("2903020000000000c000000000000046")


def names_of(guids, entries, strings):
    """Identifier -> name key, from the GUID, entry and string streams that
    message files and personal folder files share."""
    names = {}
    for at in range(0, len(entries) - 7, 8):
        number, info = struct.unpack_from("<II", entries, at)
        index, guid_index, is_string = info >> 16, (info & 0xFFFF) >> 1, info & 1
        if guid_index == 1:
            guid = PS_MAPI
        elif guid_index == 2:
            guid = PS_PUBLIC_STRINGS
        else:
            guid = guids[16 * (guid_index - 3):16 * (guid_index - 2)]
        if is_string:
            size = struct.unpack_from("<I", strings, number)[0]
            what = "name:" + strings[number + 4:number + 4 + size].decode("utf-16-le", errors="replace")
        else:
            what = "lid:%x" % number
        names[0x8000 + index] = "%s/%s" % (guid.hex(), what)
    return names


def key_of(tag, names):
    if (tag >> 16) >= 0x8000:
        return "%s/%04x" % (names.get(tag >> 16, "unnamed:%04x" % (tag >> 16)), tag & 0xFFFF)
    return "%08x" % tag


# --- Message files ------------------------------------------------------------

def msg_object(ole, prefix, header, names):
    props = {}
    stream = ole.openstream(prefix + ["__properties_version1.0"]).read()
    for at in range(header, len(stream) - 15, 16):
        tag, _flags = struct.unpack_from("<II", stream, at)
        ptype = tag & 0xFFFF
        if ptype == PT_OBJECT:
            continue
        if ptype in MULTIPLE_VARIABLE:
            # A stream of lengths, and a stream per value.
            name = prefix + ["__substg1.0_%08X" % tag]
            lengths = ole.openstream(name).read() if ole.exists("/".join(name)) else b""
            step = 8 if ptype == MV_FLAG | PT_BINARY else 4
            data = []
            for i in range(len(lengths) // step):
                value = prefix + ["__substg1.0_%08X-%08X" % (tag, i)]
                data.append(ole.openstream(value).read() if ole.exists("/".join(value)) else b"")
        elif ptype in FIXED:
            data = stream[at + 8:at + 16]
        else:
            name = prefix + ["__substg1.0_%08X" % tag]
            data = ole.openstream(name).read() if ole.exists("/".join(name)) else b""
        props[key_of(tag, names)] = value_of(ptype, data)
    return props


def msg_names(ole):
    def stream(tag):
        name = "__nameid_version1.0/__substg1.0_%08X" % tag
        return ole.openstream(name).read() if ole.exists(name) else b""
    return names_of(stream(0x00020102), stream(0x00030102), stream(0x00040102))


def msg_message(ole, prefix, top, names):
    out = {"properties": msg_object(ole, prefix, 32 if top else 24, names), "recipients": [], "attachments": []}
    entries = {tuple(e) for e in ole.listdir(streams=True, storages=True)}
    depth = len(prefix)

    def children(stem):
        names = sorted({e[depth] for e in entries if len(e) > depth and list(e[:depth]) == prefix
                        and e[depth].startswith(stem)})
        return names

    for name in children("__recip_version1.0_#"):
        out["recipients"].append(msg_object(ole, prefix + [name], 8, names))
    for name in children("__attach_version1.0_#"):
        a = {"properties": msg_object(ole, prefix + [name], 8, names), "embedded": None}
        inner = prefix + [name, "__substg1.0_3701000D"]
        if ole.exists("/".join(inner)):
            a["embedded"] = msg_message(ole, inner, False, names)
        out["attachments"].append(a)
    return out


def pst_crc(data):
    """The CRC-32 that names hash with (reflected 0xEDB88320, from 0, no
    final inversion)."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc


def unbucketed(ole):
    """The named properties that a reader looking a name up through the
    hash buckets of the name streams (__substg1.0_10XX0102) would not find:
    each entry must be in the bucket its hash picks, with the hash where
    the entry stream has a name's offset."""
    def stream(name):
        path = "__nameid_version1.0/" + name
        return ole.openstream(path).read() if ole.exists(path) else b""
    entries, strings = stream("__substg1.0_00030102"), stream("__substg1.0_00040102")
    missing = []
    for at in range(0, len(entries) - 7, 8):
        number, kind_and_guid, index = struct.unpack_from("<IHH", entries, at)
        if kind_and_guid & 1:
            size = struct.unpack_from("<I", strings, number)[0]
            number = pst_crc(strings[number + 4:number + 4 + size])
        bucket = stream("__substg1.0_%04X0102" % (0x1000 + (number ^ kind_and_guid) % 0x1F))
        wanted = struct.pack("<IHH", number, kind_and_guid, index)
        if not any(bucket[k:k + 8] == wanted for k in range(0, len(bucket), 8)):
            missing.append(0x8000 + index)
    return missing


def read_msg(path):
    import olefile
    ole = olefile.OleFileIO(path)
    try:
        out = msg_message(ole, [], True, msg_names(ole))
        out["unbucketed"] = unbucketed(ole)
        return out
    finally:
        ole.close()


# --- Personal folder files ----------------------------------------------------

def pff_record_set(record_set, names):
    props = {}
    for entry in record_set.entries:
        ptype = entry.value_type
        if ptype == PT_OBJECT:
            continue
        data = entry.data or b""
        if ptype in MULTIPLE_VARIABLE:
            data = pst_multiple(data)
        elif entry.entry_type == 0x0037:
            # A PST may keep U+0001 and the length of the subject's prefix
            # before a subject; the subject is what follows (as pypff's own
            # "subject" reads it).
            unit = 2 if ptype == PT_UNICODE else 1
            if data[:unit] == b"\x01".ljust(unit, b"\0"):
                data = data[2 * unit:]
        props[key_of((entry.entry_type << 16) | ptype, names)] = value_of(ptype, data)
    return props


def pff_message(message, names):
    out = {"properties": pff_record_set(message.get_record_set(0), names), "recipients": [], "attachments": []}
    # pypff lists neither recipients nor attached messages: "recipients" is
    # null, and so is each attachment's "embedded".
    out["recipients"] = None
    for i in range(message.number_of_attachments):
        attachment = message.get_attachment(i)
        a = {"properties": pff_record_set(attachment.get_record_set(0), names), "embedded": None}
        out["attachments"].append(a)
    return out


def read_pst(path):
    import pypff
    f = pypff.file()
    f.open(path)
    messages = []
    streams = {e.entry_type: e.data or b"" for e in f.name_to_id_map.get_record_set(0).entries}
    names = names_of(streams.get(2, b""), streams.get(3, b""), streams.get(4, b""))

    def walk(folder):
        for k in range(folder.number_of_sub_messages):
            message = folder.get_sub_message(k)
            messages.append(pff_message(message, names))
            messages[-1]["identifier"] = message.identifier
        for i in range(folder.number_of_sub_folders):
            walk(folder.get_sub_folder(i))

    try:
        walk(f.root_folder)
    finally:
        f.close()
    return messages


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    if argv[1].lower().endswith(".pst"):
        result = read_pst(argv[1])
    else:
        result = [read_msg(path) for path in argv[1:]]
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
