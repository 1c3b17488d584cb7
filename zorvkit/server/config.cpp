#include "zorvkit/server/config.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/server/http_server.hpp"

namespace zorvkit::server {

namespace fs = std::filesystem;

namespace {

ApiKeySet::Digest digest_of(std::string_view key) {
  ApiKeySet::Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d.data());
  return d;
}

bool inside(const fs::path& path, const fs::path& root) {
  // Whole components: "/data2/x" is not inside "/data".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing "" of "/data/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool has_zorv_suffix(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".zorv";
}

[[noreturn]] void refuse(const char* reason) { throw core::PermissionError(reason); }

// The regular file named `real` (a canonical path inside `real_root`),
// opened for reading through the root's directory: the name is resolved
// beneath the root, so a link swapped in after the caller's check cannot
// lead out of it, and only a regular file is ever opened for reading (a
// FIFO or a device is met as a path only, which releases no writer and
// calls no driver). Invalid when there is no such file.
core::UniqueFd open_inside(const fs::path& real_root, const fs::path& real) {
  const core::UniqueFd root = core::open_directory(real_root);
  if (!root) return {};
  const core::UniqueFd found =
      core::open_path_beneath(root.get(), real.lexically_relative(real_root));
  if (!found) return {};
  return core::open_regular_for_reading(found.get());
}

}  // namespace

void ApiKeySet::add(std::string_view key) {
  if (key.empty()) return;
  digests_.push_back(digest_of(key));
}

bool ApiKeySet::contains(std::string_view key) const {
  const Digest presented = digest_of(key);
  unsigned int hits = 0;
  for (const Digest& d : digests_) {
    hits |= static_cast<unsigned int>(CRYPTO_memcmp(d.data(), presented.data(), d.size()) == 0);
  }
  return hits != 0;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

void ServerConfig::validate(SettingNames names) const {
  // Each setting with the name a program's user knows it by: the member
  // for a caller of the library, the flag on the server's command line.
  const bool flags = names == SettingNames::kFlags;
  const auto name = [flags](const char* field, const char* flag) {
    return std::string(flags ? flag : field);
  };
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* field;
    const char* flag;
    std::int64_t value;
    std::int64_t min;
    std::int64_t max;  // kNone: no upper bound
  } bounds[] = {
      {"rate_limit_requests", "--rate-limit-requests", rate_limit_requests, 1, kNone},
      {"rate_limit_window_seconds", "--rate-limit-window-seconds", rate_limit_window_seconds, 1,
       kMaxRateLimitWindowSeconds},
      {"port", "--port", port, 0, 65535},
      {"threads", "--threads", threads, 1, kMaxThreads},
      {"max_loaded_files", "--max-loaded-files", max_loaded_files, 1, kNone},
      {"max_body_bytes", "--max-body-bytes", max_body_bytes, 1, kNone},
      {"max_requests_per_connection", "--max-requests-per-connection",
       max_requests_per_connection, 1, kNone},
      {"max_connections_per_client", "--max-connections-per-client", max_connections_per_client,
       1, kNone},
  };
  for (const auto& b : bounds) {
    if (b.value < b.min) {
      throw core::ValueError(name(b.field, b.flag) + " must be >= " + std::to_string(b.min));
    }
    if (b.value > b.max) {
      throw core::ValueError(name(b.field, b.flag) + " must be <= " + std::to_string(b.max));
    }
  }
  // 0 sizes the budget to the machine; a budget below one small answer's
  // reservation could answer nothing, not even the health check.
  if (answer_budget_bytes != 0 && answer_budget_bytes < kMinAnswerBudgetBytes) {
    throw core::ValueError(name("answer_budget_bytes", "--answer-budget-bytes") +
                           " must be 0 or >= " + std::to_string(kMinAnswerBudgetBytes));
  }
  const struct {
    const char* field;
    const char* flag;
    double value;
  } timeouts[] = {
      {"header_timeout_seconds", "--header-timeout", header_timeout_seconds},
      {"keep_alive_timeout_seconds", "--keep-alive-timeout", keep_alive_timeout_seconds},
  };
  for (const auto& t : timeouts) {
    // A day bounds the deadline arithmetic; NaN fails both comparisons.
    if (!(t.value > 0 && t.value <= kMaxTimeoutSeconds)) {
      throw core::ValueError(name(t.field, t.flag) + " must be > 0 and <= " +
                             std::to_string(static_cast<std::int64_t>(kMaxTimeoutSeconds)));
    }
  }
  if (host.empty()) throw core::ValueError(name("host", "--host") + " must not be empty");
  if (!is_loopback_host(host) && api_keys.empty()) {
    throw core::ValueError("refusing to serve on " + host +
                           " without API keys; set ZORVKIT_API_KEYS or ZORVKIT_API_KEYS_FILE");
  }
}

CheckedFile ServerConfig::validate_file_path(std::string_view text) const {
  if (text.empty() || text.size() > kMaxPathBytes || text.find('\0') != std::string_view::npos) {
    refuse("File path is empty, too long or contains a NUL byte.");
  }
  const fs::path sent{std::string(text)};
  for (const fs::path& part : sent) {
    if (part.string().starts_with("vsi")) refuse("GDAL virtual file systems are not allowed.");
  }
  if (allowed_roots.empty()) {
    refuse("File loading is disabled: no allowed directories are configured.");
  }
  std::vector<fs::path> candidates;
  if (sent.is_absolute()) {
    candidates.push_back(sent);
  } else {
    for (const fs::path& root : allowed_roots) candidates.push_back(root / sent);
  }
  bool any_inside = false;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    const fs::path probe = fs::weakly_canonical(candidate, ec);
    if (ec) continue;
    for (const fs::path& root : allowed_roots) {
      const fs::path real_root = fs::weakly_canonical(root, ec);
      if (ec || !inside(probe, real_root)) continue;
      any_inside = true;
      // The file is opened once, beneath the root, and judged by what was
      // opened: its type and its real path come from the descriptor the
      // load reads, so a name swapped for a link or a FIFO after this
      // point changes nothing.
      core::UniqueFd fd = open_inside(real_root, probe);
      struct stat st{};
      if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) break;
      const fs::path real = core::descriptor_path(fd.get());
      if (real.empty() || !inside(real, real_root)) break;
      if (!has_zorv_suffix(real)) refuse("Only .zorv files can be loaded.");
      return CheckedFile{real, std::make_shared<const core::UniqueFd>(std::move(fd))};
    }
  }
  if (!any_inside) refuse("File path is outside the allowed directories.");
  throw core::FileNotFoundError(std::string(text));
}

}  // namespace zorvkit::server
