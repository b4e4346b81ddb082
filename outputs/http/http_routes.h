// The answers of the page, the API and /metrics, apart from the connection
// that carries them: a request's method and target in, an answer out.
#pragma once

#include "outputs/http/http_options.h"
#include "outputs/http/site_snapshot.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::http {

// Beyond this no answer is sent: 500 instead, so that what a connection
// holds while a slow client reads stays bounded.
constexpr size_t kMaxAnswer = 4 * 1024 * 1024;

struct Answer {
  int status = 200;
  const char* type = "";  // Content-Type
  std::vector<std::pair<const char*, std::string>> headers;  // beside the common ones
  void Text(int code, std::string text);  // a text/plain answer
  void Own(std::string text, const char* contentType);
  // Text that lives as long as the program (a page asset) or as `keep` (a
  // document), sent without a copy.
  void Borrow(std::string_view text, const char* contentType,
              std::shared_ptr<const void> keep = nullptr);
  std::string_view body() const { return owned_ ? std::string_view(own_) : borrowed_; }

 private:
  std::string own_;
  std::string_view borrowed_;
  std::shared_ptr<const void> keep_;
  bool owned_ = true;
};

// The headers of every answer: no caching, no sniffing, nothing loaded
// from elsewhere.
const std::vector<std::pair<const char*, const char*>>& CommonHeaders();

// The path of a request's target: up to the query, %XX decoded.
std::string RequestPath(std::string_view target);

// The answer to a GET (or HEAD) of `target` (path and query, as sent).
Answer Route(const SiteSnapshot& snapshot, const HttpOptions& options, std::string_view target);

// The answer to a request refused before routing: 405 with Allow for a
// method other than GET and HEAD, else "STATUS Reason".
Answer Refusal(int status);

}  // namespace korvane::http
