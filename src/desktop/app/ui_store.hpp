#pragma once
// The desktop's own small state file, "desktop-ui.ini" in the engine's configuration folder:
// the window's geometry (group "main") and the chosen language. Kept apart from
// desktop-settings.json, whose exact format other programs read. A damaged file reads as empty.
#include <QByteArray>
#include <QString>

namespace quornale::desktop {

class UiStore {
 public:
  explicit UiStore(QString configDir);

  const QString& Path() const { return path_; }
  QByteArray Geometry() const;
  void SetGeometry(const QByteArray& geometry);
  // Empty: follow the system.
  QString ChosenLocale() const;
  void SetChosenLocale(const QString& tag);

 private:
  QString path_;
};

}  // namespace quornale::desktop
