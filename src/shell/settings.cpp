#include "shell/settings.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "files.h"
#include "home_files.h"
#include "shell/home.h"
#include "text.h"

namespace shell {

namespace fs = std::filesystem;

Result<std::string> encode_settings(const Settings& settings) {
  nlohmann::json doc = nlohmann::json::object();
  if (settings.download_limit) doc["download_limit"] = *settings.download_limit;
  doc["sa"] = settings.sa ? nlohmann::json(settings.sa->native()) : nlohmann::json(nullptr);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::type_error&) {
    return fail("path contains invalid UTF-8 characters");
  }
}

namespace {

// A SAX handler that accepts exactly the settings forms and keeps "sa" and "download_limit". Any
// other shape stops the parse; a limit of another kind than a non-negative integer is skipped.
class SettingsReader {
 public:
  using json = nlohmann::json;
  Settings settings;

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t) { return scalar(Kind::Other); }
  bool number_unsigned(json::number_unsigned_t n) {
    if (depth_ == 1 && want_limit_) settings.download_limit = n;
    return scalar(Kind::Other);
  }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Kind::Other); }
  bool string(std::string& s) { return scalar(Kind::String, &s); }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }
  bool start_object(std::size_t) { return open(Top::Object); }
  bool start_array(std::size_t) { return open(Top::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == 1) want_limit_ = k == "download_limit";
    if (depth_ == 1 && k == "sa") {
      if (seen_sa_) return false;
      seen_sa_ = want_sa_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Top { None, Object, Array };

  // Whether the value now starting, at the top container's level, is the folder.
  bool is_sa_value() {
    // Asking changes the state, by counting an element or using up want_sa_, so it must be asked
    // once for each value at depth 1.
    if (top_ == Top::Array) return ++elements_ == 1;
    bool sa = want_sa_;
    want_sa_ = false;
    return sa;
  }
  enum class Kind { Null, String, Other };
  bool scalar(Kind kind, const std::string* text = nullptr) {
    // A bare top-level value, such as null alone, is refused.
    if (depth_ == 0) return false;
    // Anything deeper belongs to the value of a skipped key, so its type does not matter.
    if (depth_ > 1) return true;
    // In ["/a", null] the first element has raised elements_ to 1, and the null stops here.
    if (top_ == Top::Array && elements_ >= 1) return false;
    if (!is_sa_value()) return true;
    if (kind == Kind::Other) return false;
    if (kind == Kind::String) settings.sa = fs::path(*text);
    else settings.sa.reset();
    return true;
  }
  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1) {
      if (top_ == Top::Array) return false;  // the one element must be a string or null
      if (is_sa_value()) return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // Checked after the decrement, so the count matters only when the outermost array ends: [] is
    // refused. An object without "sa" passes and leaves the folder unset.
    return depth_ != 0 || top_ != Top::Array || elements_ == 1;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  size_t elements_ = 0;
  bool want_sa_ = false;
  bool want_limit_ = false;  // the value now starting is the limit's
  bool seen_sa_ = false;
};

}  // namespace

Result<Settings> parse_settings(std::string_view bytes) {
  // The reader skips a byte-order mark by itself; the file never has one, so it is refused.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("invalid settings");
  SettingsReader reader;
  if (!nlohmann::json::sax_parse(bytes, &reader)) return fail("invalid settings");
  return std::move(reader.settings);
}

Settings read_settings() {
  auto dir = launcher_home();
  if (!dir) return {};
  auto bytes = read_regular_file(*dir / kSettingsFile, kSettingsLimit);
  if (!bytes) return {};
  auto settings = parse_settings(*bytes);
  return settings ? std::move(*settings) : Settings{};
}

Result<> save_settings(const Settings& settings) {
  auto dir = launcher_home();
  if (!dir) return fail(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(Error::os(ec).context(path_text(*dir)));
  auto bytes = encode_settings(settings);
  if (!bytes) return fail(std::move(bytes.error()));
  fs::path file = *dir / kSettingsFile;
  if (auto replaced = replace_file(file, *bytes); !replaced)
    return fail(std::move(replaced.error()).context(path_text(file)));
  return {};
}

}  // namespace shell
