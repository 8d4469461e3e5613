#include "desktop/app/open_files.hpp"

#include "desktop/app/desktop_app.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {

void QueuePathsOnSend(DesktopApp& app, std::vector<std::string> paths) {
  if (paths.empty()) return;
  const std::string tag = app.displayLocale();
  auto work = [&app, paths = std::move(paths), tag] {
    std::string problem;
    for (const std::string& path : paths) {
      {
        std::lock_guard lk(app.mu);
        if (app.send.sending) return;
        if (app.send.drafts.size() >= engine::kMaxSendItems) {
          problem = locales::Format(tag, "errDraftMaxItems");
          break;
        }
      }
      // Walks folders and reads sizes: never under the lock.
      auto item = engine::PrepareDraftItem(path);
      if (!item) {
        problem = item.error().Text();
        continue;
      }
      {
        std::lock_guard lk(app.mu);
        if (app.send.sending) return;
        if (app.send.drafts.size() >= engine::kMaxSendItems) {
          problem = locales::Format(tag, "errDraftMaxItems");
          break;
        }
        app.send.drafts.push_back(std::move(*item));
        app.send.sendStatus.clear();
      }
    }
    if (!problem.empty()) app.pushToast(QString::fromStdString(problem));
    app.requestRedraw();
  };
  SerialWorker* worker = app.services().worker;
  if (!worker || !worker->Post(work)) work();
}

}  // namespace quornale::desktop
