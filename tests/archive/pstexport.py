#!/usr/bin/python3
"""Compares the message files exported from a personal folder file with what
python3-pypff reads from that file: subjects, plain-text and HTML bodies,
and attachments that are files (names and bytes), folder by folder.

    pstexport.py FILE.pst DIR

DIR holds one directory per folder below the file's top of personal folders
(its path from there, "Inbox/Lavoro"), each with one ".msg" file per message
(read with python3-olefile). Prints one line per difference and, last, a
line "messages N" with the number of messages pypff read; exits 1 when any
difference was found. Run with /usr/bin/python3 (Debian's olefile and pypff).
"""
import hashlib
import os
import sys

import olefile
import pypff


def text(data):
    """A body or subject as compared: line ends unified, trailing space,
    NULs and a trailing line end dropped."""
    if data is None:
        return ""
    if isinstance(data, bytes):
        data = data.decode("utf-8", errors="replace")
    return data.replace("\r\n", "\n").rstrip("\0 \n")


def pff_attachments(message):
    found = []
    for i in range(message.number_of_attachments):
        a = message.get_attachment(i)
        entries = a.record_sets[0].entries if a.number_of_record_sets else []
        if not any(e.entry_type == 0x3701 and e.value_type == 0x0102 for e in entries):
            continue  # an attached message (an appointment's exception): exported by neither
        size = a.get_size()
        data = a.read_buffer(size) if size else b""
        name = ""
        for entry in entries:
            if entry.entry_type in (0x3707, 0x3704) and entry.value_type in (0x1F, 0x1E):
                value = entry.get_data_as_string()
                if value and (entry.entry_type == 0x3707 or not name):
                    name = value
        found.append((name, hashlib.sha1(data).hexdigest()))
    return sorted(found)


def pff_html(message):
    """The HTML body as text: its bytes in the code page that the message
    names (PidTagInternetCodepage), UTF-8 when it names none."""
    data = message.html_body
    if not data:
        return ""
    codepage = 65001
    for entry in message.record_sets[0].entries if message.number_of_record_sets else []:
        if entry.entry_type == 0x3FDE and entry.value_type == 0x0003:
            codepage = entry.get_data_as_integer()
    encoding = "utf-8" if codepage == 65001 else "cp%d" % codepage
    return text(data.decode(encoding, errors="replace"))


def pff_folder(folder):
    messages = []
    for m in folder.sub_messages:
        messages.append((text(m.subject), text(m.plain_text_body), pff_html(m), pff_attachments(m)))
    return sorted(messages)


def stream(ole, name):
    return ole.openstream(name).read() if ole.exists(name) else None


def msg_codepage(properties):
    """The code page of a message file's HTML (PidTagInternetCodepage in its
    top-level property stream, 16-byte entries after a 32-byte header);
    UTF-8 when it names none."""
    for at in range(32, len(properties or b"") - 15, 16):
        if int.from_bytes(properties[at:at + 4], "little") == 0x3FDE0003:
            return int.from_bytes(properties[at + 8:at + 12], "little")
    return 65001


def msg_file(path):
    with olefile.OleFileIO(path) as ole:
        subject = stream(ole, "__substg1.0_0037001F")
        body = stream(ole, "__substg1.0_1000001F")
        html = stream(ole, "__substg1.0_10130102")
        codepage = msg_codepage(stream(ole, "__properties_version1.0"))
        attachments = []
        for entry in ole.listdir(streams=False, storages=True):
            if len(entry) != 1 or not entry[0].startswith("__attach_version1.0_#"):
                continue
            name = stream(ole, entry[0] + "/__substg1.0_3707001F") or stream(ole, entry[0] + "/__substg1.0_3704001F")
            data = stream(ole, entry[0] + "/__substg1.0_37010102")
            if data is None:
                continue  # an attached message: not a file of bytes
            attachments.append((text(name.decode("utf-16-le") if name else ""), hashlib.sha1(data).hexdigest()))
    return (text(subject.decode("utf-16-le") if subject else ""), text(body.decode("utf-16-le") if body else ""),
            text(html.decode("utf-8" if codepage == 65001 else "cp%d" % codepage, errors="replace") if html else ""),
            sorted(attachments))


def main(pst, exported):
    f = pypff.file()
    f.open(pst)
    root = f.get_root_folder()
    tops = [s for s in root.sub_folders if (s.name or "").startswith("Top of")]
    if len(tops) != 1:
        print("no single top of personal folders: %s" % [s.name for s in root.sub_folders])
        return 1
    differences = []
    total = 0

    def walk(folder, path):
        nonlocal total
        for sub in folder.sub_folders:
            walk(sub, path + [sub.name])
        if not path:
            return
        expected = pff_folder(folder)
        total += len(expected)
        where = os.path.join(exported, *path)
        files = sorted(n for n in os.listdir(where) if n.endswith(".msg")) if os.path.isdir(where) else []
        got = sorted(msg_file(os.path.join(where, n)) for n in files)
        if got != expected:
            differences.append("%s: pypff %r, message files %r" % ("/".join(path), expected, got))

    walk(tops[0], [])
    f.close()
    for d in differences:
        print(d)
    print("messages %d" % total)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
