#include "features/derived/link_stamps.hpp"

#include "components/markdown/model.hpp"
#include "features/derived/page_keys.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/vault_entry.hpp"

namespace tovel::derived {

NoteLinkKeys note_link_keys(std::string_view rel_path) {
  return NoteLinkKeys{markdown::normalize_page(note_title_of(rel_path)), link_path_key(rel_path)};
}

namespace {

// The shorter path wins a shared key, then the bytewise smaller, as the link resolver decides.
bool wins_over(std::string_view candidate, std::string_view held) {
  if (candidate.size() != held.size()) return candidate.size() < held.size();
  return candidate < held;
}

}  // namespace

ListedLinkTargets::ListedLinkTargets(const std::vector<std::string>& paths) {
  by_title_.reserve(paths.size());
  by_path_.reserve(paths.size());
  // The listed index of each key's winner first, then its id (0 when it is a template).
  Map title_winner;
  Map path_winner;
  title_winner.reserve(paths.size());
  path_winner.reserve(paths.size());
  auto offer = [&](auto& winners, std::string key, std::size_t i) {
    auto [it, inserted] = winners.try_emplace(std::move(key), i);
    if (!inserted && wins_over(paths[i], paths[it->second])) it->second = i;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    NoteLinkKeys keys = note_link_keys(paths[i]);
    offer(title_winner, std::move(keys.title_key), i);
    // A target holding no "/" is looked up by title, so only such path keys can ever be named.
    if (keys.path_key.find('/') != std::string::npos) offer(path_winner, std::move(keys.path_key), i);
  }
  auto settle = [&](auto& winners, Map& out) {
    for (auto& [key, i] : winners) {
      if (!is_templates_path(paths[i])) out.emplace(key, static_cast<std::size_t>(id_of(i)));
    }
  };
  settle(title_winner, by_title_);
  settle(path_winner, by_path_);
}

std::int64_t ListedLinkTargets::page_of(std::string_view target) const {
  const Map& keys = target.find('/') != std::string_view::npos ? by_path_ : by_title_;
  const auto found = keys.find(target);
  return found == keys.end() ? 0 : static_cast<std::int64_t>(found->second);
}

void ListedLinkTargets::stamp(std::size_t listed, PageRows& rows) const {
  rows.id = id_of(listed);
  rows.link_pages.clear();
  for (const BlockRow& block : rows.blocks) {
    for (const LinkRow& link : block.links) rows.link_pages.push_back(link.kind == "tag" ? 0 : page_of(link.target));
  }
}

}  // namespace tovel::derived
