// drovask-publish: keys and signed releases for the launcher's update server.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "publish/cost.h"
#include "publish/keys.h"
#include "publish/publish.h"
#include "publish/releases.h"
#include "publish/verify.h"
#include "update/release_layout.h"

using update::PublicKey;

namespace {

// Printed to stdout with exit code 0 when help is asked for, and to stderr below the message when
// usage_error refuses a command line. It is plain text that nothing checks against the parser, so
// a changed option has to be changed here, in kHelp and in the parsing code alike.
const char* kUsage =
    "usage: drovask-publish COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  keygen --out KEY.pem       make a new Ed25519 key (mode 0600) and print its public key\n"
    "  pubkey --key KEY.pem       print the public key of a key file\n"
    "  publish (--key KEY.pem | --unsigned) --from CLIENT_DIR --to OUT_DIR [--level N]\n"
    "          [--prune [--keep N]] [--serial N] [--patch-history N]\n"
    "                             publish every file below CLIENT_DIR as a release\n"
    "  rollback (--key KEY.pem | --unsigned) --to SERIAL [--level N] [--prune [--keep N]]\n"
    "          [--serial N] [--patch-history N] OUT_DIR\n"
    "                             publish the files of an earlier release again, as a new one\n"
    "  sign --key KEY.pem OUT_DIR  sign the release an unsigned publish wrote\n"
    "  verify --pubkey HEX OUT_DIR\n"
    "  verify --pubkey HEX --url DOWNLOAD_URL [--full] [OUT_DIR]\n"
    "                             check a release's signature and every file it lists, in a\n"
    "                             release folder or on a server\n"
    "  objects MANIFEST           print the path of every object a manifest names\n"
    "\n"
    "The public key is printed as the 64 hex digits that DROVASK_PUBLIC_KEY takes.\n"
    "Run 'drovask-publish COMMAND --help' for one command.\n";

// Pairs of a command's name and its help text. The table also decides which commands exist: main
// refuses a name that has no entry here, and a name that has an entry but no branch of its own in
// main would run into the verify code at the end.
const char* kHelp[][2] = {
    {"keygen",
     "usage: drovask-publish keygen --out KEY.pem\n"
     "Writes a new Ed25519 key as PKCS#8 PEM with mode 0600 (never over an existing file) and\n"
     "prints its public key as 64 hex digits. The secret key is never printed.\n"},
    {"pubkey",
     "usage: drovask-publish pubkey --key KEY.pem\n"
     "Prints the public key of an Ed25519 PEM key (made by keygen or by\n"
     "'openssl genpkey -algorithm ed25519') as 64 hex digits.\n"},
    {"publish",
     "usage: drovask-publish publish (--key KEY.pem | --unsigned) --from CLIENT_DIR --to OUT_DIR\n"
     "                               [--level N] [--prune [--keep N]] [--serial N] [--patch-history N]\n"
     "Compresses every regular file below CLIENT_DIR to OUT_DIR/objects/<sha256>.zst, named by\n"
     "its content (zstd level N, default 19, with checksums; an object already there is reused and\n"
     "never written again), then writes releases/<serial>.json, manifest.json and manifest.sig.\n"
     "With --unsigned no signature is written (and an earlier manifest.sig is removed): sign the\n"
     "release with 'drovask-publish sign' where the key is. Serve OUT_DIR as <download URL>/macos.\n"
     "The release gets the serial N (--serial), by default one more than the release already in\n"
     "OUT_DIR (1 for the first); a serial not higher than that one is refused. Launchers never\n"
     "take a release with a lower serial than one they installed.\n"
     "When OUT_DIR holds a release, every changed file gets patches,\n"
     "OUT_DIR/objects/<from>-<to>.zst, from its earlier contents in up to N earlier releases\n"
     "(--patch-history, default 3); a patch not smaller than half of the whole object is dropped.\n"
     "--prune removes every object that neither the new release nor the N releases before it\n"
     "(--keep, default 2) name, nor a patch of the new release starts from, and the records of\n"
     "older releases. A folder or file it cannot read, links, special files and names the launcher\n"
     "refuses stop it before anything is written; a file that changes while it is read stops it\n"
     "before the manifest. An object that does not hold what its name says is made again.\n"
     "One publish or rollback at a time writes to OUT_DIR (it locks OUT_DIR/publish.lock): a\n"
     "second is refused at once, naming the one under way by its process id.\n"
     "Says what the release costs: the bytes a player on the release before downloads (patches\n"
     "counted), and a new player's.\n"},
    {"rollback",
     "usage: drovask-publish rollback (--key KEY.pem | --unsigned) --to SERIAL OUT_DIR\n"
     "                                [--level N] [--prune [--keep N]] [--serial N] [--patch-history N]\n"
     "Publishes again, under a new serial (one more than the release in OUT_DIR, or --serial), the\n"
     "files of the earlier release SERIAL that OUT_DIR/releases/SERIAL.json records. No object is\n"
     "compressed again: each must still be in OUT_DIR/objects. Each file that differs from the\n"
     "release in OUT_DIR gets patches from its content there, where they pay, as publish makes\n"
     "them. Upload the result as any release; launchers on the release being replaced go back\n"
     "to the earlier files, those that still have them download nothing. Locks OUT_DIR as\n"
     "publish does.\n"},
    {"objects",
     "usage: drovask-publish objects MANIFEST\n"
     "Prints the path below the release of every object the manifest file MANIFEST names (its\n"
     "files and patches), one a line: what must stay on a storage for a launcher that holds it.\n"},
    {"sign",
     "usage: drovask-publish sign --key KEY.pem OUT_DIR\n"
     "Shows the serial, files and patches of OUT_DIR/manifest.json, asks on a terminal whether to\n"
     "sign it, and writes its signature as OUT_DIR/manifest.sig. Only manifest.json is read: a\n"
     "machine that signs needs nothing else of the release.\n"},
    {"verify",
     "usage: drovask-publish verify --pubkey HEX OUT_DIR\n"
     "       drovask-publish verify --pubkey HEX --url DOWNLOAD_URL [--full] [OUT_DIR]\n"
     "       drovask-publish verify --pubkey HEX --url DOWNLOAD_URL --checked OUT_DIR\n"
     "Checks the signature of OUT_DIR/manifest.json, that every listed file decodes to its\n"
     "digest, and that every listed patch has its digest and, where the folder holds the\n"
     "content it starts from, decodes from it to its file's digest.\n"
     "With --url, checks the release at DOWNLOAD_URL/macos as a launcher built with that URL sees\n"
     "it: the signature of its manifest, and every object the manifest names there with its\n"
     "listed size (with --full, downloaded: each file decoded and its digest checked, each patch's\n"
     "digest). With OUT_DIR too, the manifest and signature come from OUT_DIR: what is about to\n"
     "go up, checked against the objects that are up already.\n"
     "With --checked OUT_DIR, the manifest comes from the server, and when it and its signature\n"
     "are OUT_DIR's byte for byte, its objects are taken as checked (the upload checks them at\n"
     "that URL just before it sends the manifest); another manifest is checked as without it.\n"
     "--pubkey may be given once for each key launchers trust. Lists every problem and exits\n"
     "1 if there is one. A signature that does not match is told apart: the signature of another\n"
     "release the folder records, or of none of them (another key, or a manifest the folder\n"
     "never held). With --url and a whole release, says what it costs: a new player's bytes, and\n"
     "with OUT_DIR a player's on the release the server serves now (or the one recorded before).\n"},
};

// Exit code 2 marks a command line that could not be accepted, as distinct from the 1 of a command
// that ran and failed. It returns the code instead of exiting, so that main can write "return
// usage_error(...)" and its locals are still destroyed, the secret key among them.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "drovask-publish: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// For a command line that was fine but whose work failed or was declined: the message goes out
// without the usage text, and the exit code is 1.
int failure(const std::string& message) {
  std::fprintf(stderr, "drovask-publish: %s\n", message.c_str());
  return 1;
}

// The command line after parsing. Options stay in the order given, repeats included, and a flag
// without a value is stored with an empty string, so its presence is told by get() returning
// non-null and not by its content.
struct Args {
  std::string command;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  bool help = false;

  // The first of repeated options wins: "--level 3 --level 9" gives 3. The pointer leads into
  // `options`, so nothing may be added there while it is in use; main calls this only after its
  // parsing loop is done.
  const std::string* get(const char* name) const {
    for (const auto& [k, v] : options)
      if (k == name) return &v;
    return nullptr;
  }
  // For an option that may be repeated, where get() would drop all but the first: two --pubkey
  // give two values, in the order given.
  std::vector<std::string> all(const char* name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : options)
      if (k == name) out.push_back(v);
    return out;
  }
};

// The options whose value is the next argument. A new option belongs either here or among the
// flags in main's loop, or it is refused as unknown. The form "--level=9" matches neither and is
// refused too.
bool takes_value(const std::string& option) {
  return option == "--out" || option == "--key" || option == "--from" || option == "--to" ||
         option == "--level" || option == "--pubkey" || option == "--serial" || option == "--patch-history" ||
         option == "--keep" || option == "--url" || option == "--checked";
}

// A whole decimal number, nothing before or after it.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t n = 0;
  // from_chars skips no spaces and takes no sign for an unsigned type, so " 7", "+7" and "-7"
  // fail. "12x" parses as 12 but leaves `end` at the x, and 18446744073709551616 is reported as
  // out of range; both give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

// Parses the whole command line first, then runs the one branch that matches the command. Every
// branch returns by itself, and what is left after the last of them is verify. The exit code is 0
// for success, 1 for a failure or a problem found, and 2 for a command line that is refused.
int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command");
  Args args;
  args.command = argv[1];
  // General help is looked for before the table of commands, which has no entry for these words
  // and would refuse them.
  if (args.command == "--help" || args.command == "-h" || args.command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Starts behind the program name and the command. Options and positional arguments may be mixed
  // in any order; the positional ones keep their order among themselves.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Only noted here, since the text to print depends on the table lookup below. A bad option
    // elsewhere on the line is therefore reported instead of the help.
    if (a == "--help" || a == "-h") args.help = true;
    else if (a == "--prune" || a == "--unsigned" || a == "--full") args.options.emplace_back(a, "");
    else if (takes_value(a)) {
      if (i + 1 >= argc) return usage_error(a + " needs a value");
      // The next argument is taken as it stands, even when it begins with dashes: "--out --key"
      // gives --out the value "--key". The increment keeps the loop from reading it a second time.
      args.options.emplace_back(a, argv[++i]);
    } else if (a.starts_with("--")) return usage_error("unknown option " + a);
    else args.positional.push_back(a);
  }
  const char* help = nullptr;
  for (auto& h : kHelp)
    if (args.command == h[0]) help = h[1];
  // Comes before the help check, so "--help" on an unknown command is an error and `help` is never
  // null when it is printed.
  if (!help) return usage_error("unknown command " + args.command);
  if (args.help) {
    std::fputs(help, stdout);
    return 0;
  }

  if (args.command == "keygen") {
    const std::string* out = args.get("--out");
    if (!out) return usage_error("keygen needs --out KEY.pem");
    // The key file is written before anything is printed, so a public key that appears on stdout
    // has its secret key on disk.
    auto key = publish::SecretKey::generate(*out);
    if (!key) return failure(key.error().text());
    std::printf("%s\n", publish::to_hex(key->public_key()).c_str());
    return 0;
  }

  if (args.command == "pubkey") {
    const std::string* path = args.get("--key");
    if (!path) return usage_error("pubkey needs --key KEY.pem");
    auto key = publish::SecretKey::load(*path);
    if (!key) return failure(key.error().text());
    std::printf("%s\n", publish::to_hex(key->public_key()).c_str());
    return 0;
  }

  if (args.command == "sign") {
    const std::string* path = args.get("--key");
    if (!path || args.positional.size() != 1) return usage_error("sign needs --key KEY.pem and OUT_DIR");
    // Loaded before the release is read, so a bad key ends the command before any question is
    // asked.
    auto key = publish::SecretKey::load(*path);
    if (!key) return failure(key.error().text());
    // The release is read once. The same object gives the counts shown below and is then handed to
    // sign_release, so the answer applies to what was displayed.
    auto release = publish::release_to_sign(args.positional[0]);
    if (!release) return failure(release.error().text());
    size_t patches = 0;
    std::uint64_t bytes = 0;
    for (const auto& [name, list] : release->manifest.patches) patches += list.size();
    for (const auto& [name, entry] : release->manifest.files) bytes += entry.size;
    // The serial is optional in a manifest and shows as "none" when absent. The temporary string
    // behind c_str() lives until the end of this statement, long enough for printf. Sizes are
    // divided by 1048576, so 1572864 bytes show as 1.5 MiB.
    std::printf("serial %s: %zu files, %.1f MiB, %zu patches\n",
                release->manifest.serial ? std::to_string(*release->manifest.serial).c_str() : "none",
                release->manifest.files.size(), bytes / 1048576.0, patches);
    // The question is put only when stdin is a terminal; in a script or a pipe the command goes on
    // to sign without one.
    if (isatty(STDIN_FILENO)) {
      std::printf("sign it? [y/N] ");
      // The prompt has no line break, so a line-buffered stdout could hold it back while fgets
      // waits.
      std::fflush(stdout);
      char answer[16] = {};
      // Only the first character counts, so "y" and "Yes" both agree. Enter alone, end of input
      // and anything else decline, with exit code 1 and before sign_release is called.
      if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y'))
        return failure("not signed");
    }
    if (auto signed_ = publish::sign_release(*key, args.positional[0], *release); !signed_)
      return failure(signed_.error().text());
    std::printf("signed\n");
    return 0;
  }

  // The two commands share their signing, level, prune, serial and patch options, and differ in
  // where the files come from and in which function does the work.
  if (args.command == "publish" || args.command == "rollback") {
    bool rollback = args.command == "rollback";
    // --to has two meanings: for publish it is OUT_DIR, for rollback the serial to go back to,
    // with OUT_DIR as the positional argument.
    const std::string *path = args.get("--key"), *from = args.get("--from"), *to = args.get("--to");
    bool unsigned_ = args.get("--unsigned") != nullptr;
    const std::string& command = args.command;
    // Exactly one of the two must be given, so that a forgotten --key is an error and never
    // quietly an unsigned release.
    if (!path && !unsigned_) return usage_error(command + " needs --key KEY.pem or --unsigned");
    if (path && unsigned_) return usage_error(command + " takes --key KEY.pem or --unsigned, not both");
    // Stays empty for an unsigned run. It lives to the end of this branch because `signer` below
    // points into it.
    std::optional<publish::SecretKey> key;
    if (path) {
      auto loaded = publish::SecretKey::load(*path);  // a bad key stops everything first
      if (!loaded) return failure(loaded.error().text());
      key.emplace(std::move(*loaded));
    }
    publish::Options options;
    // Set for a rollback only; the code below dereferences it only when `rollback` is true.
    std::optional<std::uint64_t> back_to;
    if (rollback) {
      if (!to || args.positional.size() != 1) return usage_error("rollback needs --to SERIAL and OUT_DIR");
      if (from) return usage_error("rollback takes no --from: the files come from OUT_DIR");
      back_to = number(*to);
      if (!back_to) return usage_error("--to takes the serial of an earlier release");
      options.to = args.positional[0];
    } else {
      if (!from || !to) return usage_error("publish needs --from CLIENT_DIR and --to OUT_DIR");
      options.from = *from;
      options.to = *to;
    }
    if (const std::string* level = args.get("--level")) {
      // stoi throws both for text that does not start with a number and for one too large for an
      // int; either becomes a usage error. The range is checked separately, so 0 and 23 parse but
      // are refused.
      try {
        options.level = std::stoi(*level);
      } catch (...) {
        return usage_error("--level takes a number from 1 to 22");
      }
      if (options.level < 1 || options.level > 22) return usage_error("--level takes a number from 1 to 22");
    }
    options.prune = args.get("--prune") != nullptr;
    if (const std::string* keep = args.get("--keep")) {
      auto n = number(*keep);
      // The upper bound also guarantees that the cast to unsigned below loses nothing. 0 is
      // allowed and differs from leaving the option out, which keeps the default.
      if (!n || *n > 1000) return usage_error("--keep takes a number from 0 to 1000");
      if (!options.prune) return usage_error("--keep goes with --prune");
      options.keep = static_cast<unsigned>(*n);
    }
    if (const std::string* serial = args.get("--serial")) {
      options.serial = number(*serial);
      // An empty value means that no serial was asked for, so text that is not a number must be
      // refused here or it would look like the option had not been given.
      if (!options.serial) return usage_error("--serial takes a whole number from 0 to 18446744073709551615");
    }
    if (const std::string* history = args.get("--patch-history")) {
      // With 0 no file gets a patch: earlier_contents returns at most that many contents, and
      // keep_patches adds to a file's list only while it is shorter than this.
      auto n = number(*history);
      if (!n || *n > 1000) return usage_error("--patch-history takes a number from 0 to 1000");
      options.patch_history = static_cast<unsigned>(*n);
    }
    // Progress goes to stderr, and only when that is a terminal, so a log gets no redrawn lines
    // and stdout holds just the summary.
    bool terminal = isatty(STDERR_FILENO);
    if (terminal) {
      options.progress = [](size_t files, size_t total, std::uint64_t bytes, std::uint64_t total_bytes) {
        // The carriage return moves back to the start of the line, so each call writes over the
        // one before.
        std::fprintf(stderr, "\r%zu/%zu files, %.1f/%.1f MiB", files, total, bytes / 1048576.0,
                     total_bytes / 1048576.0);
      };
    }
    // Null stands for unsigned. roll_back takes the pointer as it is, while publish needs a key by
    // reference, hence the separate publish_unsigned.
    const publish::SecretKey* signer = key ? &*key : nullptr;
    auto summary = rollback ? publish::roll_back(signer, options, *back_to)
                   : signer ? publish::publish(*signer, options)
                            : publish::publish_unsigned(options);
    // Ends the progress line, which has no line break of its own, before an error or the summary
    // is printed.
    if (terminal) std::fputc('\n', stderr);
    if (!summary) return failure(summary.error().text());
    // Rolling back to serial 5 as serial 8 prints "published serial 8, the files of serial 5:
    // ...", with " unsigned" after the 8 when there is no key.
    std::string what = rollback ? ", the files of serial " + std::to_string(*back_to) : "";
    std::printf(
        "published serial %llu%s%s: %zu files (%zu compressed, %zu reused): %.1f MiB, %.1f MiB packed; "
        "%zu patches (%zu new); %zu objects and %zu release records pruned\n",
        static_cast<unsigned long long>(summary->serial), key ? "" : " unsigned", what.c_str(),
        summary->files, summary->compressed, summary->reused, summary->bytes / 1048576.0,
        summary->packed / 1048576.0, summary->patches, summary->patches_made, summary->pruned,
        summary->pruned_releases);
    // The endings keep the sentence right for both numbers: "1 object that did not hold what its
    // name says", "2 objects that did not hold what their names say".
    if (summary->remade)
      std::printf("made again %zu object%s that did not hold what %s name%s\n", summary->remade,
                  summary->remade == 1 ? "" : "s", summary->remade == 1 ? "its" : "their",
                  summary->remade == 1 ? " says" : "s say");
    std::printf("%s\n", publish::cost_line(summary->cost).c_str());
    return 0;
  }

  if (args.command == "objects") {
    if (args.positional.size() != 1) return usage_error("objects needs MANIFEST");
    auto text = read_file(args.positional[0]);
    if (!text) return failure(std::move(text.error()).context(args.positional[0]).text());
    auto manifest = update::Manifest::parse(*text, update::Manifest::Names::AsTheyAre);
    if (!manifest) return failure(std::move(manifest.error()).context(args.positional[0]).text());
    // Gathered in full before anything is printed, so a name refused midway leaves stdout empty
    // and a script reading it never acts on part of the list.
    std::string out;
    for (const std::string& object : publish::named_by(*manifest)) {
      // One a line: a name that holds a line break could not be told from two.
      if (object.find_first_of("\n\r") != std::string::npos)
        return failure(args.positional[0] + ": a name with a line break: " + object);
      out += object + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  }

  // verify
  std::vector<PublicKey> keys;
  // A malformed key counts as a usage error, with exit code 2, and stops the command before any
  // release is looked at.
  for (const std::string& hex : args.all("--pubkey")) {
    auto key = publish::key_from_hex(hex);
    if (!key) return usage_error(key.error().text());
    keys.push_back(*key);
  }
  const std::string* url = args.get("--url");
  if (keys.empty()) return usage_error("verify needs --pubkey HEX");
  // With --url the folder is optional, so none or one is accepted; without it the folder is what
  // gets checked, and exactly one is needed.
  if (url ? args.positional.size() > 1 : args.positional.size() != 1)
    return usage_error("verify needs OUT_DIR, or --url DOWNLOAD_URL with OUT_DIR or without");
  if (args.get("--full") && !url) return usage_error("--full goes with --url");
  const std::string* checked_dir = args.get("--checked");
  // A positional OUT_DIR makes the local manifest the one to check, whereas --checked takes the
  // server's and only compares it with the folder's, so the two exclude each other.
  if (checked_dir && (!url || !args.positional.empty()))
    return usage_error("--checked OUT_DIR goes with --url, without another OUT_DIR");
  if (!url) {
    auto problems = publish::verify(keys, args.positional[0]);
    // Every problem is listed, one a line on stderr, before the exit code is set; an empty list is
    // what counts as success.
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    if (!problems.empty()) return 1;
    std::printf("the release is whole\n");
    return 0;
  }
  publish::Hosted hosted;
  hosted.full = args.get("--full") != nullptr;
  // `local` and `checked` are set only when given, and the checks above ensure that at most one of
  // them is.
  if (!args.positional.empty()) hosted.local = args.positional[0];
  if (checked_dir) hosted.checked = *checked_dir;
  auto checked = publish::check_hosted(keys, *url, hosted);
  for (const auto& p : checked.problems) std::fprintf(stderr, "%s\n", p.c_str());
  // This return must stay ahead of the cost lines below, which dereference the manifest that
  // check_hosted leaves in its result.
  if (!checked.problems.empty()) return 1;
  std::printf("the release at %s is whole\n", url->c_str());
  // May find no release, in which case cost_of gets a null pointer in its place. `before` has to
  // stay alive as a local, since cost_of is given a pointer into it.
  auto before = publish::release_before(keys, *url, hosted, *checked.manifest);
  std::printf("%s\n",
              publish::cost_line(publish::cost_of(*checked.manifest, before ? &*before : nullptr)).c_str());
  return 0;
}
