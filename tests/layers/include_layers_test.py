#!/usr/bin/env python3
"""The include check's rules, each on a small tree of its own."""

import io
import os
import sys
import tempfile
import textwrap
import unittest
from contextlib import redirect_stderr, redirect_stdout

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_layers  # noqa: E402

DOCUMENT = """\
# Project

## Architecture

The layers, bottom to top:

1. `base/`: words.
2. `host/`: the framework, in
   `framework.h`.
3. `config/`, `alarms/`: peers.
4. `plugin/`: the device and the entry point.
5. `outputs/`: the page.
6. `tools/`: the programs. `runner/` loads the plug-in.

A paragraph that ends the list.

1. `stray/`: a later list, not read.
"""

# A tree that keeps every rule; each case adds one file to it.
TREE = {
    "base/words.h": "",
    "host/framework.h": '#include "base/words.h"\n',
    "config/rules.h": '#include "host/framework.h"\n',
    "alarms/alarms.cpp": '#include "config/rules.h"\n#include <vector>\n#include "missing.h"\n',
    "plugin/entry.h": '#include "host/framework.h"\n',
    "plugin/device.h": '#include "alarms/alarms.h"\n',
    "plugin/device.cpp": '#include "plugin/device.h"\n#include "plugin/entry.h"\n',
    "alarms/alarms.h": "",
    "outputs/page.cpp": '#include "config/rules.h"\n',
    "tools/runner/loader.cpp": '#include "plugin/entry.h"\n#include "tools/check/check.h"\n',
    "tools/check/check.h": '#include "tools/runner/loader.h"\n',
    "tools/runner/loader.h": "",
    "tests/plugin/device_test.cpp": '#include "plugin/device.h"\n#include "tools/runner/loader.h"\n',
    "tests/support/fixture.h": "",
    "build/default/CMakeCache.txt": "",
    "build/default/generated.cpp": '#include "tools/runner/loader.h"\n',
}


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run(files, docs=("README.md",)):
    """(exit status, output) of the check over TREE with `files` added."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, {**TREE, "README.md": DOCUMENT, **files})
        out, err = io.StringIO(), io.StringIO()
        args = ["--root", root]
        for doc in docs:
            args += ["--doc", os.path.join(root, doc)]
        with redirect_stdout(out), redirect_stderr(err):
            status = include_layers.main(args)
        return status, out.getvalue() + err.getvalue()


class Includes(unittest.TestCase):
    def test_a_tree_that_keeps_the_layers_passes(self):
        status, out = run({})
        self.assertEqual(status, 0, out)
        self.assertIn("base/ < host/ < config/, alarms/ < plugin/ < outputs/ < tools/", out)

    def test_each_broken_rule_is_named_at_its_line(self):
        cases = [
            # (file, text, "file:line", what the message says)
            ("base/low.h", '#include <string>\n#include "host/framework.h"\n', "base/low.h:2",
             "base/ (layer 1) climbs to host/ (layer 2); a folder includes only folders below"),
            ("host/rel.cpp", '#include "../config/rules.h"\n', "host/rel.cpp:1",
             "climbs to config/ (layer 3)"),
            ("host/angle.cpp", "#include <alarms/alarms.h>\n", "host/angle.cpp:1",
             "climbs to alarms/ (layer 3)"),
            ("config/up.cpp", '#  include "plugin/entry.h"\n', "config/up.cpp:1",
             "climbs to plugin/ (layer 4)"),
            ("tools/check/run.cpp", '#include "plugin/device.h"\n', "tools/check/run.cpp:1",
             "none includes plugin/ but the entry point's own"),
            ("outputs/view.cpp", '#include "plugin/device.h"\n', "outputs/view.cpp:1",
             "none includes plugin/ but the entry point's own"),
            ("plugin/entry.h", '#include "plugin/device.h"\n', "plugin/entry.h:1",
             "includes nothing else of plugin/"),
            ("outputs/feed.cpp", '#include "tools/runner/loader.h"\n', "outputs/feed.cpp:1",
             "nothing below tools/ includes a program"),
            ("alarms/fake.cpp", '#include "tests/support/fixture.h"\n', "alarms/fake.cpp:1",
             "never includes tests/, fuzz/ or bench/"),
            ("extra/tool.cpp", "", "extra/tool.cpp:1", "lies in no layer"),
        ]
        for path, text, where, message in cases:
            with self.subTest(path=path):
                status, out = run({path: text})
                self.assertEqual(status, 1, out)
                line = next((l for l in out.splitlines() if l.startswith(where + ":")), "")
                self.assertIn(message, line, out)
                self.assertIn("1 against the layers", out)


class Document(unittest.TestCase):
    def test_the_layers_heading_in_another_document_is_read_first(self):
        moved = DOCUMENT.replace("## Architecture", "## Layers").replace("`outputs/`", "`tools/`")
        moved = moved.replace("6. `tools/`", "6. `outputs/`")
        status, out = run({"docs/architecture.md": moved, "outputs/feed.cpp":
                           '#include "tools/runner/loader.h"\n'},
                          docs=("docs/architecture.md", "README.md"))
        self.assertEqual(status, 0, out)
        self.assertIn("docs/architecture.md: ", out)
        self.assertIn("plugin/ < tools/ < outputs/", out)

    def test_a_document_that_gives_no_usable_list_stops_the_check(self):
        cases = [
            ("no heading", DOCUMENT.replace("## Architecture", "## Design"),
             'no heading "## Layers" or "## Architecture"'),
            ("no list", "## Layers\n\nProse only.\n\n## Next\n\n1. `base/`: x\n",
             "no numbered list of layers"),
            ("a gap", DOCUMENT.replace("3. `config/`", "4. `config/`"),
             "layer 4 where 3 was expected"),
            ("no folders", DOCUMENT.replace("2. `host/`: the", "2. The host: the"),
             "layer 2 does not open with its folders"),
            ("a folder twice", DOCUMENT.replace("`alarms/`: peers", "`base/`: peers"),
             "`base/` is in layer 1 already"),
            ("no plugin", DOCUMENT.replace("`plugin/`", "`device/`"), "no layer names `plugin/`"),
            ("a missing folder", DOCUMENT.replace("`outputs/`", "`outputs/`, `gone/`"),
             "layer 5 names `gone/`, which is not a folder"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                status, out = run({"README.md": text})
                self.assertEqual(status, 2, out)
                self.assertIn(message, out)

    def test_no_document_at_all(self):
        status, out = run({}, docs=("docs/architecture.md",))
        self.assertEqual(status, 2, out)
        self.assertIn("cannot read", out)


if __name__ == "__main__":
    unittest.main()
