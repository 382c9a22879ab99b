/*
 * Checks that a manifest is accepted only under a matching Ed25519 signature, is read strictly,
 * and leads to the right request names and serial decisions. Manifest::verified checks the
 * signature first and reads the text afterwards, so the signature tests tell the two stages apart
 * by the error's outer message. Most reader tests hand small JSON texts straight to
 * Manifest::parse, many of them through tables of accepted texts and expected error fragments.
 * Parsed entries then go to file_request and patch_request, and manifests holding nothing but a
 * serial go to check_serial.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <span>

#include "support.h"
#include "update/installed_serial.h"
#include "update/release_layout.h"

using update::check_serial;
using update::Entry;
using update::file_request;
using update::Manifest;
using update::Patch;
using update::patch_request;
using update::PublicKey;

namespace {

// Two digits make one byte, so the output is sized before decoding: "00ff" gives 2 bytes and an
// empty text stays empty. The input must be plain hex of even length, without separators.
std::string from_hex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr,
                 nullptr, nullptr);
  return out;
}

// Tells a refusal by the signature stage from one by the JSON stage, by exact comparison of the
// outer message. If Manifest::verified words a message differently, its refusals count as accepted
// signatures here, so the texts must change together.
bool signature_failure(const Error& e) {
  return e.outer() == "the launcher's key" || e.outer() == "the manifest's signature" ||
         e.outer() == "the manifest's signature does not match";
}

// The SHA-256 of empty content, which agrees with the size 0 of the entries in the signature
// tests.
const char* kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One text for the reader and what must come of it. The error is searched for inside the full
// message, so a case may give the line and column or leave them out.
struct Shape {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

// Each text is read as its case says: accepted, or refused with a message holding `error`.
void expect_shapes(std::span<const Shape> cases) {
  for (const auto& c : cases) {
    auto r = Manifest::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
    } else {
      // An accepted text has no error to search, so this leaves the helper and the later cases do
      // not run. A text wrongly refused in the branch above only records a failure, and the loop
      // goes on.
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    }
  }
}

}  // namespace

TEST(Signature, AgreesWithWycheproof) {
  auto suite = nlohmann::json::parse(slurp(testdata() / "wycheproof/ed25519_test.json"));
  int cases = 0;
  for (const auto& group : suite["testGroups"]) {
    std::string pk = from_hex(group["publicKey"]["pk"].get<std::string>());
    // One key serves all tests of its group. std::copy does not check the end of its target, so
    // the decoded key must not be longer than PublicKey.
    PublicKey key{};
    std::copy(pk.begin(), pk.end(), key.begin());
    for (const auto& t : group["tests"]) {
      ++cases;
      std::string msg = from_hex(t["msg"].get<std::string>());
      std::string sig = from_hex(t["sig"].get<std::string>());
      auto result = Manifest::verified(msg, sig, key);
      // The messages are not manifests: a passing signature shows as a JSON error.
      bool accepted = result || !signature_failure(result.error());
      // Compared as equality, so a valid signature that is refused fails the test just as an
      // invalid one that gets through.
      EXPECT_EQ(accepted, t["result"] == "valid") << "tcId " << t["tcId"] << " " << t["comment"];
    }
  }
  // Pins how many vectors ran: without it, a file with no groups would pass without one signature
  // being checked.
  EXPECT_EQ(cases, 151);
}

TEST(Signature, EachRefusalHasItsOwnMessage) {
  Signer signer, other;
  std::string manifest = R"({"files":{"a":{"size":0,"sha256":")" + std::string(kSha) + R"(","packed":9}}})";
  std::string sig = signer.sign(manifest);
  // The unchanged manifest, signature and key must pass first, so that a refusal in the table
  // comes from what its case alters.
  ASSERT_TRUE(Manifest::verified(manifest, sig, signer.key()));

  // S + L: the same equation, a non-canonical scalar.
  std::string high = sig;
  // Lowest byte first, the same layout as S, which is the second half of the 64-byte signature. L
  // is the order of the base point, so adding it to S changes the bytes but not the point they
  // lead to; only a range check on S can refuse the result.
  const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds byte by byte from the lowest, carrying upward: if S starts with 0xf0, then 0xf0 + 0xed is
  // 0x1dd, which stores 0xdd and carries 1. No carry is left at the end, because S is below L and
  // twice L still fits in 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(high[32 + i]) + L[i] + carry;
    high[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // 128 digits and the terminating zero. Its case passes the signature as text, which is refused
  // like the other wrong lengths and not decoded.
  char hex[129];
  sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(sig.data()), 64);

  PublicKey invalid{};
  invalid[0] = 2;  // y = 2 is not on the curve

  // For "one byte changed", the first 13 bytes, up to and including the name "a", are replaced by
  // 13 bytes that name "b", so the length stays the same. The garbage case is not JSON, yet it
  // must fail with the signature's message: this shows that the text is not parsed before its
  // signature holds. The line feed case shows that the signature covers the exact bytes, even
  // white space that JSON would ignore.
  struct {
    const char* name;
    std::string manifest, sig;
    PublicKey key;
    const char* outer;
  } cases[] = {
      {"63 bytes", manifest, sig.substr(0, 63), signer.key(), "the manifest's signature"},
      {"65 bytes", manifest, sig + "x", signer.key(), "the manifest's signature"},
      {"hex text", manifest, hex, signer.key(), "the manifest's signature"},
      {"trailing line feed", manifest + "\n", sig, signer.key(), "the manifest's signature does not match"},
      {"one byte changed", "{\"files\":{\"b\"" + manifest.substr(13), sig, signer.key(),
       "the manifest's signature does not match"},
      {"S + L", manifest, high, signer.key(), "the manifest's signature does not match"},
      {"another key", manifest, sig, other.key(), "the manifest's signature does not match"},
      {"invalid key", manifest, sig, invalid, "the launcher's key"},
      {"unsigned garbage", "not json at all", sig, signer.key(), "the manifest's signature does not match"},
  };
  for (const auto& c : cases) {
    auto r = Manifest::verified(c.manifest, c.sig, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().outer(), c.outer) << c.name << ": " << r.error().text();
    // At least two links: the outer message compared above and a cause beneath it.
    EXPECT_GE(r.error().chain().size(), 2u) << c.name;
  }
}

TEST(Signature, TheCurrentKeyOrTheStandbyVouches) {
  Signer current, standby, third;
  std::string manifest = R"({"files":{"a":{"size":0,"sha256":")" + std::string(kSha) + R"(","packed":9}}})";
  const PublicKey keys[] = {current.key(), standby.key()};
  EXPECT_TRUE(Manifest::verified(manifest, current.sign(manifest), keys));
  EXPECT_TRUE(Manifest::verified(manifest, standby.sign(manifest), keys));
  // Neither key in the list made this signature. The answer is a single mismatch error, not one
  // for each key tried.
  auto refused = Manifest::verified(manifest, third.sign(manifest), keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the manifest's signature does not match: Ed25519 verification failed");
  // A standby that is no key at all takes nothing from the current one.
  PublicKey invalid{};
  invalid[0] = 2;
  // The bad key stands behind the one that signed. If one unusable key failed the whole list, this
  // manifest would be refused with "the launcher's key", as in the table above.
  const PublicKey broken_standby[] = {current.key(), invalid};
  EXPECT_TRUE(Manifest::verified(manifest, current.sign(manifest), broken_standby));
}

TEST(Reader, AcceptsAndRefusesTheRightShapes) {
  // Takes the numbers as text, so that a case can insert what no integer could hold, such as 1.5
  // or 18446744073709551616.
  auto entry = [](std::string size = "1", std::string packed = "2") {
    return R"({"size":)" + size + R"(,"sha256":")" + kSha + R"(","packed":)" + packed + "}";
  };
  // Columns count from 1 and show where reading stood. A missing field is reported at the closing
  // brace, column 37 for the first such case; a repeated one at the closing quote of its second
  // name, column 30 for size. A bad number is reported one character past its end: -1 fills
  // columns 23 and 24, so the error says 25. The largest u64 is accepted, while one more no longer
  // fits and is reported as a floating point number.
  const Shape cases[] = {
      {"object form", R"({"files":{"a":)" + entry() + "}}", ""},
      {"empty files", R"({"files":{}})", ""},
      {"extra members, nested",
       R"({"v":[1,{"x":null}],"files":{"a":{"size":1,"more":{"y":[true]},"sha256":"s","packed":2}},"w":{}})",
       ""},
      {"white space after", "{\"files\":{}} \t\r\n", ""},
      {"array forms", R"([{"a":[1,"s",2]}])", ""},
      {"max u64", R"({"files":{"a":)" + entry("18446744073709551615") + "}}", ""},
      {"missing packed", R"({"files":{"a":{"size":1,"sha256":"s"}}})",
       "missing field `packed` at line 1 column 37"},
      {"missing files", R"({"other":1})", "missing field `files` at line 1 column 11"},
      {"duplicate size", R"({"files":{"a":{"size":1,"size":2,"sha256":"s","packed":2}}})",
       "duplicate field `size` at line 1 column 30"},
      {"duplicate files", R"({"files":{},"files":{}})", "duplicate field `files` at line 1 column 19"},
      {"negative", R"({"files":{"a":)" + entry("-1") + "}}",
       "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {"fraction", R"({"files":{"a":)" + entry("1.5") + "}}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
      {"exponent", R"({"files":{"a":)" + entry("1", "1e3") + "}}",
       "invalid type: floating point `1e3`, expected u64"},
      {"2^64", R"({"files":{"a":)" + entry("18446744073709551616") + "}}",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"number for sha256", R"({"files":{"a":{"size":1,"sha256":5,"packed":2}}})",
       "invalid type: integer `5`, expected a string"},
      {"entry too short", R"({"files":{"a":[1,"s"]}})",
       "invalid length 2, expected struct Entry with 3 elements at line 1 column 21"},
      {"entry too long", R"({"files":{"a":[1,"s",2,3]}})",
       "invalid length 4, expected struct Entry with 3 elements"},
      {"manifest array empty", R"([])", "invalid length 0, expected struct Manifest with 1 element"},
      {"manifest array of two", R"([{},{}])", "invalid length 2, expected struct Manifest with 1 element"},
      {"files as array", R"({"files":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {"top level string", R"("x")", "invalid type: string \"x\", expected struct Manifest"},
      {"text after", R"({"files":{}} x)", "parse error at line 1, column 14"},
      {"byte-order mark", "\xEF\xBB\xBF{\"files\":{}}", "expected value at line 1 column 1"},
      {"on a later line", "{\"files\":{\n\"a\":{\"size\":1,\n\"sha256\":\"s\"}}}",
       "missing field `packed` at line 3 column 13"},
  };
  // Accepted cases with "s" as the digest show that parse wants a string there but does not check
  // for 64 hex digits.
  expect_shapes(cases);
}

TEST(Reader, KeepsTheLaterDuplicateAndByteOrder) {
  // The array form gives size, sha256 and packed in that order. Nine entries are listed under
  // eight names, as "b" comes twice.
  auto r = Manifest::parse(R"({"files":{
    "b":[1,"x",1], "a0":[2,"x",2], "a/b":[3,"x",3], "a.b":[4,"x",4], "a-b":[5,"x",5],
    "_":[6,"x",6], "Z":[7,"x",7], "b":[8,"y",8], "a/c":[9,"x",9]}})");
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> order;
  for (const auto& [k, v] : r->files) order.push_back(k);
  // Plain byte order: 'Z' (0x5a) and '_' (0x5f) come before 'a' (0x61), and after the "a" the
  // order is '-', '.', '/', '0' (0x2d to 0x30). A locale's collation would mix these differently.
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "_", "a-b", "a.b", "a/b", "a/c", "a0", "b"}));
  // A repeated file name is allowed and the later entry replaces the earlier one whole. This
  // differs from a repeated field inside an entry, or a second "files", which are errors.
  EXPECT_EQ(r->files["b"], (Entry{8, "y", 8}));
  EXPECT_EQ(r->files["_"], (Entry{6, "x", 6}));
}

TEST(Reader, SerialAndPatchesAreOptionalAndStrict) {
  const std::string files = R"("files":{"a":[1,"s",2]})";
  const std::string patch = R"({"from":"f","sha256":"p","size":7})";
  // Optional means that the member may be absent, not that it may be null: a null serial is
  // refused. Repeating a member is an error even when both values agree; the second "serial" ends
  // at column 44. An empty patch list is accepted.
  const Shape cases[] = {
      {"neither", "{" + files + "}", ""},
      {"serial", "{" + files + R"(,"serial":3})", ""},
      {"largest serial", R"({"serial":18446744073709551615,)" + files + "}", ""},
      {"patches", "{" + files + R"(,"patches":{"a":[)" + patch + "]}}", ""},
      {"patch in array form", "{" + files + R"(,"patches":{"a":[["f","p",7]]}})", ""},
      {"an empty list", "{" + files + R"(,"patches":{"a":[]}})", ""},
      {"patch with more members",
       "{" + files + R"(,"patches":{"a":[{"x":[1],"from":"f","sha256":"p","size":7}]}})", ""},
      {"negative serial", "{" + files + R"(,"serial":-1})", "invalid value: integer `-1`, expected u64"},
      {"fractional serial", "{" + files + R"(,"serial":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"serial as text", "{" + files + R"(,"serial":"3"})", "invalid type: string \"3\", expected u64"},
      {"null serial", "{" + files + R"(,"serial":null})", "invalid type: null, expected u64"},
      {"serial beyond 64 bits", "{" + files + R"(,"serial":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {"serial twice", "{" + files + R"(,"serial":3,"serial":3})",
       "duplicate field `serial` at line 1 column 44"},
      {"patches twice", "{" + files + R"(,"patches":{},"patches":{}})", "duplicate field `patches`"},
      {"patches as a list", "{" + files + R"(,"patches":[]})", "invalid type: sequence, expected a map"},
      {"a list as a map", "{" + files + R"(,"patches":{"a":{}}})", "invalid type: map, expected a sequence"},
      {"a patch as text", "{" + files + R"(,"patches":{"a":["f"]}})",
       "invalid type: string \"f\", expected struct Patch"},
      {"size missing", "{" + files + R"(,"patches":{"a":[{"from":"f","sha256":"p"}]}})",
       "missing field `size`"},
      {"from twice", "{" + files + R"(,"patches":{"a":[{"from":"f","from":"f","sha256":"p","size":7}]}})",
       "duplicate field `from`"},
      {"from as a number", "{" + files + R"(,"patches":{"a":[{"from":1,"sha256":"p","size":7}]}})",
       "invalid type: integer `1`, expected a string"},
      {"negative size", "{" + files + R"(,"patches":{"a":[{"from":"f","sha256":"p","size":-7}]}})",
       "invalid value: integer `-7`, expected u64"},
      {"short array form", "{" + files + R"(,"patches":{"a":[["f","p"]]}})",
       "invalid length 2, expected struct Patch with 3 elements"},
  };
  expect_shapes(cases);
}

TEST(Reader, KeepsSerialAndPatchListsInOrder) {
  // The patches stand before the files they belong to, so the reader cannot depend on that order.
  // The list for "a" mixes the object form with the array form, whose order is from, sha256, size.
  auto r = Manifest::parse(
      R"({"patches":{"b":[{"from":"1","sha256":"x","size":5}],
          "a":[{"from":"2","sha256":"y","size":6},["3","z",7]],
          "b":[["4","w",8]]},
          "files":{"a":[1,"s",2]},"serial":42})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->serial, 42u);
  ASSERT_EQ(r->patches.size(), 2u);
  EXPECT_EQ(r->patches["a"], (std::vector<Patch>{{"2", "y", 6}, {"3", "z", 7}}));
  // The second list for "b" replaces the first and is not appended to it, the same rule as for
  // repeated file names.
  EXPECT_EQ(r->patches["b"], (std::vector<Patch>{{"4", "w", 8}}));  // the later list
  // The addresses are compared, not just the contents: patch_from returns a pointer into the
  // manifest's own list, so it must not outlive the manifest or a change to that list. A file
  // without a patch from that digest, and a file with no list, both give null.
  EXPECT_EQ(r->patch_from("a", "3"), &r->patches["a"][1]);
  EXPECT_EQ(r->patch_from("a", "4"), nullptr);
  EXPECT_EQ(r->patch_from("c", "3"), nullptr);
  // An absent serial stays empty and does not turn into 0, which is a serial of its own.
  EXPECT_FALSE(Manifest::parse(R"({"files":{}})")->serial);
}

TEST(Reader, TheObjectsFolderIsOptionalStrictAndStaysBelowTheRelease) {
  const std::string files = R"("files":{"a":[1,"s",2]})";
  const Shape cases[] = {
      {"one name", "{" + files + R"(,"objects":"objects"})", ""},
      {"before the files", R"({"objects":"o-1/v_2.x",)" + files + "}", ""},
      {"a number", "{" + files + R"(,"objects":1})", "invalid type: integer `1`, expected a string"},
      {"null", "{" + files + R"(,"objects":null})", "invalid type: null, expected a string"},
      {"a list", "{" + files + R"(,"objects":["objects"]})", "invalid type: sequence, expected a string"},
      {"twice", "{" + files + R"(,"objects":"a","objects":"a"})",
       "duplicate field `objects` at line 1 column 48"},
      {"empty", "{" + files + R"(,"objects":""})", "invalid value: string \"\", expected a relative folder"},
      {"climbing", "{" + files + R"(,"objects":"../x"})",
       "invalid value: string \"../x\", expected a relative folder"},
      {"climbing below", "{" + files + R"(,"objects":"a/../../x"})", "expected a relative folder"},
      {"a dot", "{" + files + R"(,"objects":"a/./b"})", "expected a relative folder"},
      {"absolute", "{" + files + R"(,"objects":"/objects"})", "expected a relative folder"},
      {"a trailing slash", "{" + files + R"(,"objects":"objects/"})", "expected a relative folder"},
      {"a backslash", "{" + files + R"(,"objects":"a\\b"})", "expected a relative folder"},
      {"a scheme", "{" + files + R"(,"objects":"https://x"})", "expected a relative folder"},
      {"a query", "{" + files + R"(,"objects":"o?x"})", "expected a relative folder"},
      {"a space", "{" + files + R"(,"objects":"o x"})", "expected a relative folder"},
      {"beyond ASCII", "{" + files + R"(,"objects":"obj\u00e9"})", "expected a relative folder"},
      {"too long", "{" + files + R"(,"objects":")" + std::string(256, 'o') + R"("})",
       "expected a relative folder"},
  };
  expect_shapes(cases);
  // The longest accepted folder name has 255 characters; the table's last case, one longer, is
  // refused.
  EXPECT_TRUE(Manifest::parse("{" + files + R"(,"objects":")" + std::string(255, 'o') + R"("})"));
}

TEST(Reader, EachEntryAsksForItsObjectOrForItsPathInTheEarlierLayout) {
  // Two different fill characters, so that the expected names show which digest goes where.
  const std::string from(64, 'f'), to(64, 'e');
  std::string files =
      R"("files":{"m/a.dff":[1,")" + to + R"(",2]},"patches":{"m/a.dff":[[")" + from + R"(","p",3]]})";
  auto objects = Manifest::parse(R"({"objects":"objects",)" + files + "}");
  ASSERT_TRUE(objects) << objects.error().text();
  const Entry& entry = objects->files["m/a.dff"];
  EXPECT_EQ(objects->objects, "objects");
  // With an objects folder, the request is named by the content's digest and the file's path plays
  // no part. file_request gets only the path and the entry, yet answers differently for the second
  // manifest below, so the choice of layout travels with the entry.
  EXPECT_EQ(file_request("m/a.dff", entry), "objects/" + to + ".zst");
  // A patch is named by both digests, the old content first and the new one second.
  EXPECT_EQ(patch_request("m/a.dff", entry, objects->patches["m/a.dff"][0]),
            "objects/" + from + "-" + to + ".zst");
  auto earlier = Manifest::parse("{" + files + "}");
  ASSERT_TRUE(earlier) << earlier.error().text();
  EXPECT_FALSE(earlier->objects);
  // Without an objects folder, the file's path makes the name. A patch then sits in a folder named
  // after that path and carries only the digest it starts from.
  EXPECT_EQ(file_request("m/a.dff", earlier->files["m/a.dff"]), "files/m/a.dff.zst");
  EXPECT_EQ(patch_request("m/a.dff", earlier->files["m/a.dff"], earlier->patches["m/a.dff"][0]),
            "patches/m/a.dff/" + from + ".zst");
}

// A launcher from before releases were numbered skips "serial" and "patches" as members of
// other names: they are well-formed JSON values, and its files come out the same.
TEST(Reader, ALauncherThatKnowsNeitherMemberReadsTheSameFiles) {
  Signer signer;
  std::string files =
      R"("files":{"a":{"size":1,"sha256":")" + std::string(kSha) + R"(","packed":2},"b":[3,"t",4]})";
  std::string serial = R"("serial":7)";
  std::string patches =
      R"("patches":{"a":[{"from":")" + std::string(kSha) + R"(","sha256":"p","size":9},["x","y",1]]})";
  // One member stands before the files and one after, so the renamed text further down has unknown
  // members to skip on both sides.
  std::string both = "{" + serial + "," + files + "," + patches + "}";
  auto now = Manifest::verified(both, signer.sign(both), signer.key());
  ASSERT_TRUE(now) << now.error().text();
  auto plain = Manifest::parse("{" + files + "}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(now->files, plain->files);
  // Under names this reader does not know either, the members go through the path that skips
  // every unknown member, as the earlier reader did with these two.
  std::string unknown = "{" + std::string(R"("serial_":7,)") + files + R"(,"patches_")" +
                        patches.substr(std::string(R"("patches")").size()) + "}";
  // Renaming the members changed the bytes, so the text needs a signature of its own.
  auto skipped = Manifest::verified(unknown, signer.sign(unknown), signer.key());
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->files, plain->files);
  EXPECT_FALSE(skipped->serial);
  EXPECT_TRUE(skipped->patches.empty());
  // A second JSON parser agrees that the whole text is well formed, which a reader needs in order
  // to skip members it does not know.
  EXPECT_TRUE(nlohmann::json::accept(both));
}

TEST(Serial, HigherAndEqualPassLowerAndMissingAreRefused) {
  auto with = [](std::optional<std::uint64_t> serial) {
    Manifest m;
    m.serial = serial;
    return m;
  };
  // With nothing kept, a manifest passes with or without a serial. Once a serial is kept, a
  // manifest without one is refused, as it could not be compared; an equal serial passes, so the
  // installed release can be read again. The 0 case guards the comparison: in unsigned arithmetic,
  // 0 minus 18446744073709551615 wraps to 1, so a test by subtraction would take it for newer.
  struct {
    std::optional<std::uint64_t> serial, kept;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {1, std::nullopt, ""},
      {5, 5, ""},
      {6, 5, ""},
      {4, 5, "the manifest is older than the installed release (4 < 5)"},
      {0, 18446744073709551615u,
       "the manifest is older than the installed release (0 < 18446744073709551615)"},
      {std::nullopt, 5, "the manifest has no serial"},
  };
  for (const auto& c : cases) {
    auto r = check_serial(with(c.serial), c.kept);
    // Success is turned into an empty text, to match the empty error of the passing cases. In the
    // failure text, 999 stands for an absent serial.
    EXPECT_EQ(r ? "" : r.error().text(), c.error)
        << c.serial.value_or(999) << " over " << c.kept.value_or(999);
  }
}
