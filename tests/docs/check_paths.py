#!/usr/bin/env python3
"""Every file or folder that a document names exists in the checkout.

A name is a backticked word, or the first word of a line in a code block, that starts with one
of the project's top folders. Usage: check_paths.py ROOT DOCUMENT..."""
import re
import sys
from pathlib import Path

TOP = ("src/", "tests/", "tools/", "scripts/", "docs/", "resources/", "bench/", "fuzz/", ".ci/")


def named_paths(text):
    in_block = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_block = not in_block
            continue
        words = re.findall(r"`([^`\s]+)`", line)
        if in_block and line.split():
            words.append(line.split()[0])
        for word in words:
            word = word.rstrip(".,:;)")
            if word.startswith(TOP) and "..." not in word and "<" not in word:
                yield word


def main():
    root = Path(sys.argv[1])
    missing = []
    for document in sys.argv[2:]:
        for path in named_paths(Path(document).read_text(encoding="utf-8")):
            if not (root / path).exists():
                missing.append(f"{document}: {path}")
    for line in missing:
        print("missing:", line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
