#pragma once
// A vault in a fresh temporary folder with one 100 KB note and its recorded presence witness, the
// files context to save into it, and the floor a save is measured against: the bare atomic
// replace of the same bytes (write and fsync a temporary file, rename it over the note, fsync
// the folder), with no checks at all.

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "features/files/save.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::bench {

inline constexpr std::string_view kVaultId = "0123456789abcdef";
inline constexpr std::size_t kNoteBytes = 100 * 1024;

inline std::string note_text(int variant) {
  std::string text;
  text.reserve(kNoteBytes);
  int line = 0;
  while (text.size() < kNoteBytes) {
    text += "- item " + std::to_string(line++) + " of save " + std::to_string(variant) +
            ": some words to make a line of ordinary length\n";
  }
  text.resize(kNoteBytes);
  return text;
}

class SaveFixture {
 public:
  SaveFixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "tovel-save-bench-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    temp_ = templ;
    root_ = temp_ / "vault";
    std::filesystem::create_directories(root_ / "notes");
    auto doc = toml::Document::parse("version = 1\n\n[[vaults]]\nid = \"" + std::string(kVaultId) +
                                     "\"\nname = \"bench\"\npath = \"" + root_.string() + "\"\n");
    state_ = std::make_unique<AppState>(temp_ / "config.toml", std::move(*doc), std::nullopt);
    ctx.state = state_.get();
    ctx.write_lock = &lock_;
    ctx.exhaustion = &exhaustion_;
    ctx.data_root = temp_ / "data";
    record_witness();
    texts_[0] = note_text(0);
    texts_[1] = note_text(1);
    std::ofstream(note_path(), std::ios::binary) << texts_[0];
    std::ofstream(floor_path(), std::ios::binary) << texts_[0];
    expected_ = files::hash_hex(fnv1a64(texts_[0]));
  }
  ~SaveFixture() {
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }
  SaveFixture(const SaveFixture&) = delete;
  SaveFixture& operator=(const SaveFixture&) = delete;

  // As vault activation leaves it: the cache database holds the root's presence witness.
  void record_witness() {
    auto db = cache_db_path(ctx.data_root, kVaultId);
    if (!db) throw std::runtime_error(db.error().message());
    std::filesystem::create_directories(db->parent_path());
    auto conn = open_cache_db(*db);
    if (!conn) throw std::runtime_error(conn.error().message());
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) throw std::runtime_error("stat failed");
    if (!record_vault_witness(*conn, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              std::nullopt)) {
      throw std::runtime_error("could not record the witness");
    }
  }

  std::filesystem::path note_path() const { return root_ / "notes/big.md"; }
  std::filesystem::path floor_path() const { return root_ / "notes/floor.md"; }

  // The guarded write alone: resolve the target, take the write lock, check the bytes on disk
  // against the hash last answered, replace atomically. No history capture, no reindex.
  void guarded_save() {
    const std::string& next = texts_[++turn_ % 2];
    auto target = files::resolve_save_target(ctx, kVaultId, "notes/big.md", expected_);
    if (!target) throw std::runtime_error(target.error().message());
    auto guard = ctx.write_lock->lock();
    if (!guard) throw std::runtime_error(guard.error().message());
    auto written = files::write_note_checked(target->abs_path, "notes/big.md", next, target->expected_hash,
                                             files::WriteMode::MustExist);
    if (!written || !std::holds_alternative<std::uint64_t>(*written)) throw std::runtime_error("save refused");
    expected_ = files::hash_hex(std::get<std::uint64_t>(*written));
  }

  // The floor: the same bytes replaced with nothing but the durable rename's own calls.
  void floor_save() {
    const std::string& next = texts_[++floor_turn_ % 2];
    const std::string tmp = (root_ / "notes/.floor-tmp").native();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open failed");
    const char* data = next.data();
    std::size_t left = next.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n <= 0) throw std::runtime_error("write failed");
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync failed");
    if (::rename(tmp.c_str(), floor_path().c_str()) != 0) throw std::runtime_error("rename failed");
    const int dir = ::open((root_ / "notes").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) throw std::runtime_error("folder fsync failed");
  }

  files::FilesContext ctx;

 private:
  std::filesystem::path temp_;
  std::filesystem::path root_;
  std::unique_ptr<AppState> state_;
  FileWriteLock lock_;
  ExhaustionState exhaustion_;
  std::string texts_[2];
  std::string expected_;
  std::size_t turn_ = 0;
  std::size_t floor_turn_ = 0;
};

}  // namespace tovel::bench
