// Fixtures for the speech engine's tests: catalogues over small generated files, a loopback HTTP
// server that serves them by ranges (or refuses, drops or damages them), and a fetcher that holds a
// download until the test lets it go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "features/voice/engine/models.hpp"
#include "kernel/net/download.hpp"

namespace tovel::voice::testing {

std::string sha256_hex(std::string_view bytes);
// Deterministic bytes that do not repeat in short periods.
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 2463534242u);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

ModelCatalogEntry catalog_row(std::string id, std::string_view bytes, std::string base,
                              ModelKind kind = ModelKind::SpeechModel);

// A loopback HTTP/1.1 server over named bodies; one request per connection.
class ModelServer {
 public:
  enum class Mode { Serve, NotFound, Drop, DamageOneByte };
  ModelServer();
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::string base() const;  // "http://127.0.0.1:<port>/m/"
  void put(const std::string& file_name, std::string body);
  void set_mode(Mode mode);
  // "<file name> <Range header>" per request.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int conn);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  Mode mode_ = Mode::Serve;
  std::vector<std::string> requests_;
};

// A fetcher whose requests wait until released, then fail with HTTP 503.
class GatedFetcher final : public ChunkFetcher {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    int fetchers = 0;
    void release();
    void wait_for_request();
  };
  explicit GatedFetcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::expected<std::unique_ptr<BodyStream>, NetworkFailure> request_byte_range(std::string_view url,
                                                                                std::uint64_t first,
                                                                                std::uint64_t last) override;

 private:
  std::shared_ptr<Shared> shared_;
};

// Records what a download showed in the activity feed.
struct ActivityLog {
  std::mutex mutex;
  std::vector<std::uint32_t> percents;
  int finished = 0;
  std::vector<std::string> failures;
};

ModelStoreOptions recording_options(std::shared_ptr<ActivityLog> log,
                                    std::function<std::unique_ptr<ChunkFetcher>()> make_fetcher = {});

}  // namespace tovel::voice::testing
