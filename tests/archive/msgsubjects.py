#!/usr/bin/python3
"""Lists what is below a directory, reading message files with python3-olefile.

    msgsubjects.py DIR

prints one line per file, tab-separated: "MSG", its path relative to DIR and
its subject for a ".msg" file that opens as a message file; "BAD" and its
path for a ".msg" file that does not (or has no subject); "OTHER" and its
path for any other file (a temporary file left behind).
"""
import os
import sys

import olefile

SUBJECT = "__substg1.0_0037001F"


def subject(path):
    try:
        with olefile.OleFileIO(path) as ole:
            if not ole.exists(SUBJECT):
                return None
            return ole.openstream(SUBJECT).read().decode("utf-16-le")
    except Exception:  # any defect makes the file unreadable for this purpose
        return None


def main(top):
    for root, _dirs, files in os.walk(top):
        for name in sorted(files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, top)
            if not name.endswith(".msg"):
                print("OTHER\t" + rel)
                continue
            s = subject(path)
            print("BAD\t" + rel if s is None else "MSG\t" + rel + "\t" + s)


if __name__ == "__main__":
    main(sys.argv[1])
