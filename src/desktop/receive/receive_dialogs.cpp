/*
 * Supplies the contents of two dialogs, the network details and the connection code.
 * AttachReceiveDialogs gives each matching entry a build function, which creates the widgets, and
 * a sync function, which fills them from the app, the engine and the current frame. No widget
 * pointers are kept between the two: sync finds each widget by its object name, so build must have
 * run on the same panel first. Buttons change the app's state and ask for a redraw rather than
 * touching the dialog's widgets.
 */
#include "desktop/receive/receive_dialogs.hpp"

#include <QDir>
#include <QHBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/qr_code.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/platform/reveal.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {
namespace {

// The search covers nested children too, which is how the open button inside the folder row and
// the digits inside their box are found. The result is null when name or type does not match, and
// callers use it unchecked, so rename a widget in its build and sync functions together.
template <class T = QWidget>
T* child(QWidget* panel, const char* id) {
  return panel->findChild<T*>(QLatin1String(id));
}

// The box around the six digits: the Accent colour at alpha 26 with a 1 wide outline at alpha 71.
class PinBox : public QWidget {
 public:
  explicit PinBox(QWidget* parent) : QWidget(parent) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(22, 8, 22, 8);
  }

 protected:
  // The theme is read on each paint, so a new accent colour shows at the next repaint.
  void paintEvent(QPaintEvent*) override {
    const QColor accent = CurrentTheme().accent;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Rgba(accent.rgb(), 71), 1));
    p.setBrush(Rgba(accent.rgb(), 26));
    // A 1 wide pen is centred on its path, so the half-pixel inset keeps the outline whole. In a
    // box 100 wide the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

// Rows start without text, and the id given here is the name under which syncNetworkInfo looks
// them up.
SettingRow* infoRow(FloatingCard* panel, const char* id) {
  auto* row = new SettingRow(panel);
  row->setObjectName(QLatin1String(id));
  panel->column()->addWidget(row);
  return row;
}

void buildNetworkInfo(DesktopApp& app, FloatingCard* panel) {
  panel->column()->setSpacing(12);
  auto* title = new TextLabel(TextStyle::Plain, 17, panel);
  title->setStyle(TextStyle::Plain, 17, true);
  title->setObjectName(QStringLiteral("modal-network-info-title"));
  title->setWrap(true);
  panel->column()->addWidget(title);
  infoRow(panel, "net-info-device-name");
  infoRow(panel, "net-info-ip");
  infoRow(panel, "net-info-port");
  auto* folder = infoRow(panel, "net-info-save-folder");
  auto* open = new KitButton(KitButton::Kind::Secondary, QString(), folder);
  open->setObjectName(QStringLiteral("modal-open-dir"));
  folder->trailing()->addWidget(open, 0, Qt::AlignVCenter);
  // The folder is read at the click, so a change made while the dialog is open is respected. With
  // the panel as context the connection ends when the panel is destroyed, while `app` is held by
  // reference and must outlive it.
  QObject::connect(open, &QAbstractButton::clicked, panel,
                   [&app] { OpenFolder(app, app.engine().ReceiveDir()); });
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* done = new KitButton(KitButton::Kind::Primary, QString(), panel);
  done->setObjectName(QStringLiteral("btn-close-info"));
  buttons->addWidget(done);
  panel->column()->addLayout(buttons);
  QObject::connect(done, &QAbstractButton::clicked, panel, [&app] {
    app.infoModalOpen = false;
    app.requestRedraw();
  });
}

// Values are fetched anew on each call, so a changed device name, address or folder appears with
// the next sync.
void syncNetworkInfo(DesktopApp& app, const Frame& f, FloatingCard* panel) {
  child<TextLabel>(panel, "modal-network-info-title")->setText(f.T("modalNetworkInfoTitle"));
  child<SettingRow>(panel, "net-info-device-name")
      ->sync(f.T("settingDeviceName"), QString::fromStdString(app.engine().Settings().DeviceName));
  const auto& lan = app.lan;
  auto* ip = child<SettingRow>(panel, "net-info-ip");
  ip->sync(f.T("settingIPAddress"),
           lan.connected ? LtrIsolate(QString::fromStdString(lan.address)) : f.T("modalNotConnected"));
  // The port is this device's own listening port: it is known without a network, so it stays.
  child<SettingRow>(panel, "net-info-port")->sync(f.T("settingPort"), QString::number(lan.port));
  const QString dir = QString::fromStdString(app.engine().ReceiveDir());
  // Only the last part of the path is shown: /home/user/Downloads reads as Downloads. The open
  // button still uses the full path.
  child<SettingRow>(panel, "net-info-save-folder")->sync(f.T("settingSaveFolder"), QDir(dir).dirName());
  child<KitButton>(panel, "modal-open-dir")->setLabel(f.T("btnOpen"));
  child<KitButton>(panel, "btn-close-info")->setLabel(f.T("btnDone"));
}

// Creates the error line as well as the code's widgets, since one panel serves both outcomes and
// syncConnectionCode picks what is visible.
void buildConnectionCode(DesktopApp& app, FloatingCard* panel) {
  auto* col = panel->column();
  col->setSpacing(12);
  auto* title = new TextLabel(TextStyle::ModalTitle, 17, panel);
  title->setObjectName(QStringLiteral("modal-connection-code-title"));
  title->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  title->setWrap(true);
  auto* hint = new TextLabel(TextStyle::BodyCopy, 12, panel);
  hint->setObjectName(QStringLiteral("code-hint"));
  hint->setInk(Ink::TextMuted);
  hint->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  hint->setWrap(true);
  auto* error = new TextLabel(TextStyle::BodyCopy, 12.5, panel);
  error->setObjectName(QStringLiteral("code-error"));
  // A fixed colour rather than an Ink, so the error looks the same whatever the theme.
  error->setColor(QColor(0xD7, 0x00, 0x15));
  error->setWrap(true);
  auto* qr = new QRCode(184, panel);
  qr->setObjectName(QStringLiteral("code-qr"));
  auto* pinBox = new PinBox(panel);
  pinBox->setObjectName(QStringLiteral("code-pin-box"));
  auto* pin = new TextLabel(TextStyle::DisplayTitle, 28, pinBox);
  pin->setObjectName(QStringLiteral("code-pin"));
  pin->setInk(Ink::Accent);
  // The digits must read in the same order in every language, and eliding is off because a
  // shortened code could not be typed in.
  pin->setLayoutDirection(Qt::LeftToRight);
  pin->setElide(false);
  pinBox->layout()->addWidget(pin);
  col->addWidget(title);
  col->addWidget(hint);
  col->addWidget(error);
  col->addWidget(qr, 0, Qt::AlignHCenter);
  col->addWidget(pinBox, 0, Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->setSpacing(8);
  buttons->addStretch(1);
  auto* refresh = new KitButton(KitButton::Kind::Secondary, QString(), panel);
  refresh->setObjectName(QStringLiteral("btn-refresh-code"));
  auto* close = new KitButton(KitButton::Kind::Secondary, QString(), panel);
  close->setObjectName(QStringLiteral("btn-close-code"));
  auto* copy = new KitButton(KitButton::Kind::Primary, QString(), panel);
  copy->setObjectName(QStringLiteral("btn-copy-code"));
  buttons->addWidget(refresh);
  buttons->addWidget(close);
  buttons->addWidget(copy);
  buttons->addStretch(1);
  col->addLayout(buttons);
  // The function that opens the dialog also serves as refresh: it issues a new bundle, replaces
  // the shown code or error, and sets a flag that is already true.
  QObject::connect(refresh, &QAbstractButton::clicked, panel, [&app] { OpenConnectionCodeModal(app); });
  QObject::connect(close, &QAbstractButton::clicked, panel, [&app] {
    app.codeModalOpen = false;
    app.requestRedraw();
  });
  // The text is read when the button is clicked, so after a refresh the new code is copied, in the
  // form in which it is displayed.
  QObject::connect(copy, &QAbstractButton::clicked, panel,
                   [&app] { CopyTextToClipboard(app, app.generatedPinDisplay); });
}

// A non-empty codeError hides the QR code, the digits and the copy button in favour of the
// message. Refresh and close stay visible in both cases, so the user can try again or leave.
void syncConnectionCode(DesktopApp& app, const Frame& f, FloatingCard* panel) {
  child<TextLabel>(panel, "modal-connection-code-title")->setText(f.T("modalConnCodeTitle"));
  child<TextLabel>(panel, "code-hint")->setText(f.T("modalConnCodeHint"));
  const bool failed = !app.codeError.isEmpty();
  auto* error = child<TextLabel>(panel, "code-error");
  error->setText(app.codeError);
  SyncVisible(error, failed);
  auto* qr = child<QRCode>(panel, "code-qr");
  qr->sync(app.generatedQR);
  // The QR has its own condition because its matrix can be empty although a code was issued. The
  // digits are then shown without it.
  SyncVisible(qr, !failed && !app.generatedQR.empty());
  child<TextLabel>(panel, "code-pin")->setText(app.generatedPinDisplay);
  SyncVisible(child(panel, "code-pin-box"), !failed && !app.generatedPinDisplay.isEmpty());
  child<KitButton>(panel, "btn-refresh-code")->setLabel(f.T("btnRefresh"));
  child<KitButton>(panel, "btn-close-code")->setLabel(f.T("btnClose"));
  auto* copy = child<KitButton>(panel, "btn-copy-code");
  copy->setLabel(f.T("btnCopyCode"));
  // Follows the digits and not the QR, as the digits are what the button copies.
  SyncVisible(copy, !failed && !app.generatedPinDisplay.isEmpty());
}

}  // namespace

// Entries with other ids are left untouched. `frame` is a reference to the caller's pointer and is
// captured as such, so each sync sees the frame current at that time. The pointer variable must
// therefore outlive the entries, and passing a temporary would leave the lambdas with a dangling
// reference.
void AttachReceiveDialogs(DesktopApp& app, const Frame* const& frame,
                          std::vector<DialogLayer::Entry>& entries) {
  for (DialogLayer::Entry& e : entries) {
    if (e.id == QLatin1String("modal-network-info")) {
      e.build = [&app](FloatingCard* panel) { buildNetworkInfo(app, panel); };
      e.sync = [&app, &frame](FloatingCard* panel) {
        // Between frames the pointer may be null, and the dialog then keeps its last contents.
        if (frame) syncNetworkInfo(app, *frame, panel);
      };
    } else if (e.id == QLatin1String("modal-connection-code")) {
      e.build = [&app](FloatingCard* panel) { buildConnectionCode(app, panel); };
      e.sync = [&app, &frame](FloatingCard* panel) {
        if (frame) syncConnectionCode(app, *frame, panel);
      };
    }
  }
}

}  // namespace quornale::desktop
