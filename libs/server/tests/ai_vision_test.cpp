// Pictures for the AI service, made by Pillow and judged by ImageMagick's
// identify: what comes out of each kind and size, and the texts of refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "korvan/crypto/blob.hpp"
#include "korvan/server/ai/vision.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::vision {
namespace {

// Every input file, written once for the whole suite.
constexpr const char* kMakePictures = R"py(
import os, random, sys
from PIL import Image, ImageDraw
out = sys.argv[1]
def screenshot(w, h):
    im = Image.new("RGB", (w, h), (30, 30, 40))
    d = ImageDraw.Draw(im)
    for i in range(0, w, 64):
        d.rectangle([i, 0, i + 30, h], fill=(200, (i * 7) % 255, 90))
    for j in range(0, h, 48):
        d.line([0, j, w, j], fill=(255, 255, 255), width=3)
    return im
def noise(w, h, seed):
    return Image.frombytes("RGB", (w, h), random.Random(seed).randbytes(w * h * 3))
screenshot(1920, 1080).save(os.path.join(out, "screen.png"))
noise(1920, 1080, 1).save(os.path.join(out, "photo.jpg"), quality=95)
noise(1500, 1000, 2).save(os.path.join(out, "noise.png"))
noise(520, 520, 3).save(os.path.join(out, "noise_small.png"))
screenshot(300, 200).save(os.path.join(out, "small.gif"))
screenshot(300, 200).save(os.path.join(out, "small.webp"), lossless=True)
screenshot(40, 30).save(os.path.join(out, "tiny.bmp"))
screenshot(40, 30).save(os.path.join(out, "tiny.tiff"))
Image.new("P", (8193, 10)).save(os.path.join(out, "wide.gif"))
Image.new("RGB", (8192, 8)).save(os.path.join(out, "widest.png"))
)py";

// Reads in binary mode so that no byte is translated. A file that cannot be opened comes back as
// empty Bytes, not as an error.
Bytes read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Works on its own copy, so the caller's bytes stay whole. An n beyond the size would lengthen the
// result instead of cutting it.
Bytes head(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. Error output is included only if the command redirects it, as identify does so that its
// complaints show up in a failed comparison.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Generates the input pictures once and shares the directory between the tests. A failed
// generation is remembered in made_, and SetUp then fails each test with the likely cause instead
// of letting it run on missing files.
class AiVision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    // The stream is a temporary that closes at the end of this statement, so the script is
    // completely on disk before Python starts.
    std::ofstream(dir_->path() / "make.py") << kMakePictures;
    made_ = std::system(("/usr/bin/python3 '" + (dir_->path() / "make.py").string() + "' '" + dir_->path().string() + "'")
                            .c_str()) == 0;
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(made_) << "python3-pil makes the inputs"; }

  static Bytes input(const char* name) { return read(dir_->path() / name); }
  // identify's "kind width height quality" of bytes written out.
  static std::string identify(const PreparedPicture& p) {
    // The name gives no hint of the format, so identify has to judge by the content. The file is
    // overwritten on each call.
    const auto file = dir_->path() / "out.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    return run("/usr/bin/identify -format '%m %w %h %Q' '" + file.string() + "' 2>&1");
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(AiVision, PreparesEachKindToFitTheService) {
  // Sizes follow from the longest side of 1568: 1920x1080 gives 1080 * 1568 / 1920 = 882, and
  // 8192x8 gives 8 * 1568 / 8192 = 1.53, rounded to 2. The smaller pictures are not enlarged.
  struct Case {
    const char* file;
    std::string media_type;
    std::string identified;  // kind, size, and the JPEG quality
  } cases[] = {
      {"screen.png", "image/png", "PNG 1568 882"},
      {"photo.jpg", "image/jpeg", "JPEG 1568 882 88"},
      // Fits in size but not in bytes as PNG: not scaled, JPEG of 80.
      {"noise.png", "image/jpeg", "JPEG 1500 1000 80"},
      {"small.gif", "image/png", "PNG 300 200"},
      {"small.webp", "image/png", "PNG 300 200"},
      {"widest.png", "image/png", "PNG 1568 2"},
  };
  for (const auto& c : cases) {
    const Bytes in = input(c.file);
    auto p = prepare(in, kLongestSide, kByteLimit);
    ASSERT_TRUE(p) << c.file << ": " << p.error().text();
    EXPECT_EQ(p->media_type, c.media_type) << c.file;
    EXPECT_LE(p->bytes.size(), kByteLimit) << c.file;
    const std::string got = identify(*p);
    // Compares only as much as the case spells out, so the PNG rows can leave out the quality that
    // identify prints for them too.
    EXPECT_EQ(got.substr(0, c.identified.size()), c.identified) << c.file << ": " << got;
  }
}

TEST_F(AiVision, HalvesUntilTheBytesFit) {
  const Bytes noise = input("noise_small.png");
  // Random pixels hardly compress, so the byte limit decides. Lower JPEG qualities are tried at
  // one size before the sides are halved: 150,000 is met at 520 with quality 65, while 15,000
  // needs 260 with quality 50. For 2000 the sides go 520, 260, 130, 65.
  struct Case {
    std::size_t limit;
    std::string identified;
  } cases[] = {
      {250'000, "JPEG 520 520 80"},  // not scaled while a quality fits
      {150'000, "JPEG 520 520 65"},
      {15'000, "JPEG 260 260 50"},
      {2000, "JPEG 65 65 80"},  // 130 is not below 128, so halved once more
  };
  for (const auto& c : cases) {
    auto p = prepare(noise, kLongestSide, c.limit);
    ASSERT_TRUE(p) << c.limit;
    EXPECT_LE(p->bytes.size(), c.limit);
    const std::string got = identify(*p);
    EXPECT_EQ(got.substr(0, c.identified.size()), c.identified) << c.limit << ": " << got;
  }
  // Below 128 pixels it gives up.
  auto none = prepare(noise, kLongestSide, 100);
  // At 65 pixels there is no further halving, so a limit of 100 bytes ends in an error, with the
  // same text as for too large an upload.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "image is too large (more than 10 MB)");
  // The longest side is clamped into 16..2560.
  auto clamped = prepare(input("small.gif"), 4, kByteLimit);
  ASSERT_TRUE(clamped);
  // A longest side of 4 is raised to 16, and the other side becomes 200 * 16 / 300 = 10.67,
  // rounded to 11.
  EXPECT_EQ(identify(*clamped).substr(0, 9), "PNG 16 11");
}

TEST_F(AiVision, RefusesWithTheTextsOfTheCheck) {
  const std::array<std::uint8_t, 32> key{7};
  auto sealed = [&](const Bytes& plain) { return *crypto::seal_blob(key, plain); };
  Bytes wide = input("wide.gif");
  // Only the header and the colour table: decoding any frame could not work.
  const std::size_t table = (wide[10] & 0x80) ? 3u << ((wide[10] & 7) + 1) : 0;
  wide.resize(13 + table);
  // An announced size of 0 stands for the true sealed size. The block above 10 MB is no valid
  // picture either, yet the size text is expected, so size is judged before kind. The cut PNG
  // keeps its signature and therefore gets as far as decoding.
  struct Case {
    const char* name;
    Bytes sealed;
    std::uint32_t announced;
    std::string error;
  } cases[] = {
      {"announced other size", sealed(input("small.gif")), 12, "image does not have the announced size"},
      {"empty", sealed({}), 0, "image is too large (more than 10 MB)"},
      {"one byte above 10 MB", sealed(Bytes(10'485'761, 0x89)), 0, "image is too large (more than 10 MB)"},
      {"BMP", sealed(input("tiny.bmp")), 0, "only PNG, JPEG, GIF or WebP"},
      {"TIFF", sealed(input("tiny.tiff")), 0, "only PNG, JPEG, GIF or WebP"},
      {"two bytes", sealed(Bytes{0xFF, 0xD8}), 0, "only PNG, JPEG, GIF or WebP"},
      {"8193 pixels wide", sealed(wide), 0, "image is too large (more than 8192 pixels)"},
      {"a PNG cut short", sealed(head(input("screen.png"), 200)), 0, "image cannot be read"},
  };
  DecodeGate gate;
  for (auto& c : cases) {
    // The announced size is that of the sealed blob, not of the picture inside it.
    const std::uint32_t announced = c.announced ? c.announced : static_cast<std::uint32_t>(c.sealed.size());
    auto got = check_image(key, c.sealed, announced, gate);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  const Bytes good = sealed(input("small.webp"));
  std::array<std::uint8_t, 32> other{8};
  auto wrong_key = check_image(other, good, static_cast<std::uint32_t>(good.size()), gate);
  // A key that differs in its first byte must fail with some text; the wording is left open.
  ASSERT_FALSE(wrong_key);
  EXPECT_FALSE(wrong_key.error().text().empty());
  auto right = check_image(key, good, static_cast<std::uint32_t>(good.size()), gate);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->media_type, "image/png");
  // One gate served all the calls above, failed and successful, so a zero here shows that each
  // place taken was given back.
  EXPECT_EQ(gate.busy(), 0);
}

TEST(AiDecodeGate, LetsTwoDecodeAtOnce) {
  DecodeGate gate;
  // Held in optionals so that the first pass can be released by reset() while the second stays.
  std::optional<DecodeGate::Pass> first(std::in_place, gate), second(std::in_place, gate);
  // The third pass needs its own thread because its constructor blocks while two are held. Waiting
  // until the gate reports one waiter makes the check that it is not in yet meaningful, not a
  // matter of timing.
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    DecodeGate::Pass pass(gate);
    third_in = true;
  });
  ASSERT_TRUE(test::eventually([&] { return gate.waiting() == 1; }));
  EXPECT_FALSE(third_in.load());
  first.reset();
  ASSERT_TRUE(test::eventually([&] { return third_in.load(); }));
  third.join();
  // The third pass ended with its thread and the first was reset, which leaves the second. Without
  // the join before it, this count could still include the third.
  EXPECT_EQ(gate.busy(), 1);
}

// Carries just the time in seconds at which the picture was put in, which is enough for prune to
// judge its age.
struct Cached {
  std::uint64_t put_at;
};

TEST(AiPictureCache, PrunesPicturesAfterTenMinutesAndMarksAfterOne) {
  constexpr std::uint64_t now = 1'000'000;
  // An age of exactly 600 seconds stays and 601 goes. The third entry lies 5 seconds in the
  // future: a plain unsigned now - put_at would wrap to a huge age, yet it must be kept.
  std::map<int, Cached> pictures{{1, {now - 600}}, {2, {now - 601}}, {3, {now + 5}}};
  std::map<int, std::uint64_t> expected{{1, now - 60}, {2, now - 61}};
  prune(pictures, expected, now);
  EXPECT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures.count(2), 0u);
  EXPECT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected.count(1), 1u);
}

}  // namespace
}  // namespace korvan::vision
