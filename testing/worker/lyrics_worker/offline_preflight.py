"""Stand-in for the worker's offline check of an installed lyrics module.

``python3 -m lyrics_worker.offline_preflight --root <module> [--language code=folder]``
succeeds when the module folder holds its interpreter and every named language
folder exists; it exits with status 1 and a message otherwise. A file
``standin-preflight-fails`` in the module folder makes it fail on purpose.
"""

from __future__ import annotations

import argparse
import os
import sys


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="lyrics_worker.offline_preflight")
    parser.add_argument("--root", required=True)
    parser.add_argument("--language", action="append", default=[])
    arguments = parser.parse_args(argv)

    root = arguments.root
    problems = []
    if not os.access(os.path.join(root, "python", "bin", "python3"), os.X_OK):
        problems.append(f"{root}: no executable python/bin/python3")
    if os.path.exists(os.path.join(root, "standin-preflight-fails")):
        problems.append(f"{root}: asked to fail")
    for item in arguments.language:
        code, separator, folder = item.partition("=")
        if not separator or not code or not os.path.isdir(folder):
            problems.append(f"language {item!r}: no model folder")
    for problem in problems:
        print(f"offline preflight: {problem}", file=sys.stderr)
    if not problems:
        print(f"offline preflight: {root} ready", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
