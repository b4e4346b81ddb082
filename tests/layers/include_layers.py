#!/usr/bin/env python3
"""Holds the product code's #include lines to the layer order of the
architecture document.

The layers are the first numbered list after the heading "## Layers" or
"## Architecture", bottom to top; each item opens with its folders in
backticks ("5. `config/`, `control/`, `alarms/`: ..."). The rules, as the
document states them:

  - a folder includes only folders below it (folders of one item are level);
  - none includes plugin/ but the entry point's own: outside plugin/, only
    the entry point's header plugin/entry.h, which itself includes nothing
    else of plugin/;
  - nothing below tools/ includes a program.

Every source outside tests/, fuzz/ and bench/ is product code and must lie
in a listed folder. Those three trees sit above every layer (a test of the
device includes plugin/korvane.h), so their own includes are not held to
the order, but no product file includes them. Build trees (a folder with a
CMakeCache.txt, and build/ where the presets put theirs with what they
unpack) and hidden folders are skipped.

  include_layers.py --root DIR --doc FILE [--doc FILE ...]

The first --doc that exists is the document. Exit status: 0 when every
include keeps the order, 1 with one "file:line: ..." per include that does
not, 2 when the document or the tree cannot be read.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp", ".c", ".cc", ".cpp", ".cxx")
TEST_TREES = ("tests/", "fuzz/", "bench/")
SEALED = "plugin/"
ENTRY_HEADER = "plugin/entry.h"
PROGRAMS = "tools/"

HEADING = re.compile(r"^##\s+(Layers|Architecture)\s*$")
SECTION_END = re.compile(r"^#{1,2}\s")
ITEM = re.compile(r"^(\d+)\.\s+(.*)$")
LEADING_FOLDERS = re.compile(r"^(?:`[^`\s]+/`(?:\s*,\s*|\s+and\s+|\s*)?)+")
FOLDER = re.compile(r"`([^`\s]+/)`")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class CheckError(Exception):
    pass


@dataclass(frozen=True)
class Layer:
    number: int  # as the document numbers it, from 1 at the bottom
    folders: tuple


@dataclass(frozen=True)
class Violation:
    path: str
    line: int
    message: str

    def __str__(self):
        return f"{self.path}:{self.line}: {self.message}"


def read_layers(path):
    """The layers of the document at `path`, bottom first."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise CheckError(f"{path}: cannot read: {e.strerror}")
    start = next((i for i, line in enumerate(lines) if HEADING.match(line)), None)
    if start is None:
        raise CheckError(f'{path}: no heading "## Layers" or "## Architecture"')
    items = []  # [number, text, line number]
    for i in range(start + 1, len(lines)):
        line = lines[i]
        if SECTION_END.match(line):
            break
        item = ITEM.match(line)
        if item:
            items.append([int(item.group(1)), item.group(2), i + 1])
        elif items and line[:1].isspace() and line.strip():
            items[-1][1] += " " + line.strip()
        elif items and line.strip():
            break  # the list has ended
    if not items:
        raise CheckError(f"{path}:{start + 1}: no numbered list of layers under the heading")
    layers = []
    seen = {}
    for expected, (number, text, line) in enumerate(items, start=1):
        if number != expected:
            raise CheckError(f"{path}:{line}: layer {number} where {expected} was expected")
        lead = LEADING_FOLDERS.match(text)
        folders = tuple(FOLDER.findall(lead.group(0))) if lead else ()
        if not folders:
            raise CheckError(f"{path}:{line}: layer {number} does not open with its folders")
        for folder in folders:
            if folder in seen:
                raise CheckError(f"{path}:{line}: `{folder}` is in layer {seen[folder]} already")
            seen[folder] = number
        layers.append(Layer(number, folders))
    for folder in (SEALED, PROGRAMS):
        if folder not in seen:
            raise CheckError(
                f"{path}: no layer names `{folder}`, which the include rules are about")
    return layers


def source_files(root):
    """Every C or C++ source under `root`, as a path relative to it."""
    for folder, dirs, files in os.walk(root):
        if folder != root and "CMakeCache.txt" in files:
            dirs[:] = []
            continue
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and not (folder == root and d == "build"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(root, path):
    """(line number, included path relative to root) of each project include."""
    try:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise CheckError(f"{path}: cannot read: {e.strerror}")
    here = os.path.dirname(path)
    for number, line in enumerate(lines, start=1):
        m = INCLUDE.match(line)
        if not m:
            continue
        quoted, name = m.group(1) == '"', m.group(2).strip()
        candidates = [os.path.join(here, name), name] if quoted else [name]
        for candidate in candidates:
            target = os.path.normpath(candidate).replace(os.sep, "/")
            if target.startswith("../") or os.path.isabs(target):
                continue
            if os.path.isfile(os.path.join(root, target)):
                yield number, target
                break


def layer_of(path, layers):
    """(layer, folder) holding `path`, the longest folder that matches; or (None, None)."""
    best = (None, None)
    for layer in layers:
        for folder in layer.folders:
            if path.startswith(folder) and (best[1] is None or len(folder) > len(best[1])):
                best = (layer, folder)
    return best


def rule_broken(path, target, layers):
    """What the include of `target` by `path` breaks, or None."""
    if target.startswith(TEST_TREES):
        return (f'includes "{target}": product code never includes tests/, fuzz/ or bench/, '
                "which sit above every layer")
    layer, folder = layer_of(path, layers)
    to_layer, to_folder = layer_of(target, layers)
    if to_layer is None:
        return f'includes "{target}", which lies in no layer of the list'
    if target.startswith(SEALED):
        if path.startswith(SEALED):
            if path == ENTRY_HEADER and target != ENTRY_HEADER:
                return (f'includes "{target}": the entry point\'s header, which others '
                        f"include, includes nothing else of {SEALED}")
            return None
        if target != ENTRY_HEADER:
            return (f'includes "{target}": none includes {SEALED} but the entry point\'s own; '
                    f"others may include {ENTRY_HEADER} alone")
    if to_layer.number > layer.number:
        why = "a folder includes only folders below it"
        if target.startswith(PROGRAMS):
            why = f"nothing below {PROGRAMS} includes a program"
        return (f'includes "{target}": {folder} (layer {layer.number}) climbs to {to_folder} '
                f"(layer {to_layer.number}); {why}")
    return None


def check(root, layers):
    """(files read, includes read, violations) of the product code under `root`."""
    violations = []
    file_count = include_count = 0
    for path in source_files(root):
        if path.startswith(TEST_TREES):
            continue
        file_count += 1
        if layer_of(path, layers)[0] is None:
            violations.append(Violation(path, 1, "lies in no layer of the list: add its folder "
                                                 "to the document, or move it"))
            continue
        for line, target in includes(root, path):
            include_count += 1
            broken = rule_broken(path, target, layers)
            if broken:
                violations.append(Violation(path, line, broken))
    return file_count, include_count, violations


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--doc", action="append", required=True,
                        help="the architecture document; the first that exists is read")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    doc = next((d for d in args.doc if os.path.isfile(d)), args.doc[0])
    try:
        layers = read_layers(doc)
        for layer in layers:
            for folder in layer.folders:
                if not os.path.isdir(os.path.join(root, folder)):
                    raise CheckError(f"{doc}: layer {layer.number} names `{folder}`, "
                                        f"which is not a folder of {root}")
        files, count, violations = check(root, layers)
    except CheckError as e:
        print(f"include_layers: {e}", file=sys.stderr)
        return 2
    order = " < ".join(", ".join(layer.folders) for layer in layers)
    print(f"include_layers: {os.path.relpath(doc, root)}: {order}")
    for v in violations:
        print(v)
    print(f"include_layers: {files} files, {count} project includes, "
          f"{len(violations)} against the layers")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
