// The server program: its command line (bad usage and failures to start
// end the program at once with its status and one "error: " line naming
// the flag or what failed), and its life under a data-size limit.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/fixtures.hpp"
#include "testing/large_records.hpp"
#include "testing/stream_claims.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/decompress.hpp"
#include "zorvkit/server/child_server_test.hpp"
#include "zorvkit/server/test_containers_test.hpp"

namespace zorvkit::server {
namespace {

namespace fs = std::filesystem;

void expect_one_error_line(const testing::ProgramResult& r, const std::string& shown) {
  EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << shown << "\n" << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST(ServerProgram, BadUsageExitsTwoNamingTheFlag) {
  testing::TempDir dir;
  const std::string file = (dir / "a.txt").string();
  std::ofstream(file) << "x";
  const struct {
    std::vector<std::string> args;
    const char* names;  // a text the error line holds
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--port", "abc"}, "--port"},
      {{"--port"}, "--port"},
      {{"--port", "--threads", "2"}, "error: --port needs a value"},
      {{"--port", "70000"}, "error: --port must be <= 65535"},
      {{"--threads", "0"}, "error: --threads must be >= 1"},
      {{"--threads", "1025"}, "error: --threads must be <= 1024"},
      {{"--answer-budget-bytes", "1"}, "error: --answer-budget-bytes must be 0 or >= 262144"},
      {{"--rate-limit-window-seconds", "9223372035"},
       "error: --rate-limit-window-seconds must be <= 1000000000"},
      {{"--header-timeout", "0"}, "error: --header-timeout must be > 0 and <= 86400"},
      {{"--keep-alive-timeout", "nan"}, "--keep-alive-timeout"},
      {{"--allowed-root", (dir / "missing").string()}, "--allowed-root"},
      {{"--allowed-root", file}, "--allowed-root"},
      {{"--host", "0.0.0.0"}, "without API keys"},
  };
  for (const auto& c : cases) {
    const auto r = testing::run_program(ZORV_SERVER_EXE, c.args);
    const std::string shown = c.args.front() + " " + c.args.back();
    EXPECT_EQ(r.exit_code, 2) << shown << "\n" << r.err;
    expect_one_error_line(r, shown);
    EXPECT_NE(r.err.find(c.names), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }

}

// A key setting that is set must give keys: a keys file that is missing, a
// folder, unreadable, empty or blank is bad usage naming the setting, never
// an API that opens without keys. A good file is taken (the run then stops
// at the next bad setting, which is all the error names).
TEST(ServerProgram, KeySettingsGiveKeysOrARefusal) {
  testing::TempDir dir;
  const fs::path folder = dir / "keys.d";
  fs::create_directories(folder);
  std::ofstream(dir / "empty");
  std::ofstream(dir / "blank") << "\n  \n\t\n";
  std::ofstream(dir / "good") << "\n first-key \nsecond-key\n";
  const fs::path locked = dir / "locked";
  std::ofstream(locked) << "key\n";
  fs::permissions(locked, fs::perms::none);
  const std::string q = "ZORVKIT_API_KEYS_FILE '" + dir.path().string();
  const struct {
    const char* variable;
    std::string value;
    std::string err;  // "": the keys are taken
  } cases[] = {
      {"ZORVKIT_API_KEYS_FILE", (dir / "missing").string(),
       "error: cannot read " + q + "/missing': No such file or directory\n"},
      {"ZORVKIT_API_KEYS_FILE", folder.string(),
       "error: " + q + "/keys.d' is not a regular file (it is a folder)\n"},
      {"ZORVKIT_API_KEYS_FILE", "/dev/null", "error: ZORVKIT_API_KEYS_FILE '/dev/null' is not a regular file\n"},
      {"ZORVKIT_API_KEYS_FILE", (dir / "empty").string(),
       "error: " + q + "/empty' holds no key (one key a line)\n"},
      {"ZORVKIT_API_KEYS_FILE", (dir / "blank").string(),
       "error: " + q + "/blank' holds no key (one key a line)\n"},
      {"ZORVKIT_API_KEYS_FILE", locked.string(),
       "error: cannot read " + q + "/locked': Permission denied\n"},
      {"ZORVKIT_API_KEYS", " , ",
       "error: ZORVKIT_API_KEYS holds no key (keys are separated by commas); unset it to serve "
       "without keys\n"},
      {"ZORVKIT_API_KEYS_FILE", (dir / "good").string(), ""},
      {"ZORVKIT_API_KEYS", "a-key", ""},
  };
  // Root reads a file whatever its mode.
  const bool locked_readable = ::access(locked.c_str(), R_OK) == 0;
  for (const auto& c : cases) {
    if (c.value == locked.string() && locked_readable) continue;
    const testing::ScopedEnv list("ZORVKIT_API_KEYS", std::nullopt);
    const testing::ScopedEnv file("ZORVKIT_API_KEYS_FILE", std::nullopt);
    const testing::ScopedEnv keys(c.variable, c.value);
    // Keys are read before the settings are judged: with keys taken, the
    // non-loopback host is admitted and only --threads is left to refuse.
    const auto r = testing::run_program(ZORV_SERVER_EXE, {"--host", "0.0.0.0", "--threads", "0"});
    EXPECT_EQ(r.exit_code, 2) << c.value << "\n" << r.err;
    EXPECT_EQ(r.err, c.err.empty() ? "error: --threads must be >= 1\n" : c.err) << c.value;
    EXPECT_EQ(r.out, "") << c.value;
  }
}

// A --host that names no address says so, naming the option, whether keys
// are set or not (not "without API keys"). The name is refused by the
// resolver itself, so no query leaves the machine.
TEST(ServerProgram, UnresolvableHostNamesTheOption) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("k")}) {
    const testing::ScopedEnv keys("ZORVKIT_API_KEYS", key);
    const testing::ScopedEnv file("ZORVKIT_API_KEYS_FILE", std::nullopt);
    const auto r = testing::run_program(ZORV_SERVER_EXE, {"--host", "no such host!"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    expect_one_error_line(r, "--host");
    EXPECT_EQ(r.err.rfind("error: --host 'no such host!' names no address: ", 0), 0U) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A port another program listens on fails the start (status 1), saying so.
TEST(ServerProgram, PortInUseSaysSo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const auto r = testing::run_program(ZORV_SERVER_EXE, {"--port", port});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: cannot listen on 127.0.0.1:" + port + ": address already in use\n");
}

// Threads the process cannot start fail the start before the line that
// says the server listens: one "error: " line and status 1, never a
// signal. A stack limit past the address space leaves no room for any new
// thread's stack (a thread's default stack is the limit), so the first
// worker fails whatever the count.
TEST(ServerProgram, ThreadsThatCannotStartFailTheStart) {
  constexpr rlim_t kPastAddressSpace = rlim_t{1} << 48;  // 256 TiB
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kPastAddressSpace) {
    GTEST_SKIP() << "the hard stack limit is too low to make thread starts fail";
  }
  // A BLAS library the program links starts threads of its own when it is
  // loaded, unless it is to use one.
  const testing::ScopedEnv blas("OPENBLAS_NUM_THREADS", "1");
  rlimit huge = saved;
  huge.rlim_cur = kPastAddressSpace;
  // This process's own thread stacks were sized at its start; the child
  // inherits the limit.
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &huge), 0);
  const auto r = testing::run_program(ZORV_SERVER_EXE, {"--port", "0", "--threads", "1024"});
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "error: cannot start 1024 worker threads: Resource temporarily unavailable\n");
  EXPECT_EQ(r.out, "");
}


// The program under a data-size limit (as `ulimit -d` sets one: started
// under a wide one, so that it sets itself up as under any, and held, once
// it has loaded a file and served it, to little more than it then holds)
// with several workers running out of memory at once: clients load and unload files with large records (global dates
// that are maps, a map of objects under a key the record does not know
// with band descriptions that are maps, a sensor's source assets) in a
// loop, beside clients reading series of another file and of those while
// they are loaded (a read that finds no idle reader of its file opens one,
// which reads the file's records again). Every request is answered (200,
// 204, 404 for a file unloaded meanwhile, or 500 where memory ran out) or
// has its connection closed, and the process lives: afterwards, under the
// same limit, it answers its health check and the bands and dates of every
// file it holds, and stops with status 0 on SIGTERM.
TEST(ServerProgram, LoadsAndReadsOutOfMemoryUnderADataLimitEndNoneButThemselves) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  constexpr int kLoaders = 6, kReaders = 6, kCycles = 30;
  // Room for one or two of the loads at once, not for the crowd's.
  constexpr std::int64_t kRoomBytes = std::int64_t{64} << 20;
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "data";
  fs::create_directories(root);
  constexpr std::int64_t kBands = 4;
  const std::vector<float> weights(
      static_cast<std::size_t>(native::model_layout(test::network(kBands)).weight_count), 0.25f);
  test::write_single(root / "series.zorv", test::kSide, test::kSide, kBands, weights);
  const struct {
    const char* name;
    testing::LargeRecord kind;
    std::size_t size;
  } large[] = {
      {"dates.zorv", testing::LargeRecord::kTimeMaps, 80000},
      {"extras.zorv", testing::LargeRecord::kExtras, 40000},
      {"assets.zorv", testing::LargeRecord::kSourceAssets, 20000},
  };
  for (const auto& f : large) {
    format::Meta meta =
        testing::test_meta(test::kFrames, test::kSide, test::kSide, kBands, test::stamps());
    testing::add_large_record(meta, f.kind, f.size);
    testing::write_test_container(root / f.name, meta, reader::Manifest{},
                                  {test::single_chunk(test::kSide, test::kSide, kBands, weights)});
  }

  test::ChildServer child(dir / "out.txt",
                          {"--port", "0", "--allowed-root", root.string(), "--threads", "16",
                           "--no-rate-limit", "--max-connections-per-client", "64"},
                          testing::ChildLimit{RLIMIT_DATA, rlim_t{64} << 30});
  std::string text;
  const int port = child.port(text);
  ASSERT_GT(port, 0) << text;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  const auto load_body = [](const std::string& name) {
    return core::json_dumps(core::Json{{"file_path", name}, {"mode", "native_cpu"}});
  };
  const auto loaded = c.Post("/api/v1/load", load_body("series.zorv"), "application/json");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->status, 200) << loaded->body;
  const std::string series_id = core::json_loads(loaded->body).at("file_id").get<std::string>();
  const std::string series = "/pixel-series?row=1&col=2";
  ASSERT_EQ(c.Get("/api/v1/" + series_id + series)->status, 200);
  const rlimit limit{
      static_cast<rlim_t>(testing::status_bytes(child.pid(), "VmData") + kRoomBytes),
      RLIM_INFINITY};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_DATA, &limit, nullptr), 0);

  std::mutex mutex;
  std::vector<std::string> held;  // large files loaded and not seen unloaded
  std::vector<std::string> wrong;
  std::atomic<int> out_of_memory{0};
  // The status of `r` (0: its connection closed); one not in `good` nor
  // 500 is wrong.
  const auto judge = [&](const httplib::Result& r, std::initializer_list<int> good,
                         const std::string& what) {
    if (!r) return 0;
    if (r->status == 500) ++out_of_memory;
    if (r->status != 500 && std::find(good.begin(), good.end(), r->status) == good.end()) {
      std::lock_guard lock(mutex);
      wrong.push_back(what + ": " + std::to_string(r->status) + " " + r->body.substr(0, 200));
    }
    return r->status;
  };
  std::atomic<bool> loading{true};
  {
    std::vector<std::jthread> readers;
    for (int k = 0; k < kReaders; ++k) {
      readers.emplace_back([&, k] {
        httplib::Client mine("127.0.0.1", port);
        mine.set_read_timeout(60);
        for (std::size_t i = 0; loading.load(); ++i) {
          std::string id = series_id;
          if ((i + static_cast<std::size_t>(k)) % 2 == 1) {
            std::lock_guard lock(mutex);
            if (!held.empty()) id = held[i % held.size()];
          }
          judge(mine.Get("/api/v1/" + id + series), {200, 404}, "series");
        }
      });
    }
    std::vector<std::jthread> loaders;
    for (int k = 0; k < kLoaders; ++k) {
      loaders.emplace_back([&, k] {
        httplib::Client mine("127.0.0.1", port);
        mine.set_read_timeout(60);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
          const char* name = large[static_cast<std::size_t>(k + cycle) % std::size(large)].name;
          const auto r = mine.Post("/api/v1/load", load_body(name), "application/json");
          if (judge(r, {200}, std::string("load ") + name) != 200) continue;
          const std::string id = core::json_loads(r->body).at("file_id").get<std::string>();
          {
            std::lock_guard lock(mutex);
            held.push_back(id);
          }
          if (judge(mine.Delete("/api/v1/" + id), {204}, "unload") == 204) {
            std::lock_guard lock(mutex);
            std::erase(held, id);
          }
        }
      });
    }
    loaders.clear();  // joins them
    loading = false;
  }
  ASSERT_TRUE(child.alive()) << child.output();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GT(out_of_memory.load(), 0) << "the limit left room for every request";
  const auto health = c.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // A file whose unload had its connection closed may have been unloaded.
  std::int64_t loaded_files = 1;
  for (const std::string& id : held) {
    const auto bands = c.Get("/api/v1/" + id + "/bands");
    ASSERT_TRUE(bands);
    EXPECT_TRUE(bands->status == 200 || bands->status == 404) << bands->status;
    if (bands->status != 200) continue;
    ++loaded_files;
    EXPECT_EQ(c.Get("/api/v1/" + id + "/timestamps")->status, 200) << id;
  }
  for (const char* route : {"/bands", "/timestamps"}) {
    EXPECT_EQ(c.Get("/api/v1/" + series_id + route)->status, 200) << route;
  }
  EXPECT_EQ(core::json_loads(health->body).at("loaded_files"), loaded_files) << health->body;
  c.stop();
  EXPECT_EQ(child.stop(), 0);
}

// A chunk of write_tiled whose streams claim more working memory than
// they hold: its residual values' xz block headers claim `dictionary`
// bytes, and its mask and residual position frames record no size and
// claim windows of 128 MiB. Its content, and so every value read, is the
// sound chunk's.
std::function<void(testing::TestChunk&)> claiming(std::uint32_t dictionary) {
  const auto unsized = [](std::string& frame) {
    frame = testing::unsized_zstd_frame(reader::fast_decompress(frame), 27);
  };
  return [=](testing::TestChunk& chunk) {
    chunk.edit_residuals = [=](std::string& section) {
      testing::restream_residual_section(section, [=](std::int64_t, testing::ResidualStreams& s) {
        unsized(s.positions);
        s.values = testing::claim_xz_dictionary(s.values, dictionary);
      });
    };
    chunk.edit_mask = [=](std::string& section) { testing::restream_mask_section(section, unsized); };
  };
}

// What a stream's header claims decides nothing of what a read takes or a
// worker keeps. Under an address-space limit with 256 MiB of room, the
// program's 64 workers read a thousand series of each of two files whose
// streams claim 96 MiB and 1 GiB dictionaries and 128 MiB windows (the
// workers would keep a block of the claim each), every answer that of
// the sound twin; after each file's reads and unload, the program maps
// what it mapped after the sound file's within 64 MiB.
TEST(ServerProgram, StreamHeaderClaimsTakeNothingAReadKeeps) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  constexpr int kClients = 32, kReads = 32;
  constexpr std::int64_t kRoomBytes = std::int64_t{256} << 20;
  constexpr std::int64_t kKeptBytes = std::int64_t{64} << 20;
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "data";
  fs::create_directories(root);
  test::write_tiled(root / "sound.zorv");
  test::write_tiled(root / "claims-96mib.zorv", nullptr, nullptr, claiming(96u << 20));
  test::write_tiled(root / "claims-1gib.zorv", nullptr, nullptr, claiming(1u << 30));

  // Started under a limit the program sees (its workers share two
  // arenas), then held to the room.
  test::ChildServer child(dir / "out.txt",
                          {"--port", "0", "--allowed-root", root.string(), "--no-rate-limit",
                           "--max-connections-per-client", "64"},
                          testing::ChildLimit{RLIMIT_AS, rlim_t{64} << 30});
  std::string text;
  const int port = child.port(text);
  ASSERT_GT(port, 0) << text;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  const auto series_of = [](const std::string& body) {
    const core::Json answer = core::json_loads(body);
    return core::json_dumps(core::Json{{"series", answer.at("series")},
                                       {"nan_mask", answer.at("nan_mask")}});
  };
  // Loads `name`, reads kReads series at each of kClients clients at once,
  // unloads it; the wrong answers (the first of each client).
  std::vector<std::string> sound;
  const auto crowd = [&](const std::string& name) {
    std::vector<std::string> wrong;
    const auto loaded = c.Post("/api/v1/load",
                               core::json_dumps(core::Json{{"file_path", name}, {"mode", "native_cpu"}}),
                               "application/json");
    if (!loaded || loaded->status != 200) return std::vector<std::string>{"load " + name};
    const std::string id = core::json_loads(loaded->body).at("file_id").get<std::string>();
    const auto route = [&](int pixel) {
      return "/api/v1/" + id + "/pixel-series?row=" + std::to_string(pixel / test::kSide) +
             "&col=" + std::to_string(pixel % test::kSide);
    };
    if (sound.empty()) {
      for (int pixel = 0; pixel < test::kSide * test::kSide; ++pixel) {
        const auto r = c.Get(route(pixel));
        if (!r || r->status != 200) return std::vector<std::string>{"series of " + name};
        sound.push_back(series_of(r->body));
      }
    }
    std::mutex mutex;
    {
      std::vector<std::jthread> clients;
      for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
          httplib::Client mine("127.0.0.1", port);
          mine.set_read_timeout(60);
          for (int i = 0; i < kReads; ++i) {
            const int pixel = (k * kReads + i) % (test::kSide * test::kSide);
            const auto r = mine.Get(route(pixel));
            const bool right = r && r->status == 200 &&
                               series_of(r->body) == sound[static_cast<std::size_t>(pixel)];
            if (!right) {
              std::lock_guard lock(mutex);
              wrong.push_back(name + " at " + std::to_string(pixel) + ": " +
                              (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                 : std::string("closed")));
              return;
            }
          }
        });
      }
    }
    const auto unloaded = c.Delete("/api/v1/" + id);
    if (!unloaded || unloaded->status != 204) wrong.push_back("unload " + name);
    return wrong;
  };

  std::vector<std::string> wrong = crowd("sound.zorv");
  ASSERT_TRUE(wrong.empty()) << wrong.front();
  const std::int64_t mapped = testing::status_bytes(child.pid(), "VmSize");
  const rlimit limit{static_cast<rlim_t>(mapped + kRoomBytes), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_AS, &limit, nullptr), 0);
  for (const char* name : {"claims-96mib.zorv", "claims-1gib.zorv", "sound.zorv"}) {
    wrong = crowd(name);
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    const std::int64_t now = testing::status_bytes(child.pid(), "VmSize");
    EXPECT_LE(now - mapped, kKeptBytes) << name << ": " << (now - mapped) / 1024 << " KiB kept";
  }
  ASSERT_TRUE(child.alive()) << child.output();
  c.stop();
  EXPECT_EQ(child.stop(), 0);
}

// Under a data-size limit alone, as under an address-space limit, the
// workers share two allocation arenas: the main one and one arena of one
// heap beside it, after a crowd of reads that, with no limit, gives
// workers arenas of their own.
TEST(ServerProgram, WorkersShareTwoArenasUnderADataLimitAlone) {
  if (testing::kAddressSanitizer) GTEST_SKIP() << "built with the address sanitizer";
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "data";
  fs::create_directories(root);
  test::write_tiled(root / "tiled.zorv");
  const auto heaps_after_reads = [&](std::optional<testing::ChildLimit> limit) {
    test::ChildServer child(dir / "out.txt",
                            {"--port", "0", "--allowed-root", root.string(), "--threads", "16",
                             "--no-rate-limit", "--max-connections-per-client", "64"},
                            limit);
    std::string text;
    const int port = child.port(text);
    if (port <= 0) return -1;
    httplib::Client c("127.0.0.1", port);
    const auto loaded = c.Post(
        "/api/v1/load", core::json_dumps(core::Json{{"file_path", "tiled.zorv"}, {"mode", "native_cpu"}}),
        "application/json");
    if (!loaded || loaded->status != 200) return -1;
    const std::string id = core::json_loads(loaded->body).at("file_id").get<std::string>();
    {
      std::vector<std::jthread> clients;
      for (int k = 0; k < 16; ++k) {
        clients.emplace_back([&, k] {
          httplib::Client mine("127.0.0.1", port);
          for (int i = 0; i < 16; ++i) {
            mine.Get("/api/v1/" + id + "/pixel-series?row=" + std::to_string((k + i) % 8) + "&col=" +
                     std::to_string(i % 8));
          }
        });
      }
    }
    const int heaps = testing::arena_heaps(child.pid());
    c.stop();
    return child.stop() == 0 ? heaps : -1;
  };
  const int unlimited = heaps_after_reads(std::nullopt);
  EXPECT_GT(unlimited, 1) << "with no limit, workers take arenas of their own";
  const int limited = heaps_after_reads(testing::ChildLimit{RLIMIT_DATA, rlim_t{64} << 30});
  EXPECT_GE(limited, 0);
  EXPECT_LE(limited, 1);
}

}  // namespace
}  // namespace zorvkit::server
