/*
 * Reads one update document into memory from a streaming HTTP agent and sorts failures into the
 * few kinds that callers report. The request is opened first, then the body is collected in pieces
 * of up to 16 KiB until a read of zero bytes ends it. `make_document_fetch` wraps this in a
 * function object that shares ownership of its agent, so copies of the function use the same
 * agent.
 */
#include "features/updates/check/fetch.hpp"

#include <vector>

namespace tovel::updates {

std::string FetchError::message() const {
  switch (kind) {
    case Kind::Status: return "http status " + std::to_string(status);
    case Kind::Network: return "network: " + text;
    case Kind::Unreachable: return "unreachable: " + text;
    case Kind::TooLarge: return "the manifest is larger than " + std::to_string(kUpdateDocumentLimit) + " bytes";
  }
  return {};
}

HttpFetcherOptions update_agent_options(std::string_view version_text, std::function<bool()> cancelled) {
  HttpFetcherOptions options;
  options.user_agent = "Tovel/" + std::string(version_text) + " (linux)";
  options.phases = PhaseLimits{};
  options.cancelled = std::move(cancelled);
  return options;
}

std::expected<std::string, FetchError> fetch_update_document(HttpChunkFetcher& agent, const std::string& url) {
  auto stream = agent.request_whole(url);
  if (!stream) {
    const NetworkFailure& failure = stream.error();
    // Just a status failure carries a number; the others keep the client's text, and whatever is
    // not Unreachable becomes Network.
    if (failure.kind == NetworkFailure::Kind::Status) return std::unexpected(FetchError{FetchError::Kind::Status, failure.status, {}});
    const auto kind = failure.kind == NetworkFailure::Kind::Unreachable ? FetchError::Kind::Unreachable : FetchError::Kind::Network;
    return std::unexpected(FetchError{kind, 0, failure.text});
  }
  std::string body;
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    auto got = (*stream)->read(buffer);
    if (!got) {
      // An interrupted read is tried again instead of ending the fetch.
      if (got.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(FetchError{FetchError::Kind::Network, 0, got.error().message});
    }
    if (*got == 0) break;
    // Tested before appending, so `body` never outgrows the limit: with 60000 bytes held, a piece
    // of 5536 still fits and one of 5537 gives TooLarge.
    if (body.size() + *got > kUpdateDocumentLimit) return std::unexpected(FetchError{FetchError::Kind::TooLarge, 0, {}});
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return body;
}

DocumentFetch make_document_fetch(HttpFetcherOptions options) {
  auto agent = std::make_shared<HttpChunkFetcher>(std::move(options));
  return [agent](const std::string& url) { return fetch_update_document(*agent, url); };
}

}  // namespace tovel::updates
