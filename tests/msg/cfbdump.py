#!/usr/bin/python3
"""Reads a compound file with python3-olefile and prints what it holds as JSON.

    cfbdump.py FILE

Prints one JSON object: the header figures, the root class id, every storage
and stream by path ("a/b/c") with its size and the sha256 of a stream's bytes,
and "defects": what olefile reports with strict defect reporting, trees that
are out of order or unbalanced (the rules of olecheck.py), and sectors or mini
sectors that no chain owns or that two chains share.
"""
import hashlib
import json
import os
import sys

import olefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import olecheck  # noqa: E402

FATSECT, DIFSECT, ENDOFCHAIN = 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFE


def chain(table, start, owner, used, defects):
    """Marks the sectors of one chain in `used`; returns how many it has."""
    count, sector = 0, start
    while sector != ENDOFCHAIN:
        if sector >= len(table) or sector >= len(used):
            defects.append("%s: sector %d out of range" % (owner, sector))
            return count
        if used[sector]:
            defects.append("%s: sector %d already belongs to %s" % (owner, sector, used[sector]))
            return count
        used[sector] = owner
        count += 1
        sector = table[sector]
    return count


def check_sectors(ole, entries, defects):
    used = [None] * ole.nb_sect
    for i, value in enumerate(ole.fat[:ole.nb_sect]):
        if value in (FATSECT, DIFSECT):
            used[i] = "FAT" if value == FATSECT else "DIFAT"
    if used.count("FAT") != ole.num_fat_sectors or used.count("DIFAT") != ole.num_difat_sectors:
        defects.append("FAT marks %d FAT and %d DIFAT sectors, header says %d and %d" % (
            used.count("FAT"), used.count("DIFAT"), ole.num_fat_sectors, ole.num_difat_sectors))
    chain(ole.fat, ole.first_dir_sector, "directory", used, defects)
    if ole.num_mini_fat_sectors:
        n = chain(ole.fat, ole.first_mini_fat_sector, "mini FAT", used, defects)
        if n != ole.num_mini_fat_sectors:
            defects.append("mini FAT chain of %d sectors, header says %d" % (n, ole.num_mini_fat_sectors))
    if ole.root.size:
        n = chain(ole.fat, ole.root.isectStart, "mini stream", used, defects)
        if n != (ole.root.size + 511) // 512:
            defects.append("mini stream chain of %d sectors for %d bytes" % (n, ole.root.size))
    mini_used = [None] * ((ole.root.size + 63) // 64)
    if ole.root.size and not ole.ministream:
        ole.loadminifat()
    minifat = ole.minifat if ole.root.size else []
    for path, entry in entries:
        if entry.entry_type != olefile.STGTY_STREAM or entry.size == 0:
            continue
        if entry.size >= ole.minisectorcutoff:
            n = chain(ole.fat, entry.isectStart, path, used, defects)
            unit = 512
        else:
            n = chain(minifat, entry.isectStart, path, mini_used, defects)
            unit = 64
        if n != (entry.size + unit - 1) // unit:
            defects.append("%s: chain of %d sectors for %d bytes" % (path, n, entry.size))
    for what, table in (("sectors", used), ("mini sectors", mini_used)):
        free = sum(1 for owner in table if owner is None)
        if free:
            defects.append("%d %s that nothing uses" % (free, what))


def main(path):
    defects = []
    if os.path.getsize(path) % 512:
        defects.append("file size %d is not a whole number of sectors" % os.path.getsize(path))
    try:
        ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    except Exception as e:  # olefile raises on any defect at or above the level
        print(json.dumps({"defects": defects + ["olefile: %s" % e]}))
        return 1
    defects += ["olefile issue: %s" % text for _, text in getattr(ole, "parsing_issues", [])]
    checker = olecheck.Checker(path)
    checker.ole = ole
    checker.check_trees()
    defects += checker.defects

    # Walk the trees olefile built; its own reading path gives each stream.
    entries, result = [], {}

    def walk(node, prefix):
        for kid in node.kids:
            path = prefix + kid.name
            entries.append((path, kid))
            if kid.entry_type == olefile.STGTY_STORAGE:
                result[path] = {"type": "storage"}
                walk(kid, path + "/")
            else:
                data = ole._open(kid.isectStart, kid.size).read()
                if len(data) != kid.size:
                    defects.append("%s: read %d of %d bytes" % (path, len(data), kid.size))
                result[path] = {"type": "stream", "size": kid.size, "sha256": hashlib.sha256(data).hexdigest()}

    walk(ole.root, "")
    check_sectors(ole, entries, defects)
    print(json.dumps({
        "version": ole.dll_version,
        "sector_size": ole.sector_size,
        "fat_sectors": ole.num_fat_sectors,
        "difat_sectors": ole.num_difat_sectors,
        "root_clsid": ole.root.clsid,
        "entries": result,
        "defects": defects,
    }))
    return 1 if defects else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
