// Opt-in: real speech through a real model. Runs when TOVEL_TEST_MODELS names a folder holding an
// intact ggml-tiny.bin and espeak-ng is installed; otherwise it is skipped with the reason.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "features/voice/engine/models.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;

// Returns the first executable match in PATH order, as a shell would, or nothing when PATH is
// unset or has no match.
std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// 16-bit mono PCM of a WAV file and its rate.
bool read_wav(const fs::path& path, std::vector<std::int16_t>& samples, std::uint32_t& rate) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The 12 bytes are the RIFF tag, the file size and the form type; the chunks start after them.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return false;
  std::size_t pos = 12;
  bool have_format = false;
  // Each chunk starts with a four-byte name and a four-byte size. Chunks other than "fmt " and
  // "data" are stepped over.
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    const std::size_t body = pos + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      std::uint16_t channels = 0, bits = 0;
      std::memcpy(&channels, bytes.data() + body + 2, 2);
      std::memcpy(&rate, bytes.data() + body + 4, 4);
      std::memcpy(&bits, bytes.data() + body + 14, 2);
      // Samples are copied as they are below, so anything but 16-bit mono has to be refused.
      if (channels != 1 || bits != 16) return false;
      have_format = true;
    } else if (id == "data" && have_format) {
      // The stated size may exceed what the file holds, so the smaller of the two counts.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - body) / 2;
      samples.resize(n);
      std::memcpy(samples.data(), bytes.data() + body, n * 2);
      return true;
    }
    // Chunks are padded to an even length: one of 5 bytes is followed by a filler byte, so the
    // next starts 6 bytes after this body.
    pos = body + size + (size & 1);
  }
  return false;
}

// Never cancels, so the transcription runs to its end; the test takes the text from the returned
// segments and ignores the reports.
class Silent final : public TranscriptionSink {
 public:
  void report_progress(std::uint32_t, std::uint32_t) override {}
  bool is_cancelled() override { return false; }
  void report_segments(std::vector<SpeechSegment>) override {}
};

TEST(Accuracy, SpokenWordsAreFoundWithTheTinyModel) {
  const char* folder = std::getenv("TOVEL_TEST_MODELS");
  if (!folder) GTEST_SKIP() << "TOVEL_TEST_MODELS is not set";
  auto store = ModelStore::create(default_model_catalog(), folder);
  const ModelCatalogEntry* tiny = find_speech_model(store->catalog(), "tiny");
  // The model is checked against its catalog entry first, so a damaged file skips the test instead
  // of failing it.
  if (!store->is_model_intact(*tiny)) GTEST_SKIP() << "no intact ggml-tiny.bin in TOVEL_TEST_MODELS";
  const auto espeak = find_program("espeak-ng");
  if (!espeak) GTEST_SKIP() << "espeak-ng is not installed";

  tovel::testing::TempDir temp("tovel-accuracy");
  const fs::path wav = temp.path() / "speech.wav";
  std::vector<std::string> args = {espeak->string(), "-w", wav.string(), "hello world, this is a test"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the program is
  // spawned. No shell is involved, so the sentence needs no quoting.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::int16_t> speech;
  std::uint32_t rate = 0;
  ASSERT_TRUE(read_wav(wav, speech, rate));
  ASSERT_GT(rate, 0u);
  TranscriptionRequest request;
  // The rate was checked above, as this divides by it. At 22'050 Hz, 22'050 samples become 48'000.
  const std::size_t out_n = speech.size() * 48'000 / rate;
  request.samples.resize(out_n);
  for (std::size_t i = 0; i < out_n; ++i) {  // linear interpolation up to 48 kHz
    // The position in the source: at a rate of 24'000, output 3 falls at 1.5, halfway between
    // samples 1 and 2.
    const double at = static_cast<double>(i) * rate / 48'000.0;
    const std::size_t k = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(k);
    // The last outputs may look past the end, where the final sample is repeated. With no speech
    // the loop does not run, so size() - 1 cannot wrap.
    const double a = speech[std::min(k, speech.size() - 1)];
    const double b = speech[std::min(k + 1, speech.size() - 1)];
    request.samples[i] = static_cast<std::int16_t>(a + (b - a) * f);
  }
  request.language = "en";
  request.model = "tiny";
  WhisperEngine engine(store, machine_thread_count());
  Silent sink;
  auto result = engine.transcribe(request, sink);
  ASSERT_TRUE(result) << result.error().message();
  std::string text;
  // The space keeps the last word of one segment apart from the first of the next.
  for (const auto& s : *result) text += s.text + " ";
  // Taken as unsigned char because tolower is undefined for negative values, which bytes of
  // non-ASCII text can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"hello", "world", "test"}) EXPECT_NE(text.find(word), std::string::npos) << text;
}

}  // namespace
}  // namespace tovel::voice
