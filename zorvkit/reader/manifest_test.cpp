/*
 * Tests the manifest records from three sides: their JSON text and dictionary forms, the chunk
 * window arithmetic, and the check against a cube. Most cases start from one valid two-chunk
 * manifest and change a single thing, so a failure points at that change. Error tests compare the
 * error's kind or its full message, which makes the wording of validate_manifest part of what is
 * pinned here.
 */
#include "zorvkit/reader/manifest.hpp"

#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace zorvkit::reader {
namespace {

using core::Json;

// The y axis of 2900 rows is cut at 1500, so the second chunk is shorter (1400 rows). It fits a
// cube of T=12, H=2900, W=300 exactly, which the validation test relies on.
Manifest two_chunk_manifest() {
  Manifest m;
  m.chunk_grid = {AxisChunking{1, true, 12}, AxisChunking{2, true, 1500}, AxisChunking{1, true, 300}};
  m.chunks.push_back({{0, 0, 0}, {{0, 12}, {0, 1500}, {0, 300}}, "chunks/t0000_y0000_x0000.zorvc", 10});
  m.chunks.push_back({{0, 1, 0}, {{0, 12}, {1500, 2900}, {0, 300}}, "chunks/t0000_y0001_x0000.zorvc", 20});
  m.overlap = 16;
  m.t_overlap = 3;
  return m;
}

TEST(Manifest, WritesTheIndentedTextForm) {
  Manifest m;
  m.chunk_grid = {AxisChunking{1, true, 12}, AxisChunking{1, true, 256}, AxisChunking{1, true, 300}};
  m.chunks.push_back({{0, 0, 0}, {{0, 12}, {0, 256}, {0, 300}}, "chunks/t0000_y0000_x0000.zorvc", 77});
  // Compared character by character, so key order, the indent of 2 and the absence of a trailing
  // newline all matter. The overlaps are never set above, yet appear as 0.
  const char* expected = R"({
  "chunk_grid": {
    "time": {
      "n": 1,
      "regular": true,
      "size": 12
    },
    "y": {
      "n": 1,
      "regular": true,
      "size": 256
    },
    "x": {
      "n": 1,
      "regular": true,
      "size": 300
    }
  },
  "chunks": [
    {
      "id": [
        0,
        0,
        0
      ],
      "bounds": {
        "time": [
          0,
          12
        ],
        "y": [
          0,
          256
        ],
        "x": [
          0,
          300
        ]
      },
      "file": "chunks/t0000_y0000_x0000.zorvc",
      "size_bytes": 77
    }
  ],
  "overlap": 0,
  "t_overlap": 0
})";
  EXPECT_EQ(m.to_json(), expected);
  EXPECT_EQ(Manifest::from_json(expected), m);
}

TEST(Manifest, RoundTripsAndIdsServeAsKeys) {
  Manifest m = two_chunk_manifest();
  Manifest back = Manifest::from_json(m.to_json());
  EXPECT_EQ(back, m);
  // The form without indentation must read back to the same records as the indented one.
  EXPECT_EQ(Manifest::from_json(m.to_json(std::nullopt)), m);

  std::map<ChunkId, const ChunkEntry*> by_id;
  // The map points into back.chunks, so `back` must not change while it is used.
  for (const ChunkEntry& e : back.chunks) by_id[e.id] = &e;
  EXPECT_EQ(by_id.at(ChunkId{0, 1, 0})->bounds.at("y"), (AxisRange{1500, 2900}));
  // Comparing addresses shows that find returns the stored entry itself and not a copy.
  EXPECT_EQ(back.find("chunks/t0000_y0001_x0000.zorvc"), &back.chunks[1]);
  EXPECT_EQ(back.find("chunks/missing.zorvc"), nullptr);
  EXPECT_EQ(back.chunk_grid.at("y").n, 2);
  EXPECT_THROW(back.chunk_grid.at("band"), core::KeyError);
}

TEST(Manifest, MissingOverlapsReadAsZeroAndAnEmptyChunkListIsKept) {
  // Both overlap keys are left out on purpose; everything else the reader requires is present.
  Json d = Json::parse(R"({"chunk_grid": {"time": {"n": 1, "regular": true, "size": 4},
      "y": {"n": 1, "regular": true, "size": 5}, "x": {"n": 1, "regular": true, "size": 6}},
      "chunks": []})");
  Manifest m = Manifest::from_dict(d);
  EXPECT_EQ(m.overlap, 0);
  EXPECT_EQ(m.t_overlap, 0);
  EXPECT_TRUE(m.chunks.empty());
  EXPECT_EQ(m.chunk_grid.x.size, 6);
}

TEST(Manifest, ReaderErrorsHaveTheirKinds) {
  Json good = two_chunk_manifest().to_dict();
  // Each change works on its own copy of the valid dictionary, so cases cannot affect one another.
  auto with = [&](auto change) {
    Json d = good;
    change(d);
    return d;
  };
  struct Case {
    const char* label;
    Json input;
    const char* kind;
  };
  // A wrong kind is a TypeError, a missing key a KeyError and a wrong item count a ValueError. The
  // text "big" fails in the integer conversion, whose ValueError passes through.
  const Case cases[] = {
      {"not an object", Json::array(), "TypeError"},
      {"no chunk_grid", with([](Json& d) { d.erase("chunk_grid"); }), "KeyError"},
      {"no x axis", with([](Json& d) { d["chunk_grid"].erase("x"); }), "KeyError"},
      {"chunks null", with([](Json& d) { d["chunks"] = nullptr; }), "TypeError"},
      {"entry without file", with([](Json& d) { d["chunks"][0].erase("file"); }), "KeyError"},
      {"id of two", with([](Json& d) { d["chunks"][0]["id"] = Json::array({0, 0}); }), "ValueError"},
      {"id not a list", with([](Json& d) { d["chunks"][0]["id"] = 5; }), "TypeError"},
      {"range of three",
       with([](Json& d) { d["chunks"][1]["bounds"]["y"] = Json::array({0, 1, 2}); }), "ValueError"},
      {"size not a number", with([](Json& d) { d["chunks"][0]["size_bytes"] = "big"; }), "ValueError"},
  };
  for (const Case& c : cases) {
    // Catching the base class lets one loop check every kind by its name. ADD_FAILURE does not
    // throw, so a case without an error is recorded and the loop goes on.
    try {
      Manifest::from_dict(c.input);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.label << ": " << e.what();
    }
  }
  EXPECT_THROW(Manifest::from_json("{not json"), core::ValueError);
}

TEST(ChunkWindow, WidensTheCoreByTheHalosAndClampsToTheCube) {
  const CubeExtent cube{100, 21, 30};
  // Each axis meets the cube differently: time touches its end, y has 10 rows of room before and
  // only 1 after, and x fills it. With halos of 2, time starts at 48 and y becomes [8, 21).
  const ChunkBounds core{{50, 100}, {10, 20}, {0, 30}};
  // Two segments: the temporal halo applies.
  EXPECT_EQ(chunk_window(core, 2, 2, 2, cube), (ChunkBounds{{48, 100}, {8, 21}, {0, 30}}));
  // One segment: the frames are the segment whatever t_overlap is.
  EXPECT_EQ(chunk_window(core, 2, 8, 1, cube), (ChunkBounds{{50, 100}, {8, 21}, {0, 30}}));
  // Zero halos must give back the core even though the time axis counts as cut.
  EXPECT_EQ(chunk_window(core, 0, 0, 2, cube), core);
  // A halo as large as a manifest can declare still ends at the cube's edges.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // Adding this halo to an end of 20 would overflow; cut to the room of one row, it gives 21.
  EXPECT_EQ(chunk_window(core, huge, huge, 2, cube), (ChunkBounds{{0, 100}, {0, 21}, {0, 30}}));
  // Extents near the top of the 64-bit range: the halo never leaves it.
  const std::int64_t vast = 9'000'000'000'000'000'000;
  // Here the room itself is huge: y ends at 20 + min(huge, vast - 20) = vast, which still fits in
  // 64 bits.
  EXPECT_EQ(chunk_window(core, huge, huge, 2, CubeExtent{vast, vast, vast}),
            (ChunkBounds{{0, vast}, {0, vast}, {0, vast}}));
  // Time starts at vast - 1 and has exactly that much room before it, so it reaches 0. The y end
  // goes from 2 to vast by adding vast - 2.
  EXPECT_EQ(chunk_window(ChunkBounds{{vast - 1, vast}, {1, 2}, {0, 1}}, vast, vast, 2,
                         CubeExtent{vast, vast, vast}),
            (ChunkBounds{{0, vast}, {0, vast}, {0, vast}}));

  Manifest m = two_chunk_manifest();
  // The temporal halo counts only with more than one segment, so n is raised to 2. Frames [6, 12)
  // with t_overlap 3 then start at 3, and rows from 1500 with overlap 16 start at 1484; both ends
  // already lie on the cube's edge.
  m.chunk_grid.time.n = 2;
  m.chunks[1].bounds.time = {6, 12};
  EXPECT_EQ(chunk_window(m.chunks[1], m, CubeExtent{12, 2900, 300}),
            (ChunkBounds{{3, 12}, {1484, 2900}, {0, 300}}));
}

TEST(ChunkWindow, ManifestsAreCheckedAgainstTheCube) {
  const CubeExtent cube{12, 2900, 300};
  EXPECT_NO_THROW(validate_manifest(two_chunk_manifest(), cube));
  // Captureless lambdas convert to plain function pointers, so each case can hold its change next
  // to the message it must cause. The bounds cases cover an end one past the cube, a negative
  // start and an empty range.
  const struct {
    void (*change)(Manifest&);
    std::string message;
  } cases[] = {
      {[](Manifest& m) { m.overlap = -1; }, "manifest overlap must be >= 0"},
      {[](Manifest& m) { m.t_overlap = -1; }, "manifest t_overlap must be >= 0"},
      {[](Manifest& m) { m.chunks[1].bounds.y.end = 2901; },
       "manifest entry 'chunks/t0000_y0001_x0000.zorvc' has bounds outside the cube "
       "(T=12, H=2900, W=300)"},
      {[](Manifest& m) { m.chunks[0].bounds.x.start = -1; },
       "manifest entry 'chunks/t0000_y0000_x0000.zorvc' has bounds outside the cube "
       "(T=12, H=2900, W=300)"},
      {[](Manifest& m) { m.chunks[0].bounds.time = {5, 5}; },
       "manifest entry 'chunks/t0000_y0000_x0000.zorvc' has bounds outside the cube "
       "(T=12, H=2900, W=300)"},
      {[](Manifest& m) { m.chunks[1].id = {0, 0, 0}; },
       "manifest entries 'chunks/t0000_y0000_x0000.zorvc' and "
       "'chunks/t0000_y0001_x0000.zorvc' share the id [0, 0, 0]"},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each case, so only one rule is broken at a time.
    Manifest m = two_chunk_manifest();
    c.change(m);
    try {
      validate_manifest(m, cube);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const core::ValueError& e) {
      // `message` is a std::string, so this compares text and not pointers.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace zorvkit::reader
