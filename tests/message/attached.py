#!/usr/bin/python3
"""Prints, as JSON, the attached messages of the items of a personal folder
file (".pst") as pffexport (pff-tools) exports them, for the items that have
any:

    {"Inbox/1": [{"subject": "...", "addresses": [...], "body": "...",
                  "attachments": ["sha1:<hex>:<size>", ...],
                  "messages": [...]}, ...], ...}

Keys are the folder's path below the top of the file ("/" between levels)
and the item's 1-based position in its folder; "subject" is null when
pffexport shows none (an appointment's exception), "body" the plain text
when it has one. Attached messages inside attached messages are in
"messages", in the same form.

Usage: attached.py FILE.pst      (run with /usr/bin/python3)
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

from exports import read_file as read

ITEM = re.compile(r"^([A-Za-z]+)(\d{5})$")


def item(directory):
    out = {"subject": None, "addresses": [], "body": "", "attachments": [], "messages": []}
    for name in os.listdir(directory):
        if name.endswith(".txt") and name != "Message.txt":
            for line in read(os.path.join(directory, name)).splitlines():
                if line.startswith("Subject:"):
                    out["subject"] = line.split(":", 1)[1].strip()
    for line in read(os.path.join(directory, "Recipients.txt")).splitlines():
        if line.startswith("Email address:"):
            out["addresses"].append(line.split(":", 1)[1].strip())
    out["body"] = read(os.path.join(directory, "Message.txt"))
    attachments = os.path.join(directory, "Attachments")
    if os.path.isdir(attachments):
        for name in sorted(os.listdir(attachments)):
            path = os.path.join(attachments, name)
            if os.path.isdir(path):
                for inner in sorted(os.listdir(path)):
                    out["messages"].append(item(os.path.join(path, inner)))
            else:
                data = read(path, True)
                out["attachments"].append("sha1:%s:%d" % (hashlib.sha1(data).hexdigest(), len(data)))
    return out


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as work:
        target = os.path.join(work, "export")
        p = subprocess.run(["pffexport", "-q", "-m", "items", "-f", "all", "-t", target, argv[1]],
                           capture_output=True, text=True, errors="replace")
        if p.returncode != 0:
            sys.stderr.write(p.stderr)
            return 1
        result = {}
        for top in os.listdir(target + ".export"):
            root = os.path.join(target + ".export", top)
            for directory, subdirs, _files in os.walk(root):
                for name in list(subdirs):
                    m = ITEM.match(name)
                    if not m:
                        continue
                    subdirs.remove(name)  # an item: not a folder to walk into
                    found = item(os.path.join(directory, name))
                    if found["messages"]:
                        folder = os.path.relpath(directory, root).replace(os.sep, "/")
                        result["%s/%d" % (folder, int(m.group(2)))] = found["messages"]
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
