/*
 * Turns a client folder into a signed release folder and checks such a folder again. publish()
 * scans the client files and shares them among threads; each thread hashes its file, reuses or
 * compresses "files/<name>.zst", and makes patches from older contents kept under "history/". Once
 * the threads are joined, the manifest is written as JSON, then its signature, then unlisted files
 * are pruned on request. verify() takes the way back: signature first, then files and patches
 * decoded against the manifest. Both rely on decoded_digest() to learn what a zstd file really
 * holds, and the key functions supply the Ed25519 signing.
 */
#include "release.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "digest.h"
#include "files.h"
#include "local.h"
#include "server.h"
#include "unpack.h"

namespace fs = std::filesystem;

namespace publish {

namespace {

// Lets a KeyPtr release its OpenSSL key on each return path of load and generate.
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

// Closes a FILE on early returns. The result of fclose is dropped here, so generate, which must
// know whether the last bytes got out, closes its file by hand.
struct CloseFile {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Reads the raw 32-byte seed out of an OpenSSL key and rebuilds the key pair with libsodium. The
// caller still owns `pkey`; `name` only serves the error text.
Result<SecretKey> from_evp(EVP_PKEY* pkey, const std::string& name) {
  unsigned char seed[32];
  // In and out: the room in `seed` on entry, the bytes written on return, hence the comparison
  // with 32 afterwards.
  size_t length = sizeof seed;
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519 || EVP_PKEY_get_raw_private_key(pkey, seed, &length) != 1 ||
      length != sizeof seed)
    return fail(name + " is not an Ed25519 private key");
  SecretKey key = SecretKey::from_seed(seed);
  // sodium_memzero rather than memset, which the compiler may drop for a buffer that is not read
  // again.
  sodium_memzero(seed, sizeof seed);
  return key;
}

}  // namespace

// Moving copies both halves and then wipes the secret of the source, so the secret does not linger
// in the moved-from key. That key keeps its public half but can no longer sign anything useful.
SecretKey::SecretKey(SecretKey&& other) noexcept : public_(other.public_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

// The secret is wiped when the key goes; a moved-from key is simply wiped twice.
SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

// `seed` must point to 32 readable bytes. The caller keeps the buffer and has to wipe it, as
// from_evp does.
SecretKey SecretKey::from_seed(const unsigned char* seed) {
  // sodium_init returns 1 when it ran before, so only a negative result is a failure and repeated
  // calls are fine.
  if (sodium_init() < 0) std::abort();
  SecretKey key;
  // libsodium derives the same key pair from a seed as OpenSSL and RFC 8032 do.
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed);
  return key;
}

// Accepts whatever private key type OpenSSL can read from the PEM file; from_evp then refuses
// those that are not Ed25519, so the two mistakes give different messages.
Result<SecretKey> SecretKey::load(const fs::path& pem) {
  std::unique_ptr<FILE, CloseFile> file(std::fopen(pem.c_str(), "rb"));
  if (!file) return fail(Error::os(errno).context("cannot read the key " + pem.string()));
  // With no callback given, OpenSSL asks for the passphrase on the terminal if the PEM is
  // encrypted.
  KeyPtr pkey(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!pkey) return fail(pem.string() + " is not a PEM private key");
  return from_evp(pkey.get(), pem.string());
}

// Makes a new key and stores it as PEM. The key is converted before the file is created, so a
// failure there leaves nothing on disk.
Result<SecretKey> SecretKey::generate(const fs::path& pem) {
  KeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return fail("cannot make an Ed25519 key");
  auto key = from_evp(pkey.get(), "the new key");
  if (!key) return key;
  // O_EXCL makes an existing file an error, so a key already stored under this path is not
  // overwritten. It also means that the unlink below can only remove a file made by this call.
  Fd fd(::open(pem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::os(errno).context("cannot create " + pem.string()));
  ::fchmod(fd.get(), 0600);  // whatever the umask left
  std::unique_ptr<FILE, CloseFile> file(::fdopen(fd.release(), "wb"));
  bool written =
      file && PEM_write_PrivateKey(file.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered bytes may reach the disk only in fclose, so its result counts as part of the write.
  // release() hands the FILE over first, or the unique_ptr would close it a second time. If the
  // PEM write failed, fclose is skipped here and the unique_ptr closes the file.
  if (!written || std::fclose(file.release()) != 0) {
    ::unlink(pem.c_str());
    return fail("cannot write " + pem.string());
  }
  return key;
}

// Gives the raw 64 signature bytes, not hex, and "manifest.sig" holds them just so. The signature
// covers the exact bytes of `message`: JSON with the same meaning but other spacing would not
// match it.
std::string SecretKey::sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

std::string to_hex(const PublicKey& key) {
  // Two digits for each of the 32 key bytes and one place for the closing zero: 2 * 32 + 1 = 65.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
  return hex;
}

// The reverse of to_hex: exactly 64 digits, with no spaces or separators allowed.
Result<PublicKey> key_from_hex(std::string_view hex) {
  PublicKey key{};
  size_t length = 0;
  // Given an end pointer, sodium_hex2bin stops at the first character that is no hex digit and
  // still returns 0. The length check catches that: 62 digits followed by "zz" yield 31 bytes, not
  // 32.
  const char* end = nullptr;
  if (hex.size() != 64 ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
      length != 32)
    return fail("a public key is 64 hex digits");
  return key;
}

// Decodes `zst` as a stream and returns the SHA-256 and size of the content, not of the packed
// bytes. `prefix` is the earlier content when `zst` is a patch, and `sink`, if set, gets each
// decoded piece. The sink sees pieces before the whole is known to be good, so a caller must check
// the result before using what it collected. Errors may lack the path; callers add it.
Result<std::pair<std::string, std::uint64_t>> decoded_digest(
    const fs::path& zst, std::string_view prefix, const std::function<Result<>(std::string_view)>& sink) {
  Fd fd(::open(zst.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_os(errno);
  // The largest limit there is, so the decoded size is not capped here; callers compare it with
  // the size they expect.
  Unpacker unpacker(std::numeric_limits<std::uint64_t>::max(), prefix);
  Sha256 digest;
  std::vector<char> buffer(ZSTD_DStreamInSize());
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail_os(errno);
    if (n == 0) break;
    auto fed =
        unpacker.feed({buffer.data(), static_cast<size_t>(n)}, [&](std::string_view piece) -> Result<> {
          digest.update(piece);
          return sink ? sink(piece) : Result<>();
        });
    if (!fed) return fail(std::move(fed.error()));
  }
  // Running out of input does not prove that the stream was complete, so finish() has to agree
  // before a digest is returned.
  if (auto whole = unpacker.finish(); !whole) return fail(std::move(whole.error()));
  return std::pair<std::string, std::uint64_t>{digest.hex(), unpacker.decoded()};
}

namespace {

// One client file on its way through publish. scan sets the name and source, publish the size, and
// the one thread that claims the item sets the rest, so the fields need no lock. The manifest is
// built from them after the threads are joined.
struct Item {
  std::string name;  // relative path with "/"
  fs::path source;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t packed = 0;
  bool reused = false;
  std::vector<Patch> patches{};
  // Counts only patches made by this run, while `patches` also holds those an unchanged file kept.
  size_t patches_made = 0;
};

// Every regular file below `root`; anything the launcher could not take stops the scan.
Result<std::vector<Item>> scan(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(root.string() + ": not a folder");
  std::vector<Item> items;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail(Error::os(ec).context(root.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::os(ec).context(root.string()));
    const fs::path& path = it->path();
    // generic_string gives "/" as separator; this name is the manifest key and the path below
    // "files/" and "patches/".
    std::string name = fs::relative(path, root).generic_string();
    // symlink_status does not follow links, so a link shows up as one instead of as its target.
    auto status = it->symlink_status(ec);
    if (ec) return fail(Error::os(ec).context(path.string()));
    if (fs::is_symlink(status)) return fail(name + ": a symbolic link; publish the file itself");
    // Nothing to record for a folder: the iterator goes down into it by itself, and an empty one
    // leaves no trace in the release.
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return fail(name + ": not a regular file or folder");
    if (!path_allowed(name)) return fail(name + ": the launcher refuses this name");
    if (name.find_first_of(" ?#%") != std::string::npos)
      return fail(name + ": the name holds a character that needs escaping in a URL (space, ?, # or %)");
    // dump throws on invalid UTF-8. Trying it here turns that into an error naming the file before
    // anything is written, instead of an exception when the manifest is dumped at the end.
    try {
      (void)nlohmann::json(name).dump();
    } catch (const nlohmann::json::exception&) {
      return fail(name + ": the name is not valid UTF-8");
    }
    items.push_back(Item{.name = name, .source = path, .sha256 = {}, .patches = {}});
  }
  return items;
}

// Compresses `source` into `target` through a temporary file, with frame checksums; against
// `earlier` as prefix when `patch` is set.
Result<> compress(const fs::path& source, const fs::path& target, int level, int workers, bool patch = false,
                  std::string_view earlier = {}) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(Error::os(errno).context(source.string()));
  // The temporary file lies beside the target, so the rename at the end stays within one file
  // system and replaces the target in one step. A reader sees the old file or the new one, not a
  // part.
  auto made = create_beside(target, 0644);
  if (!made) return fail(std::move(made.error()).context(target.string()));
  Fd out = std::move(made->fd);
  const fs::path temp = std::move(made->path);
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  // A patch goes through one worker even alone: libzstd's single-threaded path at the highest
  // levels finds no long-distance match into a large prefix (a 512 MiB file with a megabyte
  // changed gave a patch as large as the whole file at level 19, and 1.5 MB through a worker).
  if (patch || workers > 1) ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, patch ? 1 : workers);
  struct stat st {};
  // Pledging the size puts it in the frame header. It also makes zstd fail at the end if another
  // number of bytes was fed, as when the file grows or shrinks while it is read.
  if (::fstat(in.get(), &st) == 0)
    ZSTD_CCtx_setPledgedSrcSize(ctx.get(), static_cast<unsigned long long>(st.st_size));
  if (patch) {
    // A window that reaches back across the earlier content, and across the new one as far as
    // a launcher allows.
    int limit = patch_window_limit(earlier.size());
    // The limit caps only the share of the new file; the window that the earlier content needs is
    // taken as it is. With logs of 27 for the earlier content, 30 for the new one and a limit of
    // 28, the window is max(27, min(30, 28)) = 28.
    int window = std::max(patch_window_log(earlier.size()),
                          std::min(patch_window_log(static_cast<std::uint64_t>(st.st_size)), limit));
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, window);
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
    // zstd keeps a reference and makes no copy, so `earlier` must stay mapped until the frame is
    // finished.
    if (!earlier.empty()) ZSTD_CCtx_refPrefix(ctx.get(), earlier.data(), earlier.size());
  }
  std::vector<char> in_buf(1 << 20), out_buf(ZSTD_CStreamOutSize());
  // Each failure from here on goes through this, so that no temporary file is left behind.
  auto failed = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  for (;;) {
    ssize_t n = ::read(in.get(), in_buf.data(), in_buf.size());
    if (n < 0) return failed(Error::os(errno).context(source.string()));
    // A read of 0 bytes means the end: one more round with empty input then tells zstd to close
    // the frame.
    ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{in_buf.data(), static_cast<size_t>(n), 0};
    bool finished = false;
    while (!finished) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      size_t left = ZSTD_compressStream2(ctx.get(), &output, &input, mode);
      if (ZSTD_isError(left)) return failed(Error(ZSTD_getErrorName(left)).context(source.string()));
      if (auto w = write_all(out.get(), {out_buf.data(), output.pos}); !w)
        return failed(std::move(w.error()).context(temp.string()));
      // While input goes on, a round is over once zstd has taken it all, even if output is still
      // held inside. At the end it is over only when zstd reports 0 bytes left to flush.
      finished = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
    }
    if (n == 0) break;
  }
  // Closed before the rename, so that an error reported only on closing keeps the old target in
  // place.
  if (auto closed = out.close(); !closed) return failed(std::move(closed.error()).context(temp.string()));
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(Error::os(errno).context(target.string()));
  return {};
}

constexpr const char* kHistory = "history";
constexpr const char* kPatches = "patches";

// History is keyed by content alone, so files that once had the same content share one entry.
fs::path history_of(const fs::path& to, std::string_view digest) {
  return to / kHistory / (std::string(digest) + ".zst");
}

// The file's name becomes a folder, with one patch per earlier content in it. The path does not
// say which content the patch leads to: when a file goes from A to B to C, the patch from A to C
// takes the place of the one from A to B.
fs::path patch_path(const fs::path& to, std::string_view name, std::string_view from) {
  return to / kPatches / name / (std::string(from) + ".zst");
}

// Keeps the zstd file `zst`, which decodes to content of digest `digest`, in the history: by a
// hard link where the file system allows one, else by a copy. Kept already is kept.
Result<> keep_in_history(const fs::path& to, const fs::path& zst, std::string_view digest) {
  fs::path kept = history_of(to, digest);
  std::error_code ec;
  fs::create_directories(kept.parent_path(), ec);
  if (ec) return fail(Error::os(ec).context(kept.parent_path().string()));
  // A link shares the bytes at no cost and survives the coming replacement, because compress
  // renames a new file over the old name and does not write into the old one.
  if (::link(zst.c_str(), kept.c_str()) == 0 || errno == EEXIST) return {};
  if (auto copied = ::copy_file(zst, kept); !copied)
    return fail(std::move(copied.error()).context(kept.string()));
  return {};
}

// The content of digest `digest` from the history, decoded into a file that has no name and
// mapped: the prefix of a patch. Fails when the history does not decode to that digest.
Result<MappedFile> earlier_content(const fs::path& to, std::string_view digest) {
  fs::path kept = history_of(to, digest);
  // Given a path in the history folder, so the decoded content needs room there rather than in
  // memory.
  auto file = create_unnamed(kept.parent_path() / "content");
  if (!file) return fail(std::move(file.error()).context(kept.parent_path().string()));
  auto decoded =
      decoded_digest(kept, {}, [&](std::string_view piece) { return write_all(file->writer.get(), piece); });
  if (!decoded) return fail(std::move(decoded.error()).context(kept.string()));
  // A patch made against other bytes could not be applied by a launcher that holds the real
  // earlier content, so a mismatch is an error.
  if (decoded->first != digest)
    return fail(fs::relative(kept, to).generic_string() + ": decodes to other content than its name says");
  return MappedFile::map(file->reader.get());
}

// The earlier contents a changed file gets patches from, most recent first: the content the
// earlier release had, then those its patches start from (the contents of the releases before
// it), without the new content and without repeats.
std::vector<std::string> earlier_contents(const Manifest& previous, const std::string& name,
                                          const std::string& now, unsigned most) {
  std::vector<std::string> chain;
  auto add = [&](const std::string& digest) {
    if (chain.size() < most && digest != now && std::find(chain.begin(), chain.end(), digest) == chain.end())
      chain.push_back(digest);
  };
  add(previous.files.at(name).sha256);
  if (auto listed = previous.patches.find(name); listed != previous.patches.end())
    for (const Patch& p : listed->second) add(p.from);
  return chain;
}

// The release already in `to`, if there is one. Its signature is not checked: the folder is
// the publisher's own, and a run stopped between the manifest and its signature must not shut
// the next one out.
Result<std::optional<Manifest>> previous_release(const fs::path& to) {
  fs::path file = to / "manifest.json";
  std::error_code ec;
  // No manifest means a first release, which is a success with an empty optional. A manifest that
  // is there but cannot be read or parsed is an error, so its serial is not silently ignored.
  if (!fs::exists(file, ec)) return std::optional<Manifest>();
  auto text = read_file(file);
  if (!text) return fail(std::move(text.error()).context(file.string()));
  auto manifest = Manifest::parse(*text);
  if (!manifest) return fail(std::move(manifest.error()).context(file.string()));
  return std::optional<Manifest>(std::move(*manifest));
}

// Chooses a serial higher than the one in the folder. After 7 the default is 8; an explicit 12 is
// taken and an explicit 7 refused. An empty folder gives 1, or whatever was asked for.
Result<std::uint64_t> serial_for(const std::optional<Manifest>& previous, const Options& options) {
  // A release published before serials were written counts as 0.
  std::optional<std::uint64_t> earlier;
  if (previous) earlier = previous->serial.value_or(0);
  if (options.serial) {
    if (earlier && *options.serial <= *earlier)
      return fail("--serial " + std::to_string(*options.serial) +
                  " is not higher than the serial of the release in " + options.to.string() + " (" +
                  std::to_string(*earlier) + ")");
    return *options.serial;
  }
  if (!earlier) return 1;
  // Adding one to the highest value would wrap round to 0, which is lower than every earlier
  // serial.
  if (*earlier == std::numeric_limits<std::uint64_t>::max())
    return fail("the release in " + options.to.string() + " has the highest serial there is");
  return *earlier + 1;
}

// Removes every ".zst" file below `root` for which `unwanted` (given its path relative to
// `root`) is true, then the folders that this leaves empty. Returns how many files went.
size_t prune_below(const fs::path& root, const std::function<bool(const std::string&)>& unwanted) {
  std::error_code ec;
  // Collected first and removed afterwards, so the folders do not change under the iterator.
  std::vector<fs::path> files, folders;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
    else if (it->is_regular_file(ec) && it->path().extension() == ".zst" &&
             unwanted(fs::relative(it->path(), root).generic_string()))
      files.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& p : files)
    if (fs::remove(p, ec)) removed++;
  // Deepest first, `root` last; a folder that still holds something stays.
  folders.insert(folders.begin(), root);
  // The iterator lists a folder before what lies in it, so going backwards reaches children before
  // their parents, and a parent emptied on the way is removed too.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (fs::is_empty(*it, ec)) fs::remove(*it, ec);
  return removed;
}

}  // namespace

// Packs `source` so that it decodes only together with `earlier`. `earlier` must stay valid during
// the call, and a patch already at `target` is replaced.
Result<> make_patch(std::string_view earlier, const fs::path& source, const fs::path& target, int level) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::os(ec).context(target.parent_path().string()));
  return compress(source, target, level, 1, true, earlier);
}

// The scan, the earlier release and the serial are all settled before the first write, so a
// refusal in any of them leaves the release folder as it was.
Result<Summary> publish(const SecretKey& key, const Options& options) {
  auto scanned = scan(options.from);
  if (!scanned) return fail(std::move(scanned.error()));
  std::vector<Item>& items = *scanned;
  auto previous = previous_release(options.to);
  if (!previous) return fail(std::move(previous.error()));
  auto serial = serial_for(*previous, options);
  if (!serial) return fail(std::move(serial.error()));

  std::uint64_t total_bytes = 0;
  // Sizes are added up before the work starts, so that progress can give a fixed total.
  for (auto& item : items) {
    std::error_code ec;
    item.size = fs::file_size(item.source, ec);
    if (ec) return fail(Error::os(ec).context(item.name));
    total_bytes += item.size;
  }

  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  // No more threads than files, yet at least one, which also keeps the division below from
  // dividing by zero for an empty folder. With 16 cores and 3 files, 3 threads run and each file
  // gets 16 / 3 = 5 zstd workers.
  unsigned pool = std::max<unsigned>(1, std::min<unsigned>(threads, static_cast<unsigned>(items.size())));
  // Few large files: let zstd use the spare cores inside each file.
  int workers = static_cast<int>(threads / pool);

  // The patches of one changed file, from each of its earlier contents the history holds.
  auto make_patches = [&](Item& item) -> Result<> {
    // Needs the item's digest and packed size, so it runs only after the file itself is in place.
    for (const std::string& from :
         earlier_contents(**previous, item.name, item.sha256, options.patch_history)) {
      std::error_code ec;
      // Content missing from the history just gives no patch; launchers can still take the whole
      // file.
      if (!fs::exists(history_of(options.to, from), ec)) continue;
      auto earlier = earlier_content(options.to, from);
      if (!earlier) return fail(std::move(earlier.error()));
      fs::path target = patch_path(options.to, item.name, from);
      if (auto made = make_patch(earlier->bytes(), item.source, target, options.level); !made) return made;
      std::uint64_t size = fs::file_size(target, ec);
      if (ec) return fail(Error::os(ec).context(target.string()));
      // Not worth its place: a launcher would save too little over the whole file.
      if (size * 2 >= item.packed) {
        // The limit is half of the packed file: against 1000 bytes, a patch of 500 goes and one of
        // 499 stays.
        fs::remove(target, ec);
        // Takes away the folders made for this patch, climbing until one still holds something or
        // the release folder is reached.
        for (fs::path p = target.parent_path(); p != options.to && fs::is_empty(p, ec); p = p.parent_path())
          fs::remove(p, ec);
        continue;
      }
      auto digest = sha256_of(target);
      if (!digest) return fail(std::move(digest.error()).context(target.string()));
      item.patches.push_back(Patch{.from = from, .sha256 = *digest, .size = size});
      item.patches_made++;
    }
    return {};
  };
  // An unchanged file keeps the patches it had, as far as they are still there.
  auto keep_patches = [&](Item& item) {
    auto listed = (*previous)->patches.find(item.name);
    if (listed == (*previous)->patches.end()) return;
    // The content is the same, so these patches still lead to it and their entries are carried
    // over unchanged. The list is cut at `patch_history`, which drops its tail when the option was
    // lowered.
    for (const Patch& p : listed->second) {
      std::error_code ec;
      if (item.patches.size() < options.patch_history &&
          fs::exists(patch_path(options.to, item.name, p.from), ec))
        item.patches.push_back(p);
    }
  };

  std::atomic<size_t> next = 0, done = 0;
  std::atomic<std::uint64_t> bytes_done = 0;
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::optional<Error> first_error;
  auto work = [&] {
    while (!stop) {
      // The atomic increment gives each index to one thread only, so threads work on separate
      // items without a lock.
      size_t i = next++;
      if (i >= items.size()) return;
      Item& item = items[i];
      // Wrapped in a lambda so that a return ends the work on this file and comes out as one
      // result, instead of ending the thread.
      Result<> r = [&]() -> Result<> {
        auto digest = sha256_of(item.source);
        if (!digest) return fail(std::move(digest.error()).context(item.name));
        item.sha256 = *digest;
        fs::path zst = options.to / "files" / (item.name + ".zst");
        // Reuse rests on what the packed file decodes to, not on the earlier manifest. A damaged
        // file is thus packed again, and one finished by a run that stopped before its manifest is
        // not.
        auto existing = decoded_digest(zst);
        item.reused = existing && existing->first == item.sha256 && existing->second == item.size;
        if (!item.reused) {
          // The content about to be replaced stays reachable: later releases patch from it.
          if (existing) {
            // Must come before compress, which replaces the file. It is stored under the digest it
            // decodes to, whatever the earlier manifest says.
            if (auto kept = keep_in_history(options.to, zst, existing->first); !kept) return kept;
          }
          std::error_code ec;
          fs::create_directories(zst.parent_path(), ec);
          if (ec) return fail(Error::os(ec).context(zst.parent_path().string()));
          if (auto c = compress(item.source, zst, options.level, workers); !c) return c;
        }
        std::error_code ec;
        item.packed = fs::file_size(zst, ec);
        if (ec) return fail(Error::os(ec).context(zst.string()));
        if (*previous && (*previous)->files.contains(item.name)) {
          // Compared with the earlier manifest, not with `reused`: after a stopped run the new
          // file may stand already while the manifest still lists the old content. That content is
          // in the history by then, so its patches can still be made.
          if ((*previous)->files.at(item.name).sha256 != item.sha256) return make_patches(item);
          keep_patches(item);
        }
        return {};
      }();
      if (!r) {
        std::lock_guard lock(mutex);
        // Only the first error is reported. The other threads finish the file they are on and then
        // see `stop`.
        if (!first_error) first_error = std::move(r.error());
        stop = true;
        return;
      }
      size_t files = ++done;
      std::uint64_t bytes = bytes_done += item.size;
      if (options.progress) {
        // The lock keeps calls to the callback from overlapping, so it needs none of its own for
        // them.
        std::lock_guard lock(mutex);
        options.progress(files, items.size(), bytes, total_bytes);
      }
    }
  };
  std::vector<std::thread> pool_threads;
  // One thread fewer than `pool`, because the calling thread works too.
  for (unsigned t = 1; t < pool; ++t) pool_threads.emplace_back(work);
  work();
  // After the join nothing else touches the items or `first_error`, so both are read without the
  // lock.
  for (auto& t : pool_threads) t.join();
  if (first_error) return fail(std::move(*first_error));

  // The files and patches are all in place; only now the manifest, and its signature last.
  nlohmann::json files = nlohmann::json::object(), patches = nlohmann::json::object();
  std::set<std::string> listed_patches, needed_history;
  Summary summary;
  summary.serial = *serial;
  for (const auto& item : items) {
    files[item.name] = {{"size", item.size}, {"sha256", item.sha256}, {"packed", item.packed}};
    if (!item.patches.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const Patch& p : item.patches) {
        list.push_back({{"from", p.from}, {"sha256", p.sha256}, {"size", p.size}});
        listed_patches.insert(item.name + "/" + p.from + ".zst");
        // If the file changes again, earlier_contents offers these digests once more, so pruning
        // must leave their content in the history.
        needed_history.insert(p.from + ".zst");
      }
      patches[item.name] = std::move(list);
    }
    summary.files++;
    summary.bytes += item.size;
    summary.packed += item.packed;
    summary.patches += item.patches.size();
    summary.patches_made += item.patches_made;
    (item.reused ? summary.reused : summary.compressed)++;
  }
  // Kept as one string because the same bytes are written and signed; dumping a second time for
  // the signature would rely on both texts being equal.
  std::string manifest = nlohmann::json{{"serial", *serial}, {"files", files}, {"patches", patches}}.dump();
  if (auto w = replace_file(options.to / "manifest.json", manifest); !w)
    return fail(std::move(w.error()).context((options.to / "manifest.json").string()));
  if (auto w = replace_file(options.to / "manifest.sig", key.sign(manifest)); !w)
    return fail(std::move(w.error()).context((options.to / "manifest.sig").string()));

  // Runs only once the new manifest and signature stand, so a failure before that leaves the files
  // of the earlier release unpruned.
  if (options.prune) {
    summary.pruned += prune_below(options.to / "files", [&](const std::string& rel) {
      // Cuts the 4 characters of ".zst" to get back the manifest name; prune_below passes only
      // paths with that ending.
      return !files.contains(rel.substr(0, rel.size() - 4));
    });
    summary.pruned_patches += prune_below(
        options.to / kPatches, [&](const std::string& rel) { return !listed_patches.contains(rel); });
    summary.pruned_patches += prune_below(
        options.to / kHistory, [&](const std::string& rel) { return !needed_history.contains(rel); });
  }
  return summary;
}

// Returns the problems found; an empty list means that none were. Without a readable and correctly
// signed manifest there is nothing to compare with, so those cases return at once, while later
// problems are gathered so that one run shows them together.
std::vector<std::string> verify(const PublicKey& key, const fs::path& dir) {
  std::vector<std::string> problems;
  auto text = read_file(dir / "manifest.json");
  if (!text) return {std::move(text.error()).context("manifest.json").text()};
  auto sig = read_file(dir / "manifest.sig");
  if (!sig) return {std::move(sig.error()).context("manifest.sig").text()};
  auto manifest = Manifest::verified(*text, *sig, key);
  if (!manifest) return {manifest.error().text()};
  for (const auto& [name, entry] : manifest->files) {
    // Checked before the name becomes part of a path, so that a refused name is not opened.
    if (!path_allowed(name)) {
      problems.push_back("a bad path in the manifest: " + name);
      continue;
    }
    auto decoded = decoded_digest(dir / "files" / (name + ".zst"));
    if (!decoded) problems.push_back(std::move(decoded.error()).context("files/" + name + ".zst").text());
    else if (decoded->first != entry.sha256 || decoded->second != entry.size)
      problems.push_back("files/" + name + ".zst: decodes to other content than the manifest lists");
  }
  for (const auto& [name, list] : manifest->patches) {
    // Without the file's entry there is no digest or size that the patch result could be held
    // against.
    auto entry = manifest->files.find(name);
    if (entry == manifest->files.end()) {
      problems.push_back("patches/" + name + ": patches for a file the manifest does not list");
      continue;
    }
    for (const Patch& patch : list) {
      std::string shown = "patches/" + name + "/" + patch.from + ".zst";
      if (!path_allowed(name) || !hex_digest(patch.from)) {
        problems.push_back("a bad patch in the manifest: " + shown);
        continue;
      }
      fs::path file = patch_path(dir, name, patch.from);
      std::error_code ec;
      std::uint64_t size = fs::file_size(file, ec);
      // When the size could not be read, its error stands in for the digest, so a missing patch is
      // reported once, through the same branch as one that cannot be read.
      auto digest = ec ? Result<std::string>(fail_os(ec)) : sha256_of(file);
      if (!digest) {
        problems.push_back(std::move(digest.error()).context(shown).text());
        continue;
      }
      if (*digest != patch.sha256 || size != patch.size) {
        problems.push_back(shown + ": other bytes than the manifest lists");
        continue;
      }
      // Without the earlier content the patch cannot be decoded, so the check of its own bytes
      // above has to do.
      if (!fs::exists(history_of(dir, patch.from), ec)) continue;
      auto earlier = earlier_content(dir, patch.from);
      if (!earlier) {
        problems.push_back(earlier.error().text());
        continue;
      }
      // The full test of a patch: applied to the earlier content, it must give the digest and size
      // that the manifest lists for the whole file.
      auto decoded = decoded_digest(file, earlier->bytes());
      if (!decoded) problems.push_back(std::move(decoded.error()).context(shown).text());
      else if (decoded->first != entry->second.sha256 || decoded->second != entry->second.size)
        problems.push_back(shown + ": decodes to other content than the manifest lists");
    }
  }
  return problems;
}

}  // namespace publish
