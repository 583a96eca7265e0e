#include "playback.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QGraphicsVideoItem>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <cmath>

#include "session.h"

namespace skarvel::editor {

// What the pause snap saw and did, for tracing a frame that missed:
// QT_LOGGING_RULES="skarvel.playback.debug=true".
Q_LOGGING_CATEGORY(lc_playback, "skarvel.playback", QtWarningMsg)

namespace {

// A pause settles with at most this many seeks: frames the player still
// presents after a seek may each call for one, but never forever.
constexpr int MAX_SNAP_SEEKS = 3;

// After a pause the pipeline goes from playing to paused and then prerolls
// one more frame. The pause counts as done once the player reports paused
// and no frame has arrived for this long: only then may it seek, since a
// seek issued during the state change breaks the stream.
constexpr int PAUSE_QUIET_MS = 90;

// How long a pause waits for the picture of its own seek.
constexpr int SNAP_WAIT_MS = 2000;

// How long a paused load waits for its picture before seeking again, and
// how often it does.
constexpr int LOAD_CHECK_MS = 120;
constexpr int MAX_LOAD_SEEKS = 5;

}  // namespace

QString fmt_time(double seconds) {
  const double a = std::abs(seconds);
  const double minutes = std::floor(a / 60.0);
  const double rest = a - 60.0 * minutes;
  return QStringLiteral("%1%2:%3")
      .arg(seconds < 0 ? QStringLiteral("-") : QString())
      .arg(static_cast<qint64>(minutes))
      .arg(rest, 6, 'f', 3, QLatin1Char('0'));
}

qint64 to_ms(double seconds) { return static_cast<qint64>(std::trunc(seconds * 1000.0)); }

double frame_middle(long long index, double fps) {
  return static_cast<double>(to_ms((static_cast<double>(std::max(0LL, index)) + 0.5) / fps)) / 1000.0;
}

long long presented_index(qint64 start_us, double fps) {
  return frame_at(static_cast<double>(start_us) / 1e6 + 0.001, fps);
}

Playback::Playback(QObject* parent) : QObject(parent), player_(new QMediaPlayer(this)) {
  // A machine without any sound device plays pictures only: some media
  // backends crash when an audio output is attached there.
  if (!QMediaDevices::audioOutputs().isEmpty()) {
    audio_ = new QAudioOutput(this);
    player_->setAudioOutput(audio_);
  }
  connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64) { update_readout(); });
  connect(player_, &QMediaPlayer::playbackStateChanged, this,
          [this](QMediaPlayer::PlaybackState s) { on_playback_state(static_cast<int>(s)); });
  connect(player_, &QMediaPlayer::mediaStatusChanged, this,
          [this](QMediaPlayer::MediaStatus s) { on_media_status(static_cast<int>(s)); });
  connect(player_, &QMediaPlayer::errorOccurred, this,
          [this](QMediaPlayer::Error, const QString& message) { Q_EMIT error(message); });
  readout_tick_.setInterval(READOUT_MS);
  connect(&readout_tick_, &QTimer::timeout, this, &Playback::update_readout);
  // A file loaded paused into a player that has played shows nothing until
  // a later seek: the seek is made again until its picture arrives.
  load_check_.setSingleShot(true);
  load_check_.setInterval(LOAD_CHECK_MS);
  connect(&load_check_, &QTimer::timeout, this, [this] {
    if (frame_since_load_ || pending_seek_ || playing() || !has_clip() || load_retries_ >= MAX_LOAD_SEEKS) return;
    ++load_retries_;
    player_->setPosition(load_seek_ms_);
    load_check_.start();
  });
  // A seek that never brings its picture must not hold the pause forever:
  // the picture the player shows is then the frame settled on.
  snap_wait_.setSingleShot(true);
  snap_wait_.setInterval(SNAP_WAIT_MS);
  connect(&snap_wait_, &QTimer::timeout, this, [this] {
    if (!settle_on_ || pausing_ || frame_since_seek_) return;
    qCDebug(lc_playback) << "no picture from the seek to" << *settle_on_;
    settled();
    update_readout();
  });
  pause_quiet_.setSingleShot(true);
  pause_quiet_.setInterval(PAUSE_QUIET_MS);
  connect(&pause_quiet_, &QTimer::timeout, this, &Playback::pause_done);
  shuttle_timer_.setInterval(SHUTTLE_MS);
  connect(&shuttle_timer_, &QTimer::timeout, this, &Playback::shuttle_step);
}

void Playback::set_video_output(QGraphicsVideoItem* item) {
  player_->setVideoOutput(item);
  connect(item->videoSink(), &QVideoSink::videoFrameChanged, this, &Playback::on_frame);
}

void Playback::load(const QString& file, double duration, double fps, double at, bool play) {
  pending_seek_ = at;
  resume_play_ = play;
  duration_ = duration;
  fps_ = fps;
  forget_frames();
  stop_settling();
  frame_since_load_ = false;
  load_retries_ = 0;
  const QUrl url = QUrl::fromLocalFile(file);
  const QMediaPlayer::MediaStatus status = player_->mediaStatus();
  if (url == player_->source()) {
    // The player keeps a source it already has and reports no new status.
    source_ = url;
    loading_ = true;
    if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
        status == QMediaPlayer::EndOfMedia)
      apply_pending_seek();
    update_readout();
    return;
  }
  loading_ = false;
  source_ = url;
  player_->setSource(source_);
  update_readout();
}

void Playback::unload() {
  player_->stop();
  player_->setSource(QUrl());
  source_.clear();
  pending_seek_.reset();
  forget_frames();
  stop_settling();
  duration_ = 0.0;
  fps_ = 0.0;
  update_readout();
}

bool Playback::playing() const { return player_->playbackState() == QMediaPlayer::PlayingState; }

double Playback::current_time() const {
  if (settle_on_ && fps_ > 0) return frame_middle(*settle_on_, fps_);
  return static_cast<double>(player_->position()) / 1000.0;
}

void Playback::on_media_status(int status) {
  const auto s = static_cast<QMediaPlayer::MediaStatus>(status);
  // Replacing the source reports the old media's status first: the seek
  // waits for the new media, which is loading before it is loaded.
  if (s == QMediaPlayer::LoadingMedia) loading_ = true;
  if ((s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia) && loading_) {
    apply_pending_seek();
  } else if (s == QMediaPlayer::EndOfMedia) {
    update_readout();
  }
}

void Playback::apply_pending_seek() {
  if (!pending_seek_) return;
  const double at = *pending_seek_;
  pending_seek_.reset();
  if (resume_play_) {
    player_->setPosition(to_ms(at));
    player_->play();
  } else {
    player_->pause();
    // A paused load never seeks to 0 ms, so a frame is shown.
    load_seek_ms_ = std::max<qint64>(1, to_ms(at));
    player_->setPosition(load_seek_ms_);
    load_check_.start();
  }
}

void Playback::on_playback_state(int state) {
  const bool now_playing = static_cast<QMediaPlayer::PlaybackState>(state) == QMediaPlayer::PlayingState;
  qCDebug(lc_playback) << "state" << state << "position" << player_->position();
  if (now_playing) {
    stop_settling();
    readout_tick_.start();
  } else {
    readout_tick_.stop();
    if (pausing_) pause_quiet_.start();
  }
  Q_EMIT playing_changed(now_playing);
  update_readout();
}

void Playback::on_frame(const QVideoFrame& frame) {
  if (!frame.isValid() || frame.startTime() < 0 || fps_ <= 0) return;
  presented_ = presented_index(frame.startTime(), fps_);
  presented_frame_ = frame;
  qCDebug(lc_playback) << "frame" << *presented_ << "start_us" << frame.startTime() << "position"
                       << player_->position() << "pausing" << pausing_ << "settle_on" << settle_on_.value_or(-1);
  frame_since_seek_ = true;
  frame_since_load_ = true;
  if (pausing_) {
    // Frames presented until the player has come to rest lie past the one
    // paused on (held on screen meanwhile); the pause is done once they stop.
    pause_quiet_.start();
  } else if (settle_on_ && !playing()) {
    snap();
  }
}

void Playback::forget_frames() {
  presented_.reset();
  presented_frame_ = QVideoFrame();
  shown_.reset();
  shown_frame_ = QVideoFrame();
}

void Playback::picture_painted() {
  shown_ = presented_;
  shown_frame_ = presented_frame_;
}

void Playback::pause_done() {
  if (!pausing_) return;
  if (player_->playbackState() == QMediaPlayer::PlayingState) {
    pause_quiet_.start();
    return;
  }
  pausing_ = false;
  qCDebug(lc_playback) << "pause done on" << settle_on_.value_or(-1) << "position" << player_->position();
  snap();
}

void Playback::stop_settling() {
  pausing_ = false;
  pause_quiet_.stop();
  settled();
}

void Playback::settled() {
  settle_on_.reset();
  snap_wait_.stop();
  if (holding_) {
    holding_ = false;
    Q_EMIT hold_picture(QVideoFrame());
  }
}

void Playback::play() {
  stop_settling();
  if (player_->mediaStatus() == QMediaPlayer::EndOfMedia) player_->setPosition(0);
  player_->play();
}

void Playback::halt() {
  stop_settling();
  player_->pause();
}

void Playback::pause() {
  if (!playing()) {
    player_->pause();
    return;
  }
  // The frame on screen: the one given to the video output last may not
  // have been drawn yet.
  const bool drawn = shown_.has_value() && shown_frame_.isValid();
  settle_on_ = drawn ? shown_ : presented_;
  qCDebug(lc_playback) << "pause on" << settle_on_.value_or(-1) << "given" << presented_.value_or(-1)
                       << "position" << player_->position();
  snap_seeks_ = 0;
  pausing_ = true;
  if (settle_on_) {
    holding_ = true;
    Q_EMIT hold_picture(drawn ? shown_frame_ : presented_frame_);
  }
  player_->pause();
  pause_quiet_.start();
}

void Playback::toggle_play() {
  if (playing()) {
    pause();
  } else {
    play();
  }
}

void Playback::snap() {
  if (!settle_on_) return;
  if (pausing_) return;
  if (playing() || pending_seek_ || fps_ <= 0 || !has_clip()) {
    stop_settling();
    return;
  }
  const long long f = *settle_on_;
  const qint64 target = to_ms(frame_middle(f, fps_));
  const bool position_in = frame_at(static_cast<double>(player_->position()) / 1000.0, fps_) == f;
  const bool picture_in = presented_ == f;
  qCDebug(lc_playback) << "snap to" << f << "position" << player_->position() << "picture"
                       << presented_.value_or(-1) << "seeks" << snap_seeks_ << "frame since seek" << frame_since_seek_;
  // Done once the position and the picture lie in the frame; after a seek
  // of ours, once the picture it brings has arrived.
  if (position_in && picture_in && (snap_seeks_ == 0 || frame_since_seek_)) {
    settled();
    update_readout();
    return;
  }
  // Our own seek is on its way: wait for the picture it brings.
  if (snap_seeks_ > 0 && !frame_since_seek_) return;
  if (snap_seeks_ >= MAX_SNAP_SEEKS) {
    settled();
    update_readout();
    return;
  }
  ++snap_seeks_;
  frame_since_seek_ = false;
  // The player ignores a seek to where it stands and then presents nothing:
  // a millisecond earlier is still inside the frame.
  player_->setPosition(player_->position() == target ? target - 1 : target);
  snap_wait_.start();
  update_readout();
}

void Playback::seek_ms(qint64 ms) {
  stop_settling();
  player_->setPosition(ms);
}

void Playback::step(int frames) {
  if (!has_clip() || fps_ <= 0) return;
  const double from = current_time();
  halt();
  seek_ms(to_ms(step_target(from, frames, fps_, duration_)));
}

void Playback::seek_to(double seconds) {
  if (!has_clip()) return;
  halt();
  seek_ms(to_ms(std::clamp(seconds, 0.0, std::max(0.0, duration_ - 0.001))));
}

void Playback::scrub_to(double seconds) {
  scrub_target_ = seconds;
  seek_ms(to_ms(seconds));
  Q_EMIT readout(fmt_time(seconds) + QStringLiteral(" / ") + fmt_time(duration_),
                 fps_ > 0 ? QStringLiteral("frame %1 @ %2 fps").arg(frame_shown(seconds)).arg(fps_, 0, 'f', 2)
                          : QString(),
                 seconds);
}

void Playback::set_scrubbing(bool down) {
  if (down) {
    scrub_was_playing_ = playing();
    scrub_target_.reset();
    halt();
    return;
  }
  if (scrub_was_playing_) {
    play();
  } else if (scrub_target_ && fps_ > 0 && has_clip()) {
    // The drag ends on the frame of the last place it showed.
    settle_on_ = frame_at(*scrub_target_, fps_);
    snap_seeks_ = 0;
    snap();
  }
  scrub_target_.reset();
}

void Playback::change_shuttle(int delta) {
  shuttle_ = std::clamp(shuttle_ + delta, -SHUTTLE_MAX, SHUTTLE_MAX);
  if (shuttle_ != 0 && !shuttle_timer_.isActive()) {
    shuttle_timer_.start();
  } else if (shuttle_ == 0) {
    shuttle_timer_.stop();
  }
}

void Playback::stop_shuttle() {
  shuttle_ = 0;
  change_shuttle(0);
  pause();
}

void Playback::shuttle_step() {
  if (shuttle_ == 0) {
    shuttle_timer_.stop();
    return;
  }
  step((1 + std::abs(shuttle_)) * (shuttle_ > 0 ? 1 : -1));
}

long long Playback::frame_shown(double t) const {
  // At the very end the player stands past the last frame's start, with
  // that frame on screen.
  const long long last = std::max(0LL, static_cast<long long>(std::ceil(duration_ * fps_ - 1e-6)) - 1);
  return std::min(frame_at(t, fps_), last);
}

void Playback::update_readout() {
  if (!has_clip()) {
    Q_EMIT readout(QStringLiteral("0:00.000 / 0:00.000"), QString(), 0.0);
    return;
  }
  const double t = current_time();
  Q_EMIT readout(fmt_time(t) + QStringLiteral(" / ") + fmt_time(duration_),
                 QStringLiteral("frame %1 @ %2 fps").arg(frame_shown(t)).arg(fps_, 0, 'f', 2), t);
}

}  // namespace skarvel::editor
