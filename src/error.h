// The one error type of the launcher: a chain of messages, outermost context first and the
// innermost cause (often the operating system's message) last. Every fallible function of the
// three modules returns `Result<T>`; the chain is rendered for the user by `text()`. An error
// may also carry what caused it, where that is something a player can mend (shell/hint.h puts
// it into words in front of the chain).
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// What caused a failure, as far as a player can mend it. Set where the failure is made (the HTTP
// client knows libcurl's codes and the answer's headers); contexts put in front keep it.
enum class Cause {
  kUnknown,        // nothing a player can mend is known
  kWebPage,        // a web page answered where a manifest, a signature or a file was expected
  kClock,          // the server's certificate is not yet valid, or expired, by this computer's clock
  kNoName,         // the server's name resolved nowhere
  kUnreachable,    // the server refused the connection, or did not answer it in time
  kProxyPassword,  // a proxy asked for a password (407)
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The operating system's message for an errno value, as the innermost cause.
  static Error os(int code) {
    Error e(std::generic_category().message(code));
    e.code_ = code;
    return e;
  }
  static Error os(const std::error_code& ec) {
    Error e(ec.message());
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
      e.code_ = ec.value();
    return e;
  }

  // Puts a context message in front of the chain: the one way an error names its subject (a
  // file, a path, a request), so that `outer()` is always that subject.
  Error context(std::string message) && {
    chain_.push_front(std::move(message));
    return std::move(*this);
  }

  // Says what caused the failure.
  Error caused(Cause cause) && {
    causes_.assign(1, cause);
    return std::move(*this);
  }

  // Takes in the cause of `part`, one of the failures this error gathers (each server's, when
  // every server failed): kUnknown for a part that names none.
  Error& gather(const Error& part) {
    if (part.causes_.empty()) causes_.push_back(Cause::kUnknown);
    else causes_.insert(causes_.end(), part.causes_.begin(), part.causes_.end());
    return *this;
  }

  // What caused it: one cause, one for each failure it gathers, or none when nothing is known.
  const std::vector<Cause>& causes() const { return causes_; }

  // The outermost message alone, without the messages behind it.
  const std::string& outer() const { return chain_.front(); }

  // Every message, outermost first, joined by ": ".
  std::string text() const {
    std::string out = chain_.front();
    for (size_t i = 1; i < chain_.size(); ++i) out += ": " + chain_[i];
    return out;
  }

  const std::deque<std::string>& chain() const { return chain_; }

  // The errno value of an operating system's cause, for callers that act on the kind of
  // failure; 0 when the cause was not the operating system.
  int code() const { return code_; }

 private:
  std::deque<std::string> chain_;
  int code_ = 0;
  std::vector<Cause> causes_;
};

// A value or an error. Marked so that a dropped result warns (and the build treats that warning
// as an error): a failure cannot vanish by accident.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_os(int code) { return std::unexpected(Error::os(code)); }
inline std::unexpected<Error> fail_os(const std::error_code& ec) { return std::unexpected(Error::os(ec)); }
