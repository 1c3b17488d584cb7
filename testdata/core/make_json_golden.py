#!/usr/bin/env python3
"""Regenerates the JSON text-form golden files from json_fixture.json.

Run from this folder: python3 make_json_golden.py
The expected texts come from the standard json module; the tests compare our
writer's output with them byte for byte.
"""
import json
from pathlib import Path

here = Path(__file__).resolve().parent
obj = json.loads((here / "json_fixture.json").read_text(encoding="utf-8"))

outputs = {
    "json_golden_indent2.json": json.dumps(obj, ensure_ascii=False, indent=2),
    "json_golden_line.json": json.dumps(obj, ensure_ascii=False),
    "json_golden_ascii_indent2.json": json.dumps(obj, ensure_ascii=True, indent=2),
}
for name, text in outputs.items():
    (here / name).write_bytes(text.encode("utf-8"))
