// The small HTTP fetch of update documents (the daily manifest and a release's update.json), and the
// HTTP agent all update traffic goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/net/download.hpp"

namespace tovel::updates {

inline constexpr std::size_t kUpdateDocumentLimit = 65536;

// Unreachable: no connection was ever made; Network: one that broke off or answered nothing usable.
struct FetchError {
  enum class Kind : std::uint8_t { Status, Network, Unreachable, TooLarge };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;
  std::string text;  // Network, Unreachable: the HTTP client's message

  // "http status 404", "network: …", "unreachable: …", "the manifest is larger than 65536 bytes"
  std::string message() const;
};

// Fetches one update document by URL. The check thread and the download take one, so tests can
// put a loopback server or a script in place of the network.
using DocumentFetch = std::function<std::expected<std::string, FetchError>(const std::string& url)>;

// The update agent's settings: the User-Agent "Tovel/<version text> (linux)" and the phase limits
// (name resolution 12 s, connecting 10 s, request head 10 s, response head 30 s, body 30 s).
// `cancelled` abandons a transfer when it answers true.
HttpFetcherOptions update_agent_options(std::string_view version_text, std::function<bool()> cancelled = {});

// One GET: the status must be exactly 200 and the body at most 65536 bytes.
std::expected<std::string, FetchError> fetch_update_document(HttpChunkFetcher& agent, const std::string& url);

// A DocumentFetch over its own update agent.
DocumentFetch make_document_fetch(HttpFetcherOptions options);

}  // namespace tovel::updates
