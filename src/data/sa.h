// Telling a GTA San Andreas folder apart, and finding names in it whatever their letter case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace data {

// Equal byte length and equal bytes once ASCII capitals are mapped to small letters.
bool name_equal(std::string_view a, std::string_view b);

// Looks `relative` ("a/b/c") up below `base` one component at a time: a component that exists
// in exactly that case is taken without listing; otherwise the first entry of the listing that
// is name-equal to it. Every problem gives nothing.
std::optional<std::filesystem::path> find(const std::filesystem::path& base, std::string_view relative);

// Succeeds when the three files that mark a San Andreas installation are regular files.
// Fails with one message naming the first missing file as the table below writes it.
Result<> check_sa(const std::filesystem::path& sa);

inline constexpr const char* kRequiredFiles[] = {
    "models/gta3.img",
    "data/gta.dat",
    "audio/CONFIG/BankLkup.dat",
};

}  // namespace data
