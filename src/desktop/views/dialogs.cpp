// The eight dialogs bound to the app's flags. Each panel so far holds its title and the button
// that closes it; the views that open them fill in the rest.
#include "desktop/views/dialogs.hpp"

#include <QHBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/history/history_dialogs.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/receive/receive_dialogs.hpp"
#include "desktop/send/send_dialogs.hpp"
#include "desktop/settings/settings_dialogs.hpp"

namespace quornale::desktop {
namespace {

// The strings are literals that live for the whole program, so the closures below can copy a Spec
// freely. The flag is a pointer to member and names no object until it is applied to an app.
struct Spec {
  const char* id;
  int width;
  bool DesktopApp::*flag;
  const char* titleKey;  // nullptr: the title comes from settingInfoTitle
  const char* closeId;
  const char* closeKey;
};

constexpr Spec kSpecs[] = {
    {"modal-network-info", 380, &DesktopApp::infoModalOpen, "modalNetworkInfoTitle", "btn-close-info",
     "btnDone"},
    {"modal-connection-code", 360, &DesktopApp::codeModalOpen, "modalConnCodeTitle", "btn-close-code",
     "btnClose"},
    {"modal-send-text", 400, &DesktopApp::textModalOpen, "modalSendTextTitle", "btn-cancel-text",
     "btnCancel"},
    {"modal-use-code", 400, &DesktopApp::sendCodeOpen, "modalUseCodeTitle", "btn-cancel-sendcode",
     "btnCancel"},
    {"modal-select-first", 380, &DesktopApp::selectFirstOpen, "modalSelectFirstTitle",
     "btn-close-select-first", "btnGotIt"},
    {"modal-setting-info", 400, &DesktopApp::settingInfoOpen, nullptr, "btn-close-setting-info", "btnGotIt"},
    {"modal-empty-trash", 340, &DesktopApp::confirmEmptyTrashOpen, "modalEmptyTrashTitle",
     "btn-cancel-empty-trash", "btnCancel"},
    {"modal-delete-choice", 340, &DesktopApp::deleteChoiceOpen, nullptr, "btn-delchoice-cancel", "btnCancel"},
};

}  // namespace

// Builds one entry per kSpecs row. The closures keep references to app and to the frame pointer,
// so both must outlive the entries.
std::vector<DialogLayer::Entry> CreateDialogEntries(DesktopApp& app, const Frame* const& frame) {
  std::vector<DialogLayer::Entry> out;
  for (const Spec& spec : kSpecs) {
    DialogLayer::Entry e;
    e.id = QLatin1String(spec.id);
    e.width = spec.width;
    e.isOpen = [&app, flag = spec.flag] { return app.*flag; };
    // Only clears the flag; the close button below also asks for a redraw.
    e.dismiss = [&app, flag = spec.flag] { app.*flag = false; };
    // Lays out the panel without any text. The object names set here are the keys by which sync
    // finds the title and the button again, so the two must change together.
    e.build = [&app, &frame, spec](FloatingCard* panel) {
      auto* title =
          new TextLabel(TextStyle::ModalTitle, spec.flag == &DesktopApp::settingInfoOpen ? 16.5 : 17, panel);
      title->setObjectName(QStringLiteral("%1-title").arg(QLatin1String(spec.id)));
      title->setWrap(true);
      panel->column()->addWidget(title);
      auto* row = new QHBoxLayout();
      row->setSpacing(8);
      row->addStretch(1);
      auto* close = new KitButton(KitButton::Kind::Primary, QString(), panel);
      close->setObjectName(QLatin1String(spec.closeId));
      // The panel is the context object, so Qt drops this connection when the panel is destroyed.
      QObject::connect(close, &QAbstractButton::clicked, panel, [&app, flag = spec.flag] {
        app.*flag = false;
        app.requestRedraw();
      });
      row->addWidget(close);
      panel->column()->addLayout(row);
      (void)frame;
    };
    e.sync = [&app, &frame, spec](FloatingCard* panel) {
      // The pointer is read at each call, so a frame set after the entries were made is still
      // seen; while it is null the labels keep their text.
      if (!frame) return;
      auto* title = panel->findChild<TextLabel*>(QStringLiteral("%1-title").arg(QLatin1String(spec.id)));
      // For modal-send-text this looks up modalSendTextTitle; a row with a null key takes the
      // app's settingInfoTitle as it stands at that moment.
      if (title) title->setText(spec.titleKey ? frame->T(spec.titleKey) : app.settingInfoTitle);
      if (auto* close = panel->findChild<KitButton*>(QLatin1String(spec.closeId)))
        close->setLabel(frame->T(spec.closeKey));
    };
    out.push_back(std::move(e));
  }
  // These run after the loop, so the entries of kSpecs are already in out, in table order.
  AttachReceiveDialogs(app, frame, out);
  AttachSendDialogs(app, frame, out);
  AttachHistoryDialogs(app, frame, out);
  AttachSettingsDialogs(app, frame, out);
  return out;
}

}  // namespace quornale::desktop
