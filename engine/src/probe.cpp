/*
 * Finds out a clip's duration, size, frame rate and audio by running ffprobe, and avoids repeating
 * that work. Results sit in a process-wide cache keyed by path, size and modification time, which
 * probe_keyed consults before it starts ffprobe. probe_many spreads clips over threads, and
 * probe_many_kept also loads earlier results from a JSON file before the run and updates that file
 * after it. content_id is separate: it names a clip by its size and sampled bytes, and has its own
 * map and mutex.
 */
#include "skarvel/probe.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>


#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "skarvel/atomic_file.h"
#include "skarvel/crypto.h"
#include "skarvel/errors.h"
#include "skarvel/json_util.h"
#include "skarvel/platform/files.h"
#include "skarvel/process.h"
#include "skarvel/tools.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/places.h"

namespace skarvel {

namespace {

using json = nlohmann::json;

// Upper limit on threads, and so on ffprobe processes, for one pool; the core count and the number
// of paths can lower it.
constexpr unsigned PROBE_POOL_MAX = 16;

// Size and time are part of the key, so an edited clip misses the cache instead of getting its old
// result. The outdated entry simply ages out.
struct CacheKey {
  std::string path;
  std::int64_t size;
  std::int64_t mtime_ns;
  bool operator==(const CacheKey&) const = default;
};

// Each step mixes the earlier hash back in, so swapping size and mtime_ns normally changes the
// result. A collision does no harm, since operator== compares all fields.
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.path);
    h ^= std::hash<std::int64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>{}(k.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Least recently used first out; one mutex guards the list and the index.
class ProbeCache {
 public:
  // A lookup also takes the exclusive lock because a hit moves the entry to the front. splice
  // keeps list iterators valid, so the index needs no update. The result is a copy and outlives a
  // later eviction.
  std::optional<ClipInfo> get(const CacheKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const CacheKey& key, const ClipInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(key);
    // A known key is updated in place. A second node for it would leave the index pointing at only
    // one of them, and evicting either would erase the key for both.
    if (it != index_.end()) {
      it->second->second = info;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, info);
    index_.emplace(key, order_.begin());
    while (order_.size() > PROBE_CACHE_SIZE) {
      // The index entry goes first, because its key is read from the node that pop_back destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<CacheKey, ClipInfo>;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> index_;
};

// Built on first use; the language guarantees that this happens once even when several threads
// arrive together.
ProbeCache& cache() {
  static ProbeCache instance;
  return instance;
}

// Counts ffprobe runs, not lookups: cache hits leave it alone, while failed and cancelled runs are
// included.
std::atomic<std::uint64_t> g_probe_runs{0};

// Numbers are read locale-independently: a GUI may have switched the C
// locale to one with a decimal comma.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The whole text has to be consumed, so "12abc" and the empty string are both refused.
  return ec == std::errc() && ptr == end && !text.empty();
}

// Null counts as missing. The reference points into `object`, which must outlive it. `where` is
// put into the message as it stands, so "the" gives: ffprobe output lacks the "format".
const json& member(const json& object, const char* name, const char* where) {
  if (!object.is_object() || !object.contains(name) || object[name].is_null()) {
    throw InputError(std::string("ffprobe output lacks ") + where + " \"" + name + "\"");
  }
  return object[name];
}

// ffprobe writes some numbers as JSON strings, such as a duration of "12.480000", so both forms
// are accepted.
double read_double(const json& value, const char* name) {
  if (value.is_number()) return value.get<double>();
  double out = 0.0;
  if (value.is_string() && parse_number(value.get_ref<const std::string&>(), out)) return out;
  throw InputError(std::string("ffprobe output has a malformed \"") + name + "\"");
}

int read_int(const json& value, const char* name) {
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The range is checked before narrowing to int. A JSON integer outside it falls through to the
    // exception, since it is not a string either.
    if (v >= 0 && v <= INT32_MAX) return static_cast<int>(v);
  }
  int out = 0;
  if (value.is_string() && parse_number(value.get_ref<const std::string&>(), out)) return out;
  throw InputError(std::string("ffprobe output has a malformed \"") + name + "\"");
}

// Reads a fraction such as "30000/1001", which gives about 29.97.
double read_rate(const json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto slash = text.find('/');
    long long num = 0;
    long long den = 0;
    if (slash != std::string::npos &&
        parse_number(std::string_view(text).substr(0, slash), num) &&
        parse_number(std::string_view(text).substr(slash + 1), den)) {
      // A zero denominator, as in "0/0", means an unknown rate and gives 0.0 instead of a division
      // by zero, so callers must be ready for an fps of 0.
      return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
    }
  }
  throw InputError("ffprobe output has a malformed \"r_frame_rate\"");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// "-v error" limits stderr to real errors, which probe_keyed quotes in its exception; the JSON
// arrives on stdout.
std::vector<std::string> _probe_args(const std::filesystem::path& path) {
  return {"ffprobe", "-v",           "error",         "-print_format", "json",
          "-show_streams", "-show_format", _ffmpeg_file_arg(path)};
}

// Throws InputError without naming the clip; probe_keyed adds the path. Streams without a usable
// codec_type are skipped, not treated as errors.
ClipInfo _parse_probe_output(const std::string& json_text) {
  const json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) throw InputError("ffprobe output is not JSON");

  const json* video = nullptr;
  bool has_audio = false;
  if (doc.contains("streams") && doc["streams"].is_array()) {
    for (const auto& stream : doc["streams"]) {
      if (!stream.is_object()) continue;
      const auto type = stream.find("codec_type");
      if (type == stream.end() || !type->is_string()) continue;
      // The first video stream supplies the dimensions and the rate; later ones are ignored. The
      // pointer refers into doc, which lives until the function returns.
      if (*type == "video" && !video) video = &stream;
      if (*type == "audio") has_audio = true;
    }
  }
  if (!video) throw InputError("no video stream");

  ClipInfo info;
  info.has_audio = has_audio;
  info.width = read_int(member(*video, "width", "video stream"), "width");
  info.height = read_int(member(*video, "height", "video stream"), "height");
  info.fps = read_rate(member(*video, "r_frame_rate", "video stream"));
  // The duration is that of the whole container, not of the video stream.
  const json& format = member(doc, "format", "the");
  info.duration = read_double(member(format, "duration", "format"), "duration");
  return info;
}

namespace {

// A clip without a file stamp is reported as not found here, before any process is started.
CacheKey key_of(const std::filesystem::path& path) {
  const std::string text = path.string();
  const auto stamp = file_stamp(path);
  if (!stamp) throw NotFoundError("Cannot probe " + text + ": file not found");
  return CacheKey{text, stamp->size, stamp->modified_ns};
}

// probe(), also handing back the key the result belongs to.
ClipInfo probe_keyed(const std::filesystem::path& path, CacheKey& key,
                     const CancelFlag* cancel = nullptr) {
  // The stamp is taken before ffprobe runs. If the clip changes meanwhile, the result is filed
  // under the old stamp, and a later call with the new one misses and probes again.
  key = key_of(path);
  const std::string& text = key.path;
  // The lock is not held while ffprobe runs, so two threads that miss on the same clip both probe
  // it and the later put overwrites the earlier one.
  if (auto hit = cache().get(key)) return *hit;

  g_probe_runs.fetch_add(1);
  const RunResult r = run(_probe_args(path), {.cancel = cancel});
  // Tested before the exit status, so that a cancelled run is not reported as a tool failure.
  if (r.cancelled) throw CancelledError("Cancelled probing " + text);
  if (!r.ok()) {
    const std::string err = trimmed(r.err);
    throw ToolError("Cannot probe " + text + ": ffprobe exited with status " +
                    std::to_string(r.status) + (err.empty() ? "" : ": " + err));
  }
  ClipInfo info;
  try {
    info = _parse_probe_output(r.out);
  } catch (const InputError& e) {
    throw InputError("Cannot probe " + text + ": " + e.what());
  }
  // Only successes are stored; a clip that failed is tried again on the next call.
  cache().put(key, info);
  return info;
}

// Probes every path on the pool probe_many describes; keys[i] is the key of
// results[i] when that probe succeeded. Throws CancelledError once `cancel`
// was set, after every worker has ended.
std::vector<ProbeResult> probe_pool(const std::vector<std::filesystem::path>& paths,
                                    std::vector<CacheKey>& keys, const CancelFlag* cancel) {
  // Sized up front so that each worker writes to its own slots without a lock, and results keep
  // the order of paths.
  std::vector<ProbeResult> results(paths.size());
  keys.assign(paths.size(), CacheKey{});
  if (paths.empty()) return results;

  const auto cores = static_cast<unsigned>(usable_cores());
  // The smallest of the three limits wins: 40 clips on 8 cores use 8 threads, 3 clips use 3.
  const auto workers = static_cast<unsigned>(
      std::min<std::size_t>({paths.size(), static_cast<std::size_t>(cores), PROBE_POOL_MAX}));

  std::atomic<std::size_t> next{0};
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  auto work = [&] {
    while (!cancelled()) {
      // fetch_add hands each index to exactly one worker. The cancel flag is checked between clips
      // here and is also passed on to the running probe.
      const std::size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      ProbeResult& out = results[i];
      out.path = paths[i];
      try {
        out.info = probe_keyed(paths[i], keys[i], cancel);
      } catch (const std::exception& e) {
        // A failure becomes the text of its own slot, so the other clips continue. An exception
        // leaving a thread function would end the process.
        out.error = e.what();
      } catch (...) {
        out.error = "Cannot probe " + paths[i].string() + ": unknown failure";
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers);
  try {
    for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    // Could not start every thread: the ones running (or this thread) finish the work.
    if (pool.empty()) work();
  }
  // The workers use this function's locals by reference, so they must all have ended before it
  // returns or throws.
  for (auto& t : pool) t.join();
  // On cancel the whole result list is dropped, but clips already probed remain in the
  // process-wide cache.
  if (cancelled()) throw CancelledError("Probing cancelled");
  return results;
}

// ---- results kept in a game's .cache ---------------------------------------
// {"version": 1, "clips": {"<file name>": {"size", "mtime_ns", "duration",
// "width", "height", "fps", "has_audio"}}}

json kept_entry(const CacheKey& key, const ClipInfo& info) {
  // The path is left out because the file name is the key of the entry. Field names and types must
  // agree with what from_kept reads.
  return json{{"size", key.size},    {"mtime_ns", key.mtime_ns}, {"duration", info.duration},
              {"width", info.width}, {"height", info.height},    {"fps", info.fps},
              {"has_audio", info.has_audio}};
}

// The kept entry as a cache key and result, or nothing when it is unusable.
std::optional<std::pair<CacheKey, ClipInfo>> from_kept(const json& entry, const std::string& path) {
  // The entry comes from disk, so each field is checked for presence and type, and one bad field
  // rejects the entry. The key uses the caller's path text, since key_of builds its lookup key
  // from that same text.
  if (!entry.is_object()) return std::nullopt;
  const auto integer = [&](const char* name) -> std::optional<std::int64_t> {
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto number = [&](const char* name) -> std::optional<double> {
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto size = integer("size");
  const auto mtime = integer("mtime_ns");
  const auto width = integer("width");
  const auto height = integer("height");
  const auto duration = number("duration");
  const auto fps = number("fps");
  const auto audio = entry.find("has_audio");
  // The dimensions are checked against the int range before the casts below.
  if (!size || !mtime || !width || !height || !duration || !fps || audio == entry.end() ||
      !audio->is_boolean() || *width < 0 || *width > INT32_MAX || *height < 0 ||
      *height > INT32_MAX) {
    return std::nullopt;
  }
  ClipInfo info;
  info.duration = *duration;
  info.width = static_cast<int>(*width);
  info.height = static_cast<int>(*height);
  info.fps = *fps;
  info.has_audio = audio->get<bool>();
  return std::make_pair(CacheKey{path, *size, *mtime}, info);
}

// The "clips" object of the kept file; empty when it is missing or unusable.
json read_kept(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::object();
  std::ostringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return json::object();
  const auto version = doc.find("version");
  const auto clips = doc.find("clips");
  // Any version other than 1 discards the whole file; the clips are then probed anew. Text that
  // failed to parse was already turned away above, as it is not an object.
  if (version == doc.end() || *version != 1 || clips == doc.end() || !clips->is_object()) {
    return json::object();
  }
  return *clips;
}

// A temporary name of this thread's own, so that two writers never share one.
std::string own_tmp_suffix() {
  return "." + std::to_string(current_process_id()) + "-" +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tmp";
}

}  // namespace

ClipInfo probe(const std::filesystem::path& path) {
  CacheKey key;
  return probe_keyed(path, key);
}

// A clip that cannot be probed is reported in its own ProbeResult; only cancellation is thrown
// from the workers' results.
std::vector<ProbeResult> probe_many(const std::vector<std::filesystem::path>& paths,
                                    const CancelFlag* cancel) {
  std::vector<CacheKey> keys;
  return probe_pool(paths, keys, cancel);
}

std::vector<ProbeResult> probe_many_kept(const std::filesystem::path& cache_dir,
                                         const std::vector<std::filesystem::path>& paths,
                                         const CancelFlag* cancel) {
  std::error_code ec;
  // The directory is not created here. Without it, nothing is loaded or saved.
  if (!std::filesystem::is_directory(cache_dir, ec)) return probe_many(paths, cancel);
  const std::filesystem::path file = cache_dir / KEPT_PROBES_NAME;

  // Kept results enter the process-wide cache under this call's path texts;
  // probe() then uses one only while the clip's size and time still match.
  const json kept = read_kept(file);
  for (const auto& path : paths) {
    // Entries are matched by bare file name, so the names within one call need to be distinct.
    const auto entry = kept.find(path.filename().string());
    if (entry == kept.end()) continue;
    if (const auto usable = from_kept(*entry, path.string())) {
      cache().put(usable->first, usable->second);
    }
  }

  std::vector<CacheKey> keys;
  // Cancellation throws from here, which leaves the kept file as it was.
  std::vector<ProbeResult> results = probe_pool(paths, keys, cancel);

  // Entries of clips this call was not given stay while their file does
  // (a caller may probe a few clips of the game).
  json now = json::object();
  const std::filesystem::path game_dir = cache_dir.parent_path();
  for (const auto& [name, entry] : kept.items()) {
    // Looks for the clip in the parent of cache_dir. Entries whose file has gone are dropped, so
    // the kept file does not grow forever.
    if (std::filesystem::is_regular_file(game_dir / path_from_utf8(name), ec)) now[name] = entry;
  }
  // Clips of this call are removed first and put back only on success, so a failed probe leaves no
  // outdated entry behind.
  for (std::size_t i = 0; i < paths.size(); ++i) now.erase(paths[i].filename().string());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string name = paths[i].filename().string();
    // keys[i] is meaningful only for a successful result. dump() throws on invalid UTF-8, so a
    // single such name would keep the whole file from being written.
    if (results[i].ok() && is_valid_utf8(name)) now[name] = kept_entry(keys[i], *results[i].info);
  }
  // Skips the write when nothing changed, as when all clips were answered from kept results.
  if (now != kept) {
    // The kept file only saves time: failing to write it is not an error.
    try {
      const json doc{{"version", 1}, {"clips", std::move(now)}};
      write_file_atomic(file, doc.dump(), own_tmp_suffix());
    } catch (const std::exception&) {
    }
  }
  return results;
}

std::uint64_t probe_run_count() { return g_probe_runs.load(); }

// Empties only the in-memory probe results; kept files, content ids and the run count stay.
void _clear_probe_cache() { cache().clear(); }

namespace {

// At most 16 blocks of 64 KiB are read, so identifying a clip takes no more than 1 MiB of reading,
// however large it is.
constexpr std::size_t CONTENT_BLOCKS = 16;
constexpr std::size_t CONTENT_BLOCK_SIZE = 64 * 1024;
constexpr std::size_t CONTENT_IDS_KEPT = 4096;

std::mutex g_content_mutex;  // guards g_content_ids
std::unordered_map<std::string, std::string> g_content_ids;

// Hashes the decimal size followed by the bytes read. Files up to 1 MiB are read whole; larger
// ones are sampled, so equal ids there stand for equal size and equal samples, not a full
// comparison.
std::string compute_content_id(const std::filesystem::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read " + path.string());
  const std::string size_text = std::to_string(size);
  std::string sampled = size_text;
  std::vector<char> block(CONTENT_BLOCK_SIZE);
  auto take = [&](std::uint64_t offset, std::size_t length) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(block.data(), static_cast<std::streamsize>(length));
    // A short read, for example because the file shrank after its size was taken, is an error;
    // otherwise the id would describe bytes that were not there.
    if (in.gcount() != static_cast<std::streamsize>(length)) throw Error("Cannot read " + path.string());
    sampled.append(block.data(), length);
  };
  if (size <= CONTENT_BLOCKS * CONTENT_BLOCK_SIZE) {
    // The last piece is cut to what remains: 150000 bytes are read as 65536, 65536 and 18928. An
    // empty file reads nothing and hashes just "0".
    for (std::uint64_t at = 0; at < size; at += CONTENT_BLOCK_SIZE)
      take(at, static_cast<std::size_t>(std::min<std::uint64_t>(CONTENT_BLOCK_SIZE, size - at)));
  } else {
    const std::uint64_t last = size - CONTENT_BLOCK_SIZE;
    // Spreads the blocks evenly from offset 0 to the one that ends at the file's last byte. For 2
    // MiB, last is 2031616, so the offsets are 0, 135441 and so on up to 2031616. Multiplying
    // before dividing makes the final offset exact.
    for (std::size_t i = 0; i < CONTENT_BLOCKS; ++i)
      take(last * i / (CONTENT_BLOCKS - 1), CONTENT_BLOCK_SIZE);
  }
  const crypto::Sha256Digest digest = crypto::sha256(sampled);
  const std::string id = size_text + "-" + crypto::hex(digest.data(), 16);
  return id;
}

}  // namespace

std::string content_id(const std::filesystem::path& path) {
  const auto st = file_status(path);
  if (!st || !st->regular) {
    throw NotFoundError("Source clip not found: " + path.string());
  }
  // Any change in path, file identity, size or times gives a new key and so a fresh read. The '\0'
  // cannot occur in a path, which keeps the path from running into the numbers.
  const std::string identity = path.string() + '\0' + std::to_string(st->identity.device) + ' ' +
                               std::to_string(st->identity.file) + ' ' + std::to_string(st->size) + ' ' +
                               std::to_string(st->modified_ns) + ' ' + std::to_string(st->changed_ns);
  {
    // The lock ends with this block, so reading one clip does not hold up other threads. Two
    // threads may compute the same id at once, and the second store just replaces the first.
    std::lock_guard<std::mutex> lock(g_content_mutex);
    const auto found = g_content_ids.find(identity);
    if (found != g_content_ids.end()) return found->second;
  }
  std::string id = compute_content_id(path, static_cast<std::uint64_t>(st->size));
  std::lock_guard<std::mutex> lock(g_content_mutex);
  // A full map is emptied rather than trimmed entry by entry; the only cost is computing ids
  // again.
  if (g_content_ids.size() >= CONTENT_IDS_KEPT) g_content_ids.clear();
  g_content_ids[identity] = id;
  return id;
}

}  // namespace skarvel
