#pragma once
// One Quornale per configuration folder. The folder's owner lock (engine/owner.hpp) is the
// single-instance lock: the process that holds it runs the app; a later launch on the same folder
// hands its arguments, working directory and activation token to that process over the owner's
// user-only socket, as one message with the topic "launch", and ends quietly. The running app
// then shows its window and opens the files (they are queued on Send).
//
// The message body: {"args": [text...], "cwd": text, "activationToken": text}. The sender has
// already turned every file argument into an absolute path (file:// URIs into local paths); the
// owner checks the whole body (size, types, no NUL) before it acts on it and ignores a malformed
// one.
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quornale::engine {
class FolderLock;
}

namespace quornale::desktop {

inline constexpr char kHandOverTopic[] = "launch";
// Far above any real command line (a file manager handing over thousands of files stays well
// inside), small enough that a broken or hostile client cannot make the app hold much.
inline constexpr size_t kMaxHandOverBytes = 1u << 20;
// The exit status of a launch that finds its folder owned by another program that is not the app
// (a `quornale-cli receive`): the same status the command-line program uses for a folder in use.
inline constexpr int kExitFolderInUse = 5;

struct HandOver {
  QStringList args;  // the launch's arguments, paths absolute, flags as given
  QString cwd;
  QString activationToken;  // empty: none
};

// The hand-over of this launch: file arguments made absolute against `cwd` (other URI schemes
// dropped), the token from XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID (read before Qt starts:
// the X11 platform consumes the latter).
HandOver HandOverFromLaunch(const QStringList& args, const QString& cwd, const QString& activationToken);
// Reads the token the launcher gave this process.
QString ActivationTokenFromEnvironment();

Json EncodeHandOver(const HandOver& h);
// Checks a received body: an object with exactly the three members, texts without NUL, the cwd
// absolute, at most kMaxHandOverBytes in all.
Result<HandOver> DecodeHandOver(const Json& body);

// What became of a launch's claim on its configuration folder.
struct Claim {
  enum class Kind {
    Owned,       // this process owns the folder: start the engine with `lock`
    HandedOver,  // the running app took the launch: exit 0, print nothing
    Refused,     // another program owns the folder: print `message`, exit kExitFolderInUse
    Failed,      // the folder cannot be locked (or the app did not answer): print, exit 1
  };
  Kind kind = Kind::Failed;
  std::shared_ptr<engine::FolderLock> lock;
  std::string message;
};

struct ClaimOptions {
  // How long to wait for an owner that is starting, stopping, or ends on its own soon (a send of
  // the command-line program), and for the app to take the message.
  std::chrono::milliseconds wait{30000};
  std::chrono::milliseconds connectTimeout{5000};
};

// Takes the folder, or hands the launch to the app that owns it.
Claim ClaimFolder(const std::string& configDir, const HandOver& launch, ClaimOptions options = {});

}  // namespace quornale::desktop
