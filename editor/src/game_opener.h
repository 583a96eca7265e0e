#pragma once
// Opens a game off the GUI thread. Creating a Session probes every clip of
// a game never opened before (seconds for a large game), so it runs on a
// worker of its own and the finished session reaches the GUI thread by a
// queued call. One open at a time. An open still running when it is
// cancelled or the opener goes away is stopped (its ffprobe runs too) and
// waited for, so the worker never outlives the opener and a late result is
// never reported.
#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <thread>

#include "session.h"

namespace skarvel::editor {

class GameOpener : public QObject {
  Q_OBJECT

 public:
  explicit GameOpener(QObject* parent = nullptr);
  ~GameOpener() override;

  // Starts opening `folder` as the game `id`; false, starting nothing,
  // while another open runs. Ends in exactly one of `opened` and `failed`,
  // unless cancelled.
  bool start(const QString& id, const std::filesystem::path& folder);
  // Stops the running open, if any; it reports nothing.
  void cancel();
  bool busy() const { return !id_.isEmpty(); }
  // The game being opened; empty when none is.
  const QString& id() const { return id_; }

 Q_SIGNALS:
  void opened(const QString& id, const std::shared_ptr<Session>& session);
  void failed(const QString& id, const QString& message);

 private:
  struct Outcome;
  void finish(const std::shared_ptr<Outcome>& outcome);

  QString id_;
  std::shared_ptr<CancelFlag> cancel_;
  std::thread worker_;
};

}  // namespace skarvel::editor
