#!/usr/bin/env python3
"""Regenerates metrics_golden.json, the expected metrics sidecar of the
three-chunk payload in zorvkit/tiled/encoder_metrics_test.cpp.

Run from this folder: python3 make_metrics_golden.py
The figures are computed here from the chunk records by the count-weighted
folding rule, independently of the C++ code; the text form is the standard
json module's (indent 2, ASCII escapes).
"""
import json
import math
from pathlib import Path

nan = float("nan")
names = ["Gr\u00fcn", "NIR"]  # the third band is unnamed
# (delivered record, model-only record or None, training range) per chunk;
# a corrupt blob between the first two contributes nothing.
chunks = [
    ({"source": "model+residuals", "n_valid": 100,
      "bands": [{"rmse": 1.0, "mae": 0.5, "max": 2.0},
                {"rmse": 0.5, "mae": nan, "max": 1},
                {"rmse": 0.25, "mae": 0.1, "max": 0.5, "n_valid": 50}]},
     {"source": "model", "n_valid": 100,
      "bands": [{"rmse": 2.0, "mae": 1.0, "max": 4.0},
                {"rmse": 1.0, "mae": 0.5, "max": 2.0},
                {"rmse": 0.5, "mae": 0.25, "max": 1.0, "n_valid": 50}]},
     [[0.0, 10.0], [0.0, 20.0], [0.0, 0.0]]),
    ({"source": "model", "n_valid": 300,
      "bands": [{"rmse": 3.0, "mae": 1.0, "max": 5.0},
                {"rmse": 0.5, "mae": 0.25, "max": 0.75},
                {"rmse": nan, "mae": 0.0, "max": 9.0}]},
     None,
     [[0.0, 100.0], [0.0, 100.0], [0.0, 100.0]]),
]


def fold(records):
    acc, source, peaks = None, None, None
    for rec, rng in records:
        if not rec:
            continue
        source = rec.get("source")
        if peaks is None and rng:
            peaks = [float(r[1]) for r in rng]
        if acc is None:
            acc = [{"sse": 0.0, "sae": 0.0, "max": 0.0, "n": 0} for _ in rec["bands"]]
        for b, band in enumerate(rec["bands"]):
            count = int(band.get("n_valid", rec["n_valid"]))
            rmse = band.get("rmse")
            if count <= 0 or rmse is None or not math.isfinite(float(rmse)):
                continue
            e = acc[b]
            e["sse"] += float(rmse) ** 2 * count
            e["sae"] += float(band["mae"]) * count
            e["max"] = max(e["max"], band["max"])
            e["n"] += count
    out = []
    for b, e in enumerate(acc):
        n = max(e["n"], 1)
        rmse = (e["sse"] / n) ** 0.5
        s = {"band": names[b] if b < len(names) else f"B{b + 1}", "rmse": rmse,
             "mae": e["sae"] / n, "max": e["max"], "n_valid": e["n"]}
        if peaks and b < len(peaks) and peaks[b] > 0 and rmse > 0:
            s["psnr"] = 20.0 * math.log10(peaks[b] / rmse)
        out.append(s)
    return {"source": source, "bands": out}


delivered = fold([(c[0], c[2]) for c in chunks])
model_only = fold([(c[1], c[2]) for c in chunks])
doc = {"unit": "physical", "source": delivered["source"], "bands": delivered["bands"],
       "pre_residual": model_only}
here = Path(__file__).resolve().parent
(here / "metrics_golden.json").write_bytes(json.dumps(doc, indent=2, ensure_ascii=True).encode())
