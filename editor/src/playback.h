#pragma once
// Playing the selected clip frame-accurately: the media player, the seek
// that waits for a newly loaded file, frame steps, the J/K/L shuttle, the
// readout, and the pause snap that makes the player's position and the
// picture on screen name the same frame.
//
// The current time is the player's position, except right after a pause or
// a scrub: the player's clock may then lie in a neighbouring frame of the one
// shown, so the time is the middle of the frame the user stopped on until
// the player has been moved there and shows it. A pause stops on the frame
// on screen when it was asked for: on a busy machine the player may take
// a long while to come to rest and present frames well past it meanwhile,
// so that picture is held on screen until the player shows it again.
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>

#include <optional>

class QAudioOutput;
class QGraphicsVideoItem;
class QMediaPlayer;

namespace skarvel::editor {

Q_DECLARE_LOGGING_CATEGORY(lc_playback)

// "m:ss.mmm", minutes not wrapped into hours; a leading "-" below zero.
QString fmt_time(double seconds);

// Whole milliseconds, truncated toward zero: every seek goes through this.
qint64 to_ms(double seconds);

// The whole-millisecond time in the middle of frame `index`: a seek there
// shows exactly that frame.
double frame_middle(long long index, double fps);

// Index of a presented frame from its start time in microseconds: a frame
// shown while playing starts at its own time, which may sit a hair before
// index / fps after the container's time-base rounding; one shown by a seek
// starts at the seek's time, inside the frame.
long long presented_index(qint64 start_us, double fps);

class Playback : public QObject {
  Q_OBJECT

 public:
  // Shuttle speeds run from -SHUTTLE_MAX to SHUTTLE_MAX.
  static constexpr int SHUTTLE_MAX = 3;
  static constexpr int SHUTTLE_MS = 80;
  static constexpr int READOUT_MS = 33;

  explicit Playback(QObject* parent = nullptr);

  // Shows the picture on `item` and watches the frames it presents.
  void set_video_output(QGraphicsVideoItem* item);

  // Loads `file`, a clip of `duration` seconds at `fps`, and shows it at
  // `at` seconds, playing or paused, once the player has the media.
  void load(const QString& file, double duration, double fps, double at, bool play);
  // Stops and forgets the clip.
  void unload();

  QMediaPlayer* player() const { return player_; }
  bool has_clip() const { return !source_.isEmpty(); }
  QString source_file() const { return source_.toLocalFile(); }
  bool playing() const;
  // Seconds of the frame the user sees (see the unit's comment).
  double current_time() const;
  // Index of the frame the video output was given last, or nothing yet.
  std::optional<long long> presented_frame() const { return presented_; }
  // Index of the frame drawn on screen last, or nothing yet.
  std::optional<long long> shown_frame() const { return shown_; }

  // The video output has drawn the frame it was given last.
  void picture_painted();
  // True while a pause waits for the player to come to rest and to hold the
  // frame shown.
  bool settling() const { return settle_on_.has_value() || pausing_; }

  void play();
  // Pauses on the frame on screen.
  void pause();
  void toggle_play();
  // Pauses and moves `frames` frames from the frame shown, to its middle.
  void step(int frames);
  // Pauses and shows `seconds`, clamped into the clip.
  void seek_to(double seconds);
  // Follows the ruler while it is dragged: no pause, no clamping.
  void scrub_to(double seconds);
  // The ruler pressed (pause, remembering whether it played) or released
  // (play again, or settle on the frame scrubbed to).
  void set_scrubbing(bool down);

  int shuttle() const { return shuttle_; }
  // Adds `delta` to the shuttle speed, clamped; the timer runs while it is
  // not 0. Each tick steps (1 + |speed|) frames, so the shuttle moves
  // through the clip frame by frame while paused.
  void change_shuttle(int delta);
  // K: the shuttle stops and the player pauses.
  void stop_shuttle();

  // Emits the readout now.
  void update_readout();

 Q_SIGNALS:
  // The time text ("0:01.234 / 0:02.000"), the frame text ("frame 37 @
  // 30.00 fps", empty without a clip) and the playhead in seconds.
  void readout(const QString& time, const QString& frame, double seconds);
  void playing_changed(bool playing);
  // A pause has begun: `frame`, now on screen, stays there until the pause
  // has settled on it; an invalid frame releases it (settled or abandoned).
  void hold_picture(const QVideoFrame& frame);
  void error(const QString& message);

 private:
  // The frame on screen at `t`: never past the clip's last frame.
  long long frame_shown(double t) const;
  void on_media_status(int status);
  // Shows the loaded media at the pending time, playing or paused.
  void apply_pending_seek();
  void on_playback_state(int state);
  void on_frame(const QVideoFrame& frame);
  // A new source or none: no frame of it given or drawn yet.
  void forget_frames();
  void shuttle_step();
  // Pauses at the player level without choosing a frame to settle on.
  void halt();
  // The player has paused and presents no more frames: settles on the
  // frame shown last.
  void pause_done();
  void stop_settling();
  // Ends the settling on a frame and the picture held for it.
  void settled();
  // Moves the player to the middle of the frame settled on until its
  // position and the picture both lie there.
  void snap();
  void seek_ms(qint64 ms);

  QMediaPlayer* player_;
  QAudioOutput* audio_ = nullptr;
  QUrl source_;
  double duration_ = 0.0;
  double fps_ = 0.0;
  std::optional<double> pending_seek_;
  // The new source has begun loading (its statuses are the ones to act on).
  bool loading_ = false;
  bool resume_play_ = false;
  bool scrub_was_playing_ = false;
  std::optional<double> scrub_target_;
  std::optional<long long> presented_;
  QVideoFrame presented_frame_;
  std::optional<long long> shown_;
  QVideoFrame shown_frame_;
  std::optional<long long> settle_on_;
  int snap_seeks_ = 0;
  // A pause is under way: the player has not yet come to rest, so nothing
  // may seek, and the frame settled on follows the picture.
  bool pausing_ = false;
  bool holding_ = false;
  QTimer pause_quiet_;
  QTimer snap_wait_;
  bool frame_since_load_ = false;
  qint64 load_seek_ms_ = 0;
  int load_retries_ = 0;
  QTimer load_check_;
  bool frame_since_seek_ = false;
  int shuttle_ = 0;
  QTimer readout_tick_;
  QTimer shuttle_timer_;
};

}  // namespace skarvel::editor
