// The system font on Linux, found through fontconfig.
#include <fontconfig/fontconfig.h>

#include "shell/fonts.h"

namespace shell {

std::optional<std::filesystem::path> system_font_path() {
  // A configuration separate from the process's current one, so this function must destroy it.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::filesystem::path> found;
  if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans:lang=ru"))) {
    // FcFontMatch needs both substitutions first: the configuration's rules, then defaults for
    // what the pattern leaves unset.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
      FcChar8* file = nullptr;
      // The string belongs to `match`, so it is copied into a path before that is destroyed.
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
        found = std::filesystem::path(reinterpret_cast<const char*>(file));
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return found;
}

}  // namespace shell
