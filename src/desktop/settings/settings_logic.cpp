/*
 * Turns stored settings into the short texts and tags the Settings tab shows, and swaps Qt's own
 * translation catalogues. The text functions keep no state and depend on their arguments or the
 * language table; InstallQtTranslations alone holds something between calls, the installed
 * translators.
 */
#include "desktop/settings/settings_logic.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>
#include <vector>

#include "locales/languages.hpp"

namespace quornale::desktop {

// "/srv/" is cut to "/srv" and gives "srv". "/" keeps its one character, has no parts and comes
// back as it is, as does an empty path.
QString FolderSubtitle(const std::string& path) {
  QString p = QString::fromStdString(path);
  while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
  const QStringList parts = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return p;
  if (parts.size() == 1) return parts.last();
  return parts[parts.size() - 2] + QLatin1Char('/') + parts.last();
}

QString LegalQuery(std::string_view tag) {
  const bool zh = tag.size() >= 2 && (tag[0] == 'z' || tag[0] == 'Z') && (tag[1] == 'h' || tag[1] == 'H');
  return zh ? QStringLiteral("?lang=zh-Hans") : QStringLiteral("?lang=en");
}

QString TrustedSubtitle(const engine::TrustedPeer& peer) {
  const QString fp = QString::fromStdString(peer.CertSHA256);
  QString out = QStringLiteral("#") + fp.left(8);
  if (!peer.Platform.empty()) out = QString::fromStdString(peer.Platform) + QStringLiteral(" · ") + out;
  return out;
}

QStringList InfoParagraphs(const QString& body) {
  QStringList out;
  for (const QString& piece : body.split(QStringLiteral("\n\n"))) {
    // Trimming also removes an odd line break: "a\n\n\nb" splits into "a" and "\nb", which becomes
    // "b".
    const QString t = piece.trimmed();
    if (!t.isEmpty()) out << t;
  }
  return out;
}

std::string KnownLanguageTag(std::string_view stored) {
  if (stored.empty()) return {};
  const QString want = QString::fromUtf8(stored.data(), static_cast<qsizetype>(stored.size()));
  for (const auto& c : locales::LanguageChoices()) {
    const QString tag = QString::fromUtf8(c.tag.data(), static_cast<qsizetype>(c.tag.size()));
    if (tag.compare(want, Qt::CaseInsensitive) == 0) return std::string(c.tag);
  }
  return {};
}

bool InstallQtTranslations(const std::string& tag) {
  // The application does not own its translators, so they are kept here for as long as they are
  // installed.
  static std::vector<std::unique_ptr<QTranslator>> installed;
  for (auto& t : installed) QCoreApplication::removeTranslator(t.get());
  installed.clear();
  const QLocale locale(QString::fromStdString(tag));
  // Checked after the removal above, so a switch to English still drops the previous catalogue. A
  // tag QLocale cannot read becomes the C locale and ends here too.
  if (locale.language() == QLocale::English || locale.language() == QLocale::C) return false;
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // qt_<lang> is a meta catalogue that pulls in qtbase_<lang> and the rest where they exist.
  for (const char* base : {"qt", "qtbase"}) {
    auto t = std::make_unique<QTranslator>();
    if (t->load(locale, QLatin1String(base), QStringLiteral("_"), dir)) {
      QCoreApplication::installTranslator(t.get());
      installed.push_back(std::move(t));
      break;
    }
  }
  return !installed.empty();
}

}  // namespace quornale::desktop
