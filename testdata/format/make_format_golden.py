#!/usr/bin/env python3
"""Regenerates the golden meta.json text and chunk blob of the format tests.

Run from this folder: python3 make_format_golden.py
The texts come from the standard json module and the byte layout from struct,
written out by hand here, independently of the toolkit's writers.
"""
import json
import struct
from pathlib import Path

here = Path(__file__).resolve().parent

meta = {
    "format": "zorv",
    "version": "0.9",
    "shape": [2, 3, 4, 2],
    "axes": ["time", "y", "x", "band"],
    "dtype": "float32",
    "bands": [
        {"name": "red", "scale_factor": 0.0001, "add_offset": 0.0, "unit": "1",
         "valid_range": [0, 10000], "fill_value": -9999, "center_wavelength": 664.6,
         "common_name": "red"},
        {"name": "nir", "scale_factor": 1.0, "add_offset": -0.5},
    ],
    "pixel_anchor": "upper_left",
    "use_log": True,
    "crs": "EPSG:32633",
    "transform": {"a": 30.0, "b": 0.0, "c": 500000.0, "d": 0.0, "e": -30.0, "f": 4200000.0},
    "missing_fill": float("nan"),
    "time": {"calendar": "gregorian", "values": ["2020-01-01T10:30:00", "2020-01-17T10:30:00"],
             "global_start": "2020-01-01", "global_end": "2020-12-31", "sensor_id": [1, 2]},
    "sensors": [
        {"id": 1, "name": "landsat", "bands": ["red"], "platform": "L8"},
        {"id": 2, "name": "sentinel", "bands": ["red", "nir"],
         "source_assets": {"red": "B04", "nir": "B8A"}},
    ],
    "producer": "zorvkit tests \u00e9\u4e2d",
    "empty": {},
}
(here / "meta_golden.json").write_bytes(
    json.dumps(meta, ensure_ascii=False, indent=2).encode("utf-8"))

record = {
    "model_config": {"n_levels": 4, "hidden": [16, 16], "note": "\u00fc"},
    "quantization_info": {"mode": "int8", "scales": [0.5, 0.25], "sizes": [10, 6]},
    "train_data_range": [[0.0, 1.0], [-1.5, 2.0]],
    "has_residuals": True,
    "train_time_range": {"start": "2020-01-01 10:30:00", "end": "2020-12-31 10:30:00",
                         "n_frames": 2},
    "residual_info": {"dtype": "int16", "threshold": [0.01, 0.02], "scale": 1.0,
                      "main_codec": "zstd", "outlier_layout": "chunked_v1",
                      "outlier_count": 3, "outlier_value_scale": 1.0,
                      "outlier_vals_codec": "lzma", "value_mode": "perframe_int16",
                      "band_scales": None},
    "norm_mode": "minmax",
    "bounds": [float("-inf"), float("inf")],
}
text = json.dumps(record, ensure_ascii=False).encode("utf-8")
blob = b"".join(struct.pack("<I", len(part)) + part
                for part in (text, b"WEIGHTS\x00\xff", b"MASK", b"RES"))
(here / "chunk_golden.zorvc").write_bytes(blob)
