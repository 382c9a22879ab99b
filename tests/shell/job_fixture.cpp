/*
 * Turns the job's progress messages into plain values that tests can compare and print. `drain`
 * passes what a channel holds through `seen`, `steps` thins that list, and `megabytes` reads a
 * detail line back into numbers.
 */
#include "job_fixture.h"

#include <regex>
#include <type_traits>
#include <variant>

using shell::Progress;
using shell::ProgressReceiver;

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << s.kind << "(" << s.text << ", " << s.fraction << ")";
}

Seen seen(const Progress& p) {
  return std::visit(
      [](const auto& m) -> Seen {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Progress::Status>)
          return {"Status", m.text, m.fraction, m.detail, m.downloading};
        // A missing note and an empty one look the same here.
        if constexpr (std::is_same_v<T, Progress::Ready>) return {"Ready", m.note.value_or(""), 0};
        if constexpr (std::is_same_v<T, Progress::Relaunch>) return {"Relaunch", m.path.string(), 0};
        if constexpr (std::is_same_v<T, Progress::Failed>) return {"Failed", m.text, 0};
      },
      p.value);
}

std::vector<Seen> drain(ProgressReceiver& rx) {
  std::vector<Seen> out;
  for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) out.push_back(seen(*got.message));
  return out;
}

std::vector<Seen> steps(const std::vector<Seen>& messages) {
  std::vector<Seen> out;
  // Only the last kept message is compared, fractions aside: texts A, A, B, A give A, B, A.
  for (const auto& m : messages)
    if (out.empty() || out.back().kind != m.kind || out.back().text != m.text) out.push_back(m);
  return out;
}

std::optional<std::array<double, 3>> megabytes(const std::string& detail) {
  // The whole line must match, so one with a pause prefix gives nullopt.
  static const std::regex kLine(R"(^(\d+),(\d) из (\d+),(\d) МБ · (\d+),(\d) МБ/с$)");
  std::smatch m;
  if (!std::regex_match(detail, m, kLine)) return std::nullopt;
  // Groups i and i + 1 are the digits around the comma: "1,5" becomes 1.5.
  auto number = [&](int i) { return std::stod(m[i].str() + "." + m[i + 1].str()); };
  return std::array<double, 3>{number(1), number(3), number(5)};
}
