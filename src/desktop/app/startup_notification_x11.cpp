/*
 * Ends a launcher's startup feedback and tags a window with a launch's id, through xcb requests on
 * the connection Qt already has open. Both public calls do nothing when there is no X11
 * connection, the id is empty or an atom cannot be obtained. Requests are only buffered by xcb, so
 * each call flushes at its end; otherwise they could stay unsent.
 */
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstring>

#include "desktop/app/startup_notification.hpp"

namespace quornale::desktop {
namespace {

xcb_connection_t* x11Connection() {
  // Null on other platforms. The connection belongs to Qt and must not be closed here.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  // The caller owns an xcb reply and releases it with free, which accepts the null of a failed
  // request.
  std::free(r);
  return a;
}

}  // namespace

QByteArray StartupRemoveMessage(const QString& startupId) {
  QByteArray value = startupId.toUtf8();
  if (value.contains(' ') || value.contains('"') || value.contains('\\')) {
    // Backslashes go first; the other way round, those added before quotes would be doubled. The
    // id a"b c becomes "a\"b c" with its outer quotes.
    value.replace("\\", "\\\\").replace("\"", "\\\"");
    value = '"' + value + '"';
  }
  return "remove: ID=" + value;
}

void EndX11StartupFeedback(const QString& startupId) {
  xcb_connection_t* c = x11Connection();
  if (!c || startupId.isEmpty()) return;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (!screen) return;
  const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
  if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE) return;
  // The messages name a window of the sender: a small input-only one of our own.
  const xcb_window_t own = xcb_generate_id(c);
  const uint32_t overrideRedirect = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, own, screen->root, -100, -100, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                    &overrideRedirect);
  // The text and its terminating NUL, in 20-byte pieces.
  QByteArray msg = StartupRemoveMessage(startupId);
  msg.append('\0');
  // A 30-character id gives 11 + 30 + 1 = 42 bytes, so three events carry 20, 20 and 2 bytes: the
  // first typed begin, the others more. The zeroed event pads the last piece.
  for (qsizetype off = 0; off < msg.size(); off += 20) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 8;
    ev.window = own;
    ev.type = off == 0 ? begin : more;
    std::memcpy(ev.data.data8, msg.constData() + off,
                static_cast<size_t>(std::min<qsizetype>(20, msg.size() - off)));
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&ev));
  }
  xcb_destroy_window(c, own);
  xcb_flush(c);
}

void MarkX11StartupWindow(WId window, const QString& startupId) {
  xcb_connection_t* c = x11Connection();
  if (!c || startupId.isEmpty() || !window) return;
  const xcb_atom_t prop = atom(c, "_NET_STARTUP_ID");
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  if (prop == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
  const QByteArray id = startupId.toUtf8();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window), prop, utf8, 8,
                      static_cast<uint32_t>(id.size()), id.constData());
  xcb_flush(c);
}

}  // namespace quornale::desktop
