#include "skarvel/render_pieces.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "skarvel/atomic_file.h"
#include "skarvel/crypto.h"
#include "skarvel/errors.h"
#include "skarvel/json_util.h"

namespace skarvel {

namespace fs = std::filesystem;

std::string _source_identity(const fs::path& source) {
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) throw NotFoundError("Source clip not found: " + source.string());
  const auto mtime = fs::last_write_time(source, ec);
  if (ec) throw NotFoundError("Source clip not found: " + source.string());
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  return source.filename().string() + " " + std::to_string(size) + " " + std::to_string(ns);
}

std::string _content_key(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& stand_ins,
                         const std::vector<std::string>& extra,
                         const std::string& ffmpeg_version) {
  // Lines cannot run into each other: every part ends in a NUL.
  std::string text = ffmpeg_version + '\0';
  for (const auto& line : extra) text += line + '\0';
  text += '\0';
  for (const auto& arg : argv) {
    const auto found = stand_ins.find(arg);
    text += (found == stand_ins.end() ? arg : found->second) + '\0';
  }
  const crypto::Sha256Digest digest = crypto::sha256(text);
  return crypto::hex(digest.data(), 16);
}

PieceStore::PieceStore(fs::path cache_dir) : dir_(std::move(cache_dir) / PIECES_DIR_NAME) {}

fs::path PieceStore::path(const std::string& kind, const std::string& key,
                          const std::string& ext) const {
  return dir_ / (kind + "-" + key + ext);
}

void PieceStore::remember(const std::string& clip, const std::vector<fs::path>& pieces,
                          const fs::path& scene_name, const fs::path& scene_piece) const {
  const fs::path index_path = dir_ / PIECE_INDEX_NAME;
  nlohmann::ordered_json index = read_json_object_lenient(index_path);
  nlohmann::ordered_json version = nlohmann::ordered_json::object();
  version["pieces"] = nlohmann::ordered_json::array();
  for (const auto& piece : pieces) version["pieces"].push_back(piece.filename().string());
  if (!scene_name.empty()) {
    version["scene"] = scene_name.filename().string();
    version["scene_piece"] = scene_piece.filename().string();
  }
  nlohmann::ordered_json versions = nlohmann::ordered_json::array({version});
  const auto& old = index.contains(clip) ? index[clip] : nlohmann::ordered_json();
  if (old.is_array()) {
    for (const auto& earlier : old) {
      if (versions.size() >= PIECE_VERSIONS_KEPT) break;
      if (earlier.is_object() && earlier.value("pieces", nlohmann::ordered_json()) != version["pieces"])
        versions.push_back(earlier);
    }
  }
  index[clip] = versions;
  fs::create_directories(dir_);
  write_file_atomic(index_path, index.dump(1));
}

void PieceStore::prune(const fs::path& scenes_dir) const {
  const nlohmann::ordered_json index = read_json_object_lenient(dir_ / PIECE_INDEX_NAME);
  std::set<std::string> kept;
  std::map<std::string, std::set<std::string>> scene_pieces;  // scene file -> its pieces
  for (const auto& [clip, versions] : index.items()) {
    if (!versions.is_array()) continue;
    for (const auto& version : versions) {
      if (!version.is_object()) continue;
      const auto pieces = version.value("pieces", nlohmann::ordered_json::array());
      for (const auto& name : pieces)
        if (name.is_string()) kept.insert(name.get<std::string>());
      const auto scene = version.value("scene", nlohmann::ordered_json());
      const auto piece = version.value("scene_piece", nlohmann::ordered_json());
      if (scene.is_string() && piece.is_string())
        scene_pieces[scene.get<std::string>()].insert(piece.get<std::string>());
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Hidden names are temporaries of renders under way (or left by a
    // killed process, which opening the game removes).
    if (name == PIECE_INDEX_NAME || name.empty() || name[0] == '.' || kept.count(name)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  for (fs::directory_iterator it(scenes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(kind) || name.empty() || name[0] == '.') continue;
    bool linked = false;
    const auto found = scene_pieces.find(name);
    if (found != scene_pieces.end()) {
      for (const auto& piece : found->second) {
        std::error_code same;
        linked = linked || fs::equivalent(it->path(), dir_ / piece, same);
      }
    }
    std::error_code rm;
    if (!linked) fs::remove(it->path(), rm);
  }
}

void publish_piece(const fs::path& piece, const fs::path& name) {
  fs::create_directories(name.parent_path());
  std::error_code ec;
  if (fs::equivalent(piece, name, ec)) return;
  const fs::path part = hidden_part_path(name);
  RemoveOnExit cleanup(part);
  fs::remove(part, ec);
  ec.clear();
  fs::create_hard_link(piece, part, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(piece, part, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error("Cannot copy " + piece.string() + " to " + part.string() + ": " + ec.message());
  }
  fs::rename(part, name, ec);
  if (ec) throw Error("Cannot replace " + name.string() + ": " + ec.message());
}

}  // namespace skarvel
