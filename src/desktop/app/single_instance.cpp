/*
 * Settles what a launch does with its configuration folder: run on it, pass its arguments to the
 * app already holding it, or stop with a message. ClaimFolder encodes the launch once, then loops,
 * trying the lock and, if the holder is the app and has a socket, sending it the message.
 * DecodeHandOver is the receiving counterpart and accepts only the shape that EncodeHandOver
 * writes, so the two have to change together.
 */
#include "desktop/app/single_instance.hpp"

#include <fmt/format.h>

#include <QDir>
#include <thread>

#include "desktop/app/flags.hpp"
#include "engine/owner.hpp"

namespace quornale::desktop {
namespace {

// The program name the desktop app's engine gives the folder's lock file.
constexpr char kAppProgram[] = "Quornale";

// Searches the whole length of the string, so it also finds a NUL in the middle, where C string
// functions would stop.
bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

}  // namespace

QString ActivationTokenFromEnvironment() {
  QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
  // A variable that is set but empty counts as missing, so the second one is still tried.
  if (token.isEmpty()) token = qEnvironmentVariable("DESKTOP_STARTUP_ID");
  return token;
}

HandOver HandOverFromLaunch(const QStringList& args, const QString& cwd, const QString& activationToken) {
  HandOver h;
  h.cwd = cwd;
  h.activationToken = activationToken;
  // An argument that is no flag and for which LaunchArgumentPath yields nothing is dropped, so
  // h.args can be shorter than args. Order is kept.
  for (const QString& a : args) {
    if (a.startsWith(QLatin1Char('-'))) {
      h.args << a;  // flags as given; the app ignores them on a second launch
    } else if (auto path = LaunchArgumentPath(a, cwd)) {
      h.args << *path;
    }
  }
  return h;
}

Json EncodeHandOver(const HandOver& h) {
  // Starts as an explicit array so that a launch without arguments is sent as [] and not as null,
  // which DecodeHandOver would refuse.
  Json args = Json::array();
  for (const QString& a : h.args) args.push_back(a.toStdString());
  return Json{{"args", std::move(args)},
              {"cwd", h.cwd.toStdString()},
              {"activationToken", h.activationToken.toStdString()}};
}

Result<HandOver> DecodeHandOver(const Json& body) {
  if (!body.is_object()) return Fail("not an object");
  // Together with the three lookups below, a size of 3 rules out extra members. A fourth member
  // added to EncodeHandOver would therefore make this check refuse every launch.
  if (body.size() != 3) return Fail("unexpected members");
  // Measured on what we would act on; the owner's wire already bounds the line.
  if (DumpJson(body).size() > kMaxHandOverBytes)
    return Fail(fmt::format("longer than {} bytes", kMaxHandOverBytes));
  auto cwd = JsonString(body, "cwd");
  auto token = JsonString(body, "activationToken");
  auto args = body.find("args");
  if (!cwd || !token || args == body.end() || !args->is_array()) return Fail("missing or mistyped member");
  if (hasNul(*cwd) || hasNul(*token)) return Fail("NUL in a text");
  HandOver h;
  h.cwd = QString::fromStdString(*cwd);
  if (!QDir::isAbsolutePath(h.cwd)) return Fail("the working directory is not absolute");
  h.activationToken = QString::fromStdString(*token);
  for (const auto& a : *args) {
    if (!a.is_string()) return Fail("an argument is not a text");
    // Taking a string reference is valid only after the is_string test above.
    const std::string& s = a.get_ref<const std::string&>();
    if (hasNul(s)) return Fail("NUL in an argument");
    h.args << QString::fromStdString(s);
  }
  return h;
}

Claim ClaimFolder(const std::string& configDir, const HandOver& launch, ClaimOptions options) {
  const Json body = EncodeHandOver(launch);
  // Comes before the first lock attempt, so an oversized launch fails even when the folder is
  // free. The receiver applies the same limit, so sending it would be pointless.
  if (DumpJson(body).size() > kMaxHandOverBytes) {
    return {
        Claim::Kind::Failed, nullptr,
        fmt::format("too many or too long arguments to hand over to the running Quornale (at most {} bytes)",
                    kMaxHandOverBytes)};
  }
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  std::string lastProblem;
  for (;;) {
    // A result without an error carries either the lock or a description of the holder; the code
    // below relies on that when it dereferences holder.
    auto attempt = engine::TryLockFolder(configDir);
    if (!attempt)
      return {Claim::Kind::Failed, nullptr,
              "cannot lock the configuration folder: " + attempt.error().Text()};
    if (attempt->lock) return {Claim::Kind::Owned, std::move(attempt->lock), {}};

    const engine::OwnerInfo& holder = *attempt->holder;
    if (holder.program == kAppProgram && !holder.socketPath.empty()) {
      engine::ClientOptions co;
      co.program = "Quornale (another launch)";
      co.connectTimeout = options.connectTimeout;
      // The deadline is tested only after an attempt, so a message sent shortly before it can
      // still wait for its own full timeout, and the call can last longer than options.wait.
      co.requestTimeout = options.wait;
      auto client = engine::ConnectToOwner(configDir, co);
      if (client) {
        auto answer = (*client)->SendMessage(kHandOverTopic, body);
        (*client)->Close();
        if (answer) return {Claim::Kind::HandedOver, nullptr, {}};
        // Kept for the final message only; a failed connection or send does not end the loop,
        // because the next round may find the lock free.
        lastProblem = answer.error().Text();
      } else {
        lastProblem = client.error().Text();
      }
      // The app is starting (not taking messages yet) or stopping (the lock goes soon): again.
    } else if (holder.pid > 0 && !holder.transient && holder.program != kAppProgram) {
      // Refuses at once, since waiting would not help: this holder is identified, is not the app
      // and is not marked as transient.
      return {Claim::Kind::Refused, nullptr,
              fmt::format("Quornale cannot start: its configuration folder {} is in use by {}. Stop that "
                          "program first (Ctrl-C in its terminal, or kill {}); while it runs, "
                          "quornale-cli commands work as its clients.",
                          configDir, engine::DescribeOwner(holder), holder.pid)};
    }
    // Otherwise the holder is starting (not described yet) or ends on its own soon: wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Time is up. Without a recorded problem the app never offered a socket to connect to, hence
      // "no answer".
      if (holder.program == kAppProgram) {
        return {Claim::Kind::Failed, nullptr,
                "the running Quornale did not take this launch: " +
                    (lastProblem.empty() ? std::string("no answer") : lastProblem)};
      }
      return {Claim::Kind::Refused, nullptr,
              fmt::format("Quornale cannot start: its configuration folder {} stays in use by {}.", configDir,
                          engine::DescribeOwner(holder))};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quornale::desktop
