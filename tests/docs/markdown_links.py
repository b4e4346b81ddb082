#!/usr/bin/env python3
"""Checks that the relative links of Markdown pages resolve.

    markdown_links.py ROOT PATH... [--expect FILE]

Each PATH (a .md file or a folder of them, relative to ROOT) is read; every
link and image `[text](target)` outside code must name a file or folder
that exists, and a `#fragment` must name a heading of the Markdown page it
points to (GitHub's anchors: lower case, punctuation dropped, spaces to
hyphens, -1, -2 ... for repeats). Links with a scheme (https:, file:,
mailto:) are not followed. Prints one line per broken link,
`page:line: target: reason`, and exits 1 when there is any.

With --expect FILE the findings are compared with the lines of FILE
instead, and the exit status says whether they are the same.
"""
import os
import re
import sys
import unicodedata
from urllib.parse import unquote

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def code_free_lines(text):
    """The page's lines with fenced blocks blanked and code spans removed."""
    out = []
    fence = None
    for line in text.split("\n"):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1) == fence:
                fence = None
            out.append("")
            continue
        if m:
            fence = m.group(1)
            out.append("")
            continue
        out.append(re.sub(r"(`+)(?:(?!\1).)+?\1", "", line))
    return out


def slug(heading):
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text
    text = text.replace("`", "").lower()
    kept = []
    for ch in text:
        if ch in " -_" or ch.isalnum() or unicodedata.category(ch).startswith("M"):
            kept.append(ch)
    return "".join(kept).replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        fence = None
        for line in lines:
            m = FENCE.match(line)
            if fence:
                fence = None if m and m.group(1) == fence else fence
                continue
            if m:
                fence = m.group(1)
                continue
            h = HEADING.match(line)
            if not h:
                continue
            base = slug(h.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def check_page(root, page):
    findings = []
    with open(os.path.join(root, page), encoding="utf-8") as f:
        lines = code_free_lines(f.read())
    for number, line in enumerate(lines, 1):
        for m in LINK.finditer(line):
            target = m.group(1)
            if not target or SCHEME.match(target):
                continue
            path, _, fragment = target.partition("#")
            here = os.path.dirname(os.path.join(root, page))
            resolved = os.path.normpath(os.path.join(here, unquote(path))) if path else os.path.join(root, page)
            where = f"{page}:{number}: {target}"
            if not os.path.exists(resolved):
                findings.append(f"{where}: no such file")
            elif fragment and resolved.endswith(".md") and os.path.isfile(resolved):
                if unquote(fragment) not in anchors(resolved):
                    findings.append(f"{where}: no heading with that anchor")
    return findings


def pages(root, paths):
    for p in paths:
        full = os.path.join(root, p)
        if os.path.isdir(full):
            for dirpath, dirnames, filenames in os.walk(full):
                dirnames.sort()
                for name in sorted(filenames):
                    if name.endswith(".md"):
                        yield os.path.relpath(os.path.join(dirpath, name), root)
        else:
            yield p


def main(argv):
    expect = None
    if "--expect" in argv:
        i = argv.index("--expect")
        expect = argv[i + 1]
        argv = argv[:i] + argv[i + 2:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root, paths = argv[0], argv[1:]
    findings = []
    for page in pages(root, paths):
        if not os.path.isfile(os.path.join(root, page)):
            findings.append(f"{page}: no such page")
            continue
        findings.extend(check_page(root, page))
    if expect is not None:
        with open(expect, encoding="utf-8") as f:
            wanted = [l for l in f.read().split("\n") if l]
        if findings == wanted:
            return 0
        print("findings differ from " + expect + ":", file=sys.stderr)
        for l in findings:
            print("  got:  " + l, file=sys.stderr)
        for l in wanted:
            print("  want: " + l, file=sys.stderr)
        return 1
    for l in findings:
        print(l)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
