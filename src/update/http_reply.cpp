// What an answer says, read from its headers and its first bytes: a header's value, its
// validator, a Content-Range's first byte, whether it is a web page; and the bound of a body
// held in memory.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "sizes.h"
#include "update/http.h"
#include "update/http_engine.h"

namespace update {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

namespace http_internal {

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return std::nullopt;
  }
  return trimmed(line.substr(name.size() + 1));
}

bool is_etag(std::string_view validator) {
  return validator.starts_with('"') || validator.starts_with("W/\"");
}

}  // namespace http_internal

Error too_long(std::string_view path, std::uint64_t limit) {
  std::string size = limit >= kMiB && limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                                        : std::to_string(limit) + " bytes";
  return Error("longer than " + size).context(std::string(path));
}

Result<> append_bounded(std::string& body, const Reply& reply, std::string_view piece, std::string_view path,
                        std::uint64_t limit) {
  if (piece.size() > limit - body.size()) return fail(too_long(path, limit));
  // Room for the whole body at once, as far as the limit allows: growing by doubling would
  // hold twice its size at the end.
  if (body.empty() && reply.length) body.reserve(static_cast<size_t>(std::min(*reply.length, limit)));
  body.append(piece);
  return {};
}

bool web_page(const Reply& reply, std::string_view start) {
  if (reply.status < 200 || reply.status > 299) return false;
  std::string type(trimmed(std::string_view(reply.content_type).substr(0, reply.content_type.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  size_t first = start.find_first_not_of(" \t\r\n");
  return type == "text/html" || (first != std::string_view::npos && start[first] == '<');
}

// The first byte of a "Content-Range: bytes FIRST-LAST/LENGTH" value, if it is one.
std::optional<std::uint64_t> range_start(std::string_view value) {
  constexpr std::string_view kBytes = "bytes ";
  if (!value.starts_with(kBytes)) return std::nullopt;
  value.remove_prefix(kBytes.size());
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
    return std::nullopt;
  return first;
}

bool strong_validator(std::string_view validator, std::string_view date) {
  if (http_internal::is_etag(validator)) return true;
  if (validator.empty() || date.empty()) return false;
  // Any of HTTP's three date forms; anything else reads as -1, as does a date before 1970.
  time_t modified = curl_getdate(std::string(validator).c_str(), nullptr);
  time_t made = curl_getdate(std::string(date).c_str(), nullptr);
  return modified >= 0 && made >= 0 && made - modified >= kStrongDateAge.count();
}

}  // namespace update
