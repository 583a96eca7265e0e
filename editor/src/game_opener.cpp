#include "game_opener.h"

#include <QMetaObject>

#include <exception>
#include <system_error>
#include <utility>

namespace skarvel::editor {

// What the worker hands back; `cancel` tells which open it belongs to.
struct GameOpener::Outcome {
  std::shared_ptr<CancelFlag> cancel;
  std::shared_ptr<Session> session;
  QString error;
};

GameOpener::GameOpener(QObject* parent) : QObject(parent) {}

GameOpener::~GameOpener() { cancel(); }

bool GameOpener::start(const QString& id, const std::filesystem::path& folder) {
  if (busy()) return false;
  if (worker_.joinable()) worker_.join();  // its open has been reported
  id_ = id;
  cancel_ = std::make_shared<CancelFlag>(false);
  const auto report = [this](std::shared_ptr<Outcome> outcome) {
    QMetaObject::invokeMethod(this, [this, outcome = std::move(outcome)] { finish(outcome); },
                              Qt::QueuedConnection);
  };
  try {
    worker_ = std::thread([folder, cancel = cancel_, report] {
      auto outcome = std::make_shared<Outcome>();
      outcome->cancel = cancel;
      try {
        outcome->session = std::make_shared<Session>(folder, cancel.get());
      } catch (const std::exception& e) {
        outcome->error = QString::fromUtf8(e.what());
      } catch (...) {
        outcome->error = QStringLiteral("Unknown failure while opening the game");
      }
      report(std::move(outcome));
    });
  } catch (const std::system_error& e) {
    auto outcome = std::make_shared<Outcome>();
    outcome->cancel = cancel_;
    outcome->error = QStringLiteral("Cannot start opening the game: ") + QString::fromUtf8(e.what());
    report(std::move(outcome));
  }
  return true;
}

void GameOpener::cancel() {
  if (cancel_) cancel_->store(true);
  // The probes stop within a fraction of a second; the worker's report is
  // then dropped by finish().
  if (worker_.joinable()) worker_.join();
  id_.clear();
}

void GameOpener::finish(const std::shared_ptr<Outcome>& outcome) {
  if (outcome->cancel != cancel_ || cancel_->load()) return;
  if (worker_.joinable()) worker_.join();  // it has nothing left to do but end
  const QString id = std::exchange(id_, QString());
  if (outcome->session) {
    Q_EMIT opened(id, outcome->session);
  } else {
    Q_EMIT failed(id, outcome->error);
  }
}

}  // namespace skarvel::editor
