#!/usr/bin/env python3
"""Says how a golden output changed: the first record that differs from the committed copy.

    first_difference.py EXPECTED_ARCHIVE BLOCK_DIGESTS WORK_DIR CASE/FILE...

Small outputs are kept whole in EXPECTED_ARCHIVE (a tar.xz of the golden runs' files); for the
outputs too large to keep, BLOCK_DIGESTS holds a SHA-256 digest per block of 10,000 records, so
the first differing block is named instead."""
import hashlib
import sys
import tarfile

BLOCK = 10000


def records(data):
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def show(line):
    return repr(line.decode("latin-1"))[1:-1] if line is not None else "(no record)"


def compare_whole(name, expected, actual):
    old, new = records(expected), records(actual)
    for i in range(max(len(old), len(new))):
        a = old[i] if i < len(old) else None
        b = new[i] if i < len(new) else None
        if a != b:
            print(f"{name}: first difference at record {i + 1} (committed {len(old)} records, "
                  f"this build {len(new)})")
            print(f"  committed:  {show(a)}")
            print(f"  this build: {show(b)}")
            return
    print(f"{name}: same records, different bytes (line ends or a last line feed)")


def compare_blocks(name, digests, actual):
    new = records(actual)
    for k, digest in enumerate(digests):
        block = b"\n".join(new[k * BLOCK:(k + 1) * BLOCK])
        if hashlib.sha256(block).hexdigest() != digest:
            first = k * BLOCK
            print(f"{name}: first difference in records {first + 1}..{first + BLOCK} "
                  f"(this build holds {len(new)} records); this build's first there:")
            print(f"  this build: {show(new[first] if first < len(new) else None)}")
            return
    print(f"{name}: the first {len(digests) * BLOCK} records agree; "
          f"this build holds {len(new)} records")


def main():
    archive, block_file, work, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with tarfile.open(archive) as tar:
        kept = {m.name.removeprefix("./"): m for m in tar.getmembers() if m.isfile()}
        blocks = {}
        with open(block_file) as fh:
            for line in fh:
                file, digest = line.split()
                blocks.setdefault(file, []).append(digest)
        for name in names:
            try:
                with open(f"{work}/{name}", "rb") as fh:
                    actual = fh.read()
            except FileNotFoundError:
                print(f"{name}: this build left no such file")
                continue
            if name in kept:
                compare_whole(name, tar.extractfile(kept[name]).read(), actual)
            elif name in blocks:
                compare_blocks(name, blocks[name], actual)
            else:
                print(f"{name}: not among the committed golden files")


if __name__ == "__main__":
    main()
