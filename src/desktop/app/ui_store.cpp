/*
 * Reads and writes the ini file through a QSettings opened afresh in each call, so no settings
 * object is kept between calls, and each setter syncs before it returns.
 */
#include "desktop/app/ui_store.hpp"

#include <QDir>
#include <QSettings>

namespace quornale::desktop {

UiStore::UiStore(QString configDir) : path_(QDir(configDir).filePath(QStringLiteral("desktop-ui.ini"))) {}

QByteArray UiStore::Geometry() const {
  QSettings s(path_, QSettings::IniFormat);
  const QVariant v = s.value(QStringLiteral("main/geometry"));
  // A value of another type, such as plain text typed into the file, counts as no geometry.
  return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

void UiStore::SetGeometry(const QByteArray& geometry) {
  QSettings s(path_, QSettings::IniFormat);
  s.setValue(QStringLiteral("main/geometry"), geometry);
  s.sync();
}

QString UiStore::ChosenLocale() const {
  QSettings s(path_, QSettings::IniFormat);
  const QVariant v = s.value(QStringLiteral("locale/chosen"));
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

void UiStore::SetChosenLocale(const QString& tag) {
  QSettings s(path_, QSettings::IniFormat);
  s.setValue(QStringLiteral("locale/chosen"), tag);
  s.sync();
}

}  // namespace quornale::desktop
