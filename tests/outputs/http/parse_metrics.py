#!/usr/bin/python3
"""Parses a Prometheus text exposition with prometheus_client's parser and
prints it as JSON: {family: {"type": ..., "samples": [[name, labels, value]]}}.
A text the parser refuses ends with exit code 1 and the parser's message."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
out = {}
try:
    for family in text_string_to_metric_families(text):
        if family.name in out:
            raise ValueError("family %s appears twice" % family.name)
        samples = []
        for s in family.samples:
            value = s.value
            if isinstance(value, float) and (math.isnan(value) or math.isinf(value)):
                value = str(value)
            samples.append([s.name, s.labels, value])
        out[family.name] = {"type": family.type, "help": family.documentation, "samples": samples}
except Exception as e:  # the parser raises ValueError and others on bad input
    print("parse error: %s" % e, file=sys.stderr)
    sys.exit(1)
json.dump(out, sys.stdout, ensure_ascii=False)
