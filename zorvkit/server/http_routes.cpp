/*
 * Parses a route path once into an ordered list of literal and parameter pieces, which match then
 * walks with a single offset into the request's path. The constructor admits a parameter only
 * between slashes, so match never has to try a second split.
 */
#include "zorvkit/server/http_routes.hpp"

#include <algorithm>
#include <utility>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::server {

PathTemplate::PathTemplate(std::string text) : text_(std::move(text)) {
  const auto invalid = [this](const char* why) {
    return core::ValueError("invalid route path '" + text_ + "': " + why);
  };
  // This also gives every '{' a preceding character, which the segment check below reads at open -
  // 1.
  if (!text_.starts_with('/')) throw invalid("it must start with '/'");
  std::size_t at = 0;
  while (at < text_.size()) {
    const std::size_t open = text_.find('{', at);
    const std::size_t close_stray = text_.find('}', at);
    // npos is the largest value, so a '}' with no '{' left also compares lower: "/id}" gives 3 <
    // npos.
    if (close_stray < open) throw invalid("'}' closes no parameter");
    if (open == std::string::npos) {
      pieces_.push_back({text_.substr(at), false});
      break;
    }
    if (open > at) pieces_.push_back({text_.substr(at, open - at), false});
    const std::size_t close = text_.find('}', open);
    if (close == std::string::npos) throw invalid("'{' opens a parameter that no '}' closes");
    const std::string_view name = std::string_view(text_).substr(open + 1, close - open - 1);
    if (name.empty()) throw invalid("a parameter needs a name");
    if (name.find('{') != std::string_view::npos || name.find('/') != std::string_view::npos) {
      throw invalid("a parameter's name holds no '{' or '/'");
    }
    // A parameter takes a whole segment: what precedes it ends with '/',
    // and what follows starts with one, so that the segment it takes ends
    // at the next '/' whatever the path holds.
    if (text_[open - 1] != '/' || (close + 1 < text_.size() && text_[close + 1] != '/')) {
      throw invalid("a parameter must be a whole path segment");
    }
    // The name is dropped, as values are returned by position: "/{a}/x/{b}" becomes "/",
    // parameter, "/x/", parameter.
    pieces_.push_back({std::string(), true});
    ++params_;
    at = close + 1;
  }
}

bool PathTemplate::match(std::string_view path, std::vector<std::string>& params) const {
  params.clear();
  std::size_t at = 0;
  for (const Piece& piece : pieces_) {
    if (piece.param) {
      // Without a further '/', find gives npos and min turns it into the path's end.
      const std::size_t end = std::min(path.find('/', at), path.size());
      if (end == at) {
        params.clear();
        return false;
      }
      params.emplace_back(path.substr(at, end - at));
      at = end;
    } else if (path.compare(at, piece.literal.size(), piece.literal) == 0) {
      // compare clamps its length to what remains, so a match here keeps the offset within the
      // path.
      at += piece.literal.size();
    } else {
      params.clear();
      return false;
    }
  }
  // Leftover bytes refuse the path: "/api/v1/abc/" against "/api/v1/{file_id}" stops at 11 of 12.
  if (at == path.size()) return true;
  params.clear();
  return false;
}

}  // namespace zorvkit::server
