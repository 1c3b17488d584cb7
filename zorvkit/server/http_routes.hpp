// Route paths as templates, and their matching against a request's path.
//
// A template is literal text with parameters, "{name}", each of which
// stands for one whole path segment: "/api/v1/{file_id}/bands". A path
// matches when its literal parts are the template's, byte for byte, and
// each parameter takes one non-empty segment (no '/'). Matching walks the
// path once, left to right, and never recurses: its stack does not grow
// with the path, however long a segment a request sends (a regular
// expression engine that backtracks recursively takes a frame or more per
// byte of a segment, and a request line of 8 KiB overflows a thread's
// stack of 2 MiB).
//
// Thread contract: a PathTemplate is immutable once made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvkit::server {

class PathTemplate {
 public:
  // ValueError "invalid route path '<text>': ..." for a path that does not
  // start with '/', a brace that opens no parameter or closes none, an
  // empty parameter name, or a parameter that is not a whole segment
  // ("/a{id}", "/{id}.json").
  explicit PathTemplate(std::string text);

  const std::string& text() const noexcept { return text_; }
  std::size_t param_count() const noexcept { return params_; }

  // Whether `path` matches the template whole. On a match `params` holds
  // the segment each parameter took, in the template's order; otherwise
  // it is left empty.
  bool match(std::string_view path, std::vector<std::string>& params) const;

 private:
  // Literal text, or a parameter (empty literal).
  struct Piece {
    std::string literal;
    bool param = false;
  };
  std::string text_;
  std::vector<Piece> pieces_;
  std::size_t params_ = 0;
};

}  // namespace zorvkit::server
