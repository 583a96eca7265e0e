#include "skarvel/render_pieces.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "skarvel/atomic_file.h"
#include "skarvel/crypto.h"
#include "skarvel/errors.h"
#include "skarvel/json_util.h"
#include "skarvel/platform/files.h"
#include "skarvel/process.h"
#include "skarvel/tools.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_budget{DEFAULT_RENDER_CACHE_BUDGET};
std::atomic<std::uint64_t> g_lease_counter{0};

constexpr int INDEX_VERSION = 2;
// How far before its end a piece is decoded to check it.
constexpr const char* CHECK_TAIL_S = "0.3";
// A lease of this machine whose process still exists counts as live for at
// most this long (a process id may be reused).
constexpr double LOCAL_LEASE_MAX_S = 24 * 3600;

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The exclusive lock every read-modify-write of the index holds, in every
// process: an flock on a lock file beside the index that is never removed
// (the index itself is replaced by renames, so a lock on it would stay with
// the replaced file).
class IndexLock {
 public:
  explicit IndexLock(const fs::path& dir) : lock_(prepared(dir) / PIECE_LOCK_NAME) {}

 private:
  static const fs::path& prepared(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
  }
  FileLock lock_;
};

// The index: {"version": 2, "pieces": {name: {"size", "duration", "clip",
// "used"}}, "clips": {clip: [version...]}, "published": {path relative to
// the game folder: {"piece", "size", "mtime_ns"}}, "leases": {id: {"host",
// "pid", "time", "pieces"}}}. An index of another layout counts as empty:
// its pieces have no record and are made again.
OrderedJson read_index(const fs::path& dir) {
  OrderedJson index = read_json_object_lenient(dir / PIECE_INDEX_NAME);
  if (index.value("version", 0) != INDEX_VERSION) index = OrderedJson::object();
  index["version"] = INDEX_VERSION;
  for (const char* member : {"pieces", "clips", "published", "leases"})
    if (!index.contains(member) || !index[member].is_object()) index[member] = OrderedJson::object();
  return index;
}

void write_index(const fs::path& dir, const OrderedJson& index) {
  // Only the holder of the index lock writes, so one temporary name serves.
  write_file_atomic(dir / PIECE_INDEX_NAME, index.dump(1));
}

bool lease_live(const OrderedJson& lease, double now) {
  if (!lease.is_object()) return false;
  const double time = lease.value("time", 0.0);
  if (lease.value("host", std::string()) == _host_token()) {
    return now - time < LOCAL_LEASE_MAX_S && process_alive(lease.value("pid", std::int64_t{0}));
  }
  return now - time < FOREIGN_WRITER_STALE_S;
}

// Drops leases whose holder is gone; returns the pieces the others hold.
std::set<std::string> live_leased(OrderedJson& index) {
  std::set<std::string> held;
  const double now = now_s();
  OrderedJson live = OrderedJson::object();
  for (const auto& [id, lease] : index["leases"].items()) {
    if (!lease_live(lease, now)) continue;
    for (const auto& name : lease.value("pieces", OrderedJson::array()))
      if (name.is_string()) held.insert(name.get<std::string>());
    live[id] = lease;
  }
  index["leases"] = live;
  return held;
}

// Lengths of pieces by decoding their ends; nothing for one that does not
// decode. One run decodes many: starting ffmpeg costs more than decoding a
// piece's last frames. A run that fails (one piece that does not open or
// decode stops it) is repeated piece by piece, so the others keep theirs.
std::vector<std::optional<double>> measure(const std::vector<fs::path>& pieces) {
  std::vector<std::optional<double>> lengths;
  lengths.reserve(pieces.size());
  for (std::size_t from = 0; from < pieces.size(); from += PIECE_CHECK_BATCH) {
    const std::vector<fs::path> batch(
        pieces.begin() + static_cast<std::ptrdiff_t>(from),
        pieces.begin() + static_cast<std::ptrdiff_t>(std::min(pieces.size(), from + PIECE_CHECK_BATCH)));
    const RunResult r = run(_piece_check_args(batch));
    if (r.status == 0) {
      for (const auto& length : _parse_piece_check(r.out, batch.size())) lengths.push_back(length);
    } else if (batch.size() == 1) {
      lengths.emplace_back();
    } else {
      for (const auto& piece : batch) lengths.push_back(measure({piece}).front());
    }
  }
  return lengths;
}

std::optional<FileStatus> stat_of(const fs::path& path) { return file_status(path); }

}  // namespace

void set_render_cache_budget(std::uint64_t bytes) { g_budget = bytes; }
std::uint64_t render_cache_budget() { return g_budget; }

std::string _host_token() {
  const std::string name = host_name();
  if (name.empty()) return "host";
  std::string token;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    token += std::isalnum(u) ? static_cast<char>(u) : '_';
  }
  return token;
}

std::string _content_key(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& stand_ins,
                         const std::vector<std::string>& extra, const std::string& versions) {
  static const std::set<std::string> flags = {"-y", "-hide_banner", "-nostats"};
  static const std::set<std::string> with_value = {"-loglevel", "-v", "-stats_period",
                                                   "-progress", "-hwaccel"};
  // Lines cannot run into each other: every part ends in a NUL.
  std::string text = versions + '\0';
  for (const auto& line : extra) text += line + '\0';
  text += '\0';
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (flags.count(arg)) continue;
    if (with_value.count(arg)) {
      ++i;
      continue;
    }
    const auto found = stand_ins.find(arg);
    text += (found == stand_ins.end() ? arg : found->second) + '\0';
  }
  const crypto::Sha256Digest digest = crypto::sha256(text);
  return crypto::hex(digest.data(), 16);
}

std::string _tool_versions_text(const std::string& version_output) {
  std::istringstream in(version_output);
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.rfind("ffmpeg version ", 0) == 0) {
      // "ffmpeg version 5.1.6-0+deb12u1 Copyright ...": the release is the
      // version word up to its first "-" (a distribution's revision follows).
      std::string word = line.substr(15, line.find(' ', 15) - 15);
      word = word.substr(0, word.find('-'));
      text += "ffmpeg version " + word + "\n";
    } else if (line.rfind("lib", 0) == 0) {
      // Library lines, with their runs of spaces made one.
      std::string squeezed;
      for (char c : line)
        if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
      text += squeezed + "\n";
    }
  }
  return text;
}

std::vector<std::string> _piece_check_args(const std::vector<fs::path>& pieces) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-xerror"};
  // One decoding thread a piece: the pieces' tails are short, and the
  // checks of a render run side by side already.
  for (const auto& piece : pieces)
    args.insert(args.end(), {"-threads", "1", "-sseof", std::string("-") + CHECK_TAIL_S, "-i",
                             _ffmpeg_file_arg(piece)});
  args.push_back("-copyts");
  for (std::size_t i = 0; i < pieces.size(); ++i)
    args.insert(args.end(), {"-map", std::to_string(i) + ":v:0"});
  args.insert(args.end(), {"-f", "framecrc", "-"});
  return args;
}

std::vector<std::optional<double>> _parse_piece_check(const std::string& framecrc,
                                                      std::size_t count) {
  std::vector<std::optional<double>> ends(count);
  std::map<std::size_t, std::pair<double, double>> time_bases;
  std::istringstream in(framecrc);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#tb ", 0) == 0) {
      unsigned long stream = 0;
      double num = 0, den = 0;
      if (std::sscanf(line.c_str() + 4, "%lu: %lf/%lf", &stream, &num, &den) == 3 && den != 0)
        time_bases[stream] = {num, den};
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    long long stream = 0, dts = 0, pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &dts, &pts, &duration) != 4)
      continue;
    if (stream < 0 || static_cast<std::size_t>(stream) >= count) continue;
    const auto tb = time_bases.find(static_cast<std::size_t>(stream));
    if (tb == time_bases.end()) continue;
    const double t = static_cast<double>(pts + duration) * tb->second.first / tb->second.second;
    auto& end = ends[static_cast<std::size_t>(stream)];
    end = end ? std::max(*end, t) : t;
  }
  return ends;
}

PieceStore::PieceStore(fs::path cache_dir) : dir_(std::move(cache_dir) / PIECES_DIR_NAME) {}

fs::path PieceStore::path(const std::string& kind, const std::string& key,
                          const std::string& ext) const {
  return dir_ / (kind + "-" + key + ext);
}

fs::path PieceStore::part_path(const fs::path& name) {
  std::ostringstream text;
  text << "." << name.stem().string() << "." << _host_token() << "@" << current_process_id() << "-"
       << std::hash<std::thread::id>{}(std::this_thread::get_id()) << ".part"
       << name.extension().string();
  return name.parent_path() / text.str();
}

std::string PieceStore::lease(const std::vector<fs::path>& pieces) const {
  const std::string id = _host_token() + "@" + std::to_string(current_process_id()) + "#" +
                         std::to_string(++g_lease_counter);
  IndexLock lock(dir_);
  OrderedJson index = read_index(dir_);
  const double now = now_s();
  OrderedJson names = OrderedJson::array();
  for (const auto& piece : pieces) {
    const std::string name = piece.filename().string();
    names.push_back(name);
    if (index["pieces"].contains(name)) index["pieces"][name]["used"] = now;
  }
  index["leases"][id] = {{"host", _host_token()}, {"pid", current_process_id()}, {"time", now},
                         {"pieces", names}};
  write_index(dir_, index);
  return id;
}

void PieceStore::release(const std::string& lease_id) const {
  IndexLock lock(dir_);
  OrderedJson index = read_index(dir_);
  index["leases"].erase(lease_id);
  write_index(dir_, index);
}

std::vector<bool> PieceStore::check(const std::vector<fs::path>& pieces) const {
  const OrderedJson index = read_index(dir_);
  std::vector<bool> whole(pieces.size(), false);
  std::vector<std::size_t> to_measure;
  std::vector<fs::path> measured;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string name = pieces[i].filename().string();
    if (!index["pieces"].contains(name)) continue;
    const OrderedJson& record = index["pieces"][name];
    const auto st = stat_of(pieces[i]);
    if (!st || !st->regular || !record.is_object() ||
        static_cast<std::uint64_t>(st->size) != record.value("size", std::uint64_t{0}) ||
        !record.contains("duration"))
      continue;
    to_measure.push_back(i);
    measured.push_back(pieces[i]);
  }
  const auto lengths = measure(measured);
  for (std::size_t k = 0; k < to_measure.size(); ++k) {
    const OrderedJson& record = index["pieces"][pieces[to_measure[k]].filename().string()];
    whole[to_measure[k]] =
        lengths[k] && std::abs(*lengths[k] - record.value("duration", -1.0)) < 1e-3;
  }
  return whole;
}

void PieceStore::commit(const fs::path& part, const fs::path& piece, const std::string& clip) const {
  RemoveOnExit cleanup(part);
  flush_file(part);
  const auto length = measure({part}).front();
  if (!length) throw InternalError("The rendered piece " + piece.filename().string() + " does not decode");
  const auto st = stat_of(part);
  if (!st) throw Error("Cannot read " + part.string());
  IndexLock lock(dir_);
  OrderedJson index = read_index(dir_);
  std::error_code ec;
  fs::rename(part, piece, ec);
  if (ec) throw Error("Cannot replace " + piece.string() + ": " + ec.message());
  flush_folder(dir_);
  const double now = now_s();
  index["pieces"][piece.filename().string()] = {
      {"size", static_cast<std::uint64_t>(st->size)}, {"duration", *length}, {"clip", clip},
      {"used", now}};
  // The holder of the lease that covers this piece is alive and working.
  const std::string mine = _host_token() + "@" + std::to_string(current_process_id()) + "#";
  for (auto it = index["leases"].begin(); it != index["leases"].end(); ++it)
    if (it.key().rfind(mine, 0) == 0) (*it)["time"] = now;
  write_index(dir_, index);
}

void PieceStore::remember(const std::string& clip, const std::vector<fs::path>& pieces,
                          const fs::path& scene_name, const fs::path& scene_piece) const {
  OrderedJson version = OrderedJson::object();
  version["pieces"] = OrderedJson::array();
  for (const auto& piece : pieces) version["pieces"].push_back(piece.filename().string());
  if (!scene_name.empty()) {
    version["scene"] = scene_name.filename().string();
    version["scene_piece"] = scene_piece.filename().string();
  }
  IndexLock lock(dir_);
  OrderedJson index = read_index(dir_);
  OrderedJson versions = OrderedJson::array({version});
  const OrderedJson old = index["clips"].value(clip, OrderedJson());
  if (old.is_array()) {
    for (const auto& earlier : old) {
      if (versions.size() >= PIECE_VERSIONS_KEPT) break;
      if (earlier.is_object() && earlier.value("pieces", OrderedJson()) != version["pieces"])
        versions.push_back(earlier);
    }
  }
  index["clips"][clip] = versions;
  write_index(dir_, index);
}

void PieceStore::publish(const fs::path& piece, const fs::path& name, bool own_file) const {
  const fs::path game_dir = dir_.parent_path().parent_path();
  const std::string key = name.lexically_relative(game_dir).generic_string();
  const std::string piece_name = piece.filename().string();
  std::error_code ec;
  if (!own_file && fs::equivalent(piece, name, ec)) return;
  const auto now_stat = stat_of(name);
  if (now_stat) {
    const OrderedJson index = read_index(dir_);
    const OrderedJson record = index["published"].value(key, OrderedJson());
    if (record.is_object() && record.value("piece", std::string()) == piece_name &&
        record.value("size", std::int64_t{-1}) == now_stat->size &&
        record.value("mtime_ns", std::int64_t{-1}) == now_stat->modified_ns &&
        (own_file ? now_stat->links == 1 : true)) {
      return;
    }
  }
  fs::create_directories(name.parent_path(), ec);
  if (ec) throw Error("Cannot create folder " + name.parent_path().string() + ": " + ec.message());
  const fs::path part = part_path(name);
  RemoveOnExit cleanup(part);
  fs::remove(part, ec);
  bool linked = false;
  if (!own_file) {
    ec.clear();
    fs::create_hard_link(piece, part, ec);
    linked = !ec;
  }
  if (!linked) copy_file_content(piece, part);
  {
    IndexLock lock(dir_);
    OrderedJson index = read_index(dir_);
    ec.clear();
    fs::rename(part, name, ec);
    if (ec) throw Error("Cannot replace " + name.string() + ": " + ec.message());
    const auto st = stat_of(name);
    if (st) {
      index["published"][key] = {
          {"piece", piece_name}, {"size", static_cast<std::int64_t>(st->size)},
          {"mtime_ns", st->modified_ns}};
      write_index(dir_, index);
    }
  }
}

namespace {

// True when `file` is what was published there from a piece that is still
// kept: the same file, or the copy recorded and unchanged since.
bool is_published_copy(const fs::path& file, const std::string& key, const OrderedJson& index,
                       const fs::path& dir, const std::set<std::string>& wanted) {
  const OrderedJson record = index["published"].value(key, OrderedJson());
  if (!record.is_object()) return false;
  const std::string piece = record.value("piece", std::string());
  if (piece.empty() || !index["pieces"].contains(piece) || !wanted.count(piece)) return false;
  std::error_code ec;
  if (fs::equivalent(file, dir / piece, ec)) return true;
  const auto st = stat_of(file);
  return st && record.value("size", std::int64_t{-1}) == st->size &&
         record.value("mtime_ns", std::int64_t{-1}) == st->modified_ns;
}

}  // namespace

void PieceStore::prune(const fs::path& scenes_dir, std::uint64_t budget) const {
  IndexLock lock(dir_);
  OrderedJson index = read_index(dir_);
  const std::set<std::string> leased = live_leased(index);
  std::set<std::string> kept = leased;
  std::map<std::string, std::set<std::string>> scene_pieces;  // scene file -> its pieces
  for (const auto& [clip, versions] : index["clips"].items()) {
    if (!versions.is_array()) continue;
    for (const auto& version : versions) {
      if (!version.is_object()) continue;
      for (const auto& name : version.value("pieces", OrderedJson::array()))
        if (name.is_string()) kept.insert(name.get<std::string>());
      const auto scene = version.value("scene", OrderedJson());
      const auto piece = version.value("scene_piece", OrderedJson());
      if (scene.is_string() && piece.is_string())
        scene_pieces[scene.get<std::string>()].insert(piece.get<std::string>());
    }
  }
  const fs::path game_dir = dir_.parent_path().parent_path();
  std::error_code ec;

  // Pieces no kept version names, and records of pieces that are gone.
  std::map<std::string, std::uint64_t> sizes;  // piece -> bytes, of those left
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Hidden names are the lock and temporaries of writers under way (or
    // left by a killed process, which opening the game removes).
    if (name == PIECE_INDEX_NAME || name.empty() || name[0] == '.') continue;
    std::error_code rm;
    if (!kept.count(name) || !index["pieces"].contains(name)) {
      if (!leased.count(name)) {
        fs::remove(it->path(), rm);
        continue;
      }
    }
    const auto st = stat_of(it->path());
    sizes[name] = st ? static_cast<std::uint64_t>(st->size) : 0;
  }
  OrderedJson records = OrderedJson::object();
  for (const auto& [name, record] : index["pieces"].items())
    if (sizes.count(name)) records[name] = record;
  index["pieces"] = records;

  // Scene previews that are not the published scene of a kept piece.
  std::map<std::string, std::pair<fs::path, std::uint64_t>> scene_copies;  // piece -> file, bytes
  for (fs::directory_iterator it(scenes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(kind) || name.empty() || name[0] == '.') continue;
    const std::string key = it->path().lexically_relative(game_dir).generic_string();
    std::error_code rm;
    // A scene file is kept while a kept version names it with its piece, or
    // a render holding a lease on that piece has just published it.
    std::set<std::string> wanted = leased;
    const auto named = scene_pieces.find(name);
    if (named != scene_pieces.end()) wanted.insert(named->second.begin(), named->second.end());
    if (!is_published_copy(it->path(), key, index, dir_, wanted)) {
      fs::remove(it->path(), rm);
      continue;
    }
    const auto st = stat_of(it->path());
    if (st && st->links == 1) {
      scene_copies[index["published"][key].value("piece", std::string())] = {
          it->path(), static_cast<std::uint64_t>(st->size)};
    }
  }

  // The budget: least recently used pieces first, never a leased one; a
  // piece's scene copy goes with it.
  if (budget > 0) {
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : sizes) total += bytes;
    for (const auto& [piece, copy] : scene_copies) total += copy.second;
    std::vector<std::pair<double, std::string>> by_use;
    for (const auto& [name, bytes] : sizes)
      if (!leased.count(name))
        by_use.emplace_back(index["pieces"].value(name, OrderedJson::object()).value("used", 0.0), name);
    std::sort(by_use.begin(), by_use.end());
    for (const auto& [used, name] : by_use) {
      if (total <= budget) break;
      std::error_code rm;
      fs::remove(dir_ / name, rm);
      if (rm) continue;
      total -= sizes[name];
      index["pieces"].erase(name);
      const auto copy = scene_copies.find(name);
      if (copy != scene_copies.end()) {
        fs::remove(copy->second.first, rm);
        if (!rm) total -= copy->second.second;
      }
    }
  }

  // Records of published files that are gone or no longer what was published.
  OrderedJson published = OrderedJson::object();
  for (const auto& [key, record] : index["published"].items()) {
    const auto st = stat_of(game_dir / key);
    if (st && record.is_object() && record.value("size", std::int64_t{-1}) == st->size &&
        record.value("mtime_ns", std::int64_t{-1}) == st->modified_ns)
      published[key] = record;
  }
  index["published"] = published;
  write_index(dir_, index);
}

bool PieceStore::has_live_lease() const {
  OrderedJson index = read_index(dir_);
  const double now = now_s();
  for (const auto& [id, lease] : index["leases"].items())
    if (lease_live(lease, now)) return true;
  return false;
}

std::uint64_t PieceStore::disk_usage(const fs::path& scenes_dir) const {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = stat_of(it->path());
    if (st && st->regular) total += static_cast<std::uint64_t>(st->size);
  }
  for (fs::directory_iterator it(scenes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = stat_of(it->path());
    if (st && st->regular && st->links == 1)
      total += static_cast<std::uint64_t>(st->size);
  }
  return total;
}

}  // namespace skarvel
