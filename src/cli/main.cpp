// quornale-cli: the headless front end of Quornale.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli/cli.hpp"
#include "common/limits.hpp"
#include "common/log.hpp"

namespace {

// The numbers are written out by hand rather than built from the kExit constants, so a changed
// constant has to be changed here as well.
constexpr const char* kFooter = R"(Exit codes:
  0    success (send: the receiver confirmed that everything was verified and saved)
  1    failure (transfer error, engine could not start, operation failed)
  2    usage error
  3    the receiver declined the offer
  4    no such nearby device, or the code/invitation could not be resolved
  5    the configuration folder is in use by another program that cannot serve this
       command (a second receive or code; an owner that refused this program)
  130  interrupted by Ctrl-C or SIGTERM while sending (the receiver was told)

With --json every command prints one JSON object per line, each with an "event" member.)";

}  // namespace

// Binds each option to a local struct, parses, then runs the one chosen command and returns its
// exit code. The structs are filled through references during parse, so they must live as long as
// `app` is in use. Nothing touches the engine or the configuration folder until parsing has
// succeeded.
int main(int argc, char** argv) {
  using namespace quornale::cli;
  CLI::App app{"Quornale: move files, folders and texts between devices on the local network."};
  app.name("quornale-cli");
  app.footer(kFooter);
  app.require_subcommand(1);
  // Lets a global option follow the command, as in "send --json a.txt": what the subcommand does
  // not know is tried on the parent. Subcommands inherit this setting when they are created, so it
  // has to come before the first add_subcommand.
  app.fallthrough();

  GlobalOptions g;
  app.add_flag("--json", g.json, "One JSON object per line on stdout, for scripts");
  app.add_flag("-v,--verbose", g.verbose, "Diagnostics on stderr: what happens and why, beyond warnings");
  app.add_option("--config", g.configDir, "Configuration folder (default: $XDG_CONFIG_HOME/Quornale)");

  ReceiveOptions recv;
  // Both commands write into the same `recv`, which cannot clash because exactly one subcommand is
  // required.
  auto addReceiveOptions = [&](CLI::App* sub) {
    sub->add_option("--dir", recv.dir, "Receive folder for this run (default: the saved setting)");
    sub->add_option("--accept", recv.accept,
                    "How offers are answered: ask (prompt; default on a terminal), trusted "
                    "(default otherwise), all, none")
        ->check(CLI::IsMember({"ask", "trusted", "all", "none"}));
  };
  auto* receive = app.add_subcommand("receive", "Wait for offers and save what is accepted");
  addReceiveOptions(receive);
  auto* code = app.add_subcommand(
      "code", "Show a six-digit code, an invitation and its QR code, then receive like 'receive'");
  addReceiveOptions(code);

  SendOptions send;
  auto* sendCmd = app.add_subcommand("send", "Send files, folders and texts to one device");
  auto* to = sendCmd->add_option("--to", send.to, "A nearby device: its name, id or fingerprint");
  auto* codeOpt =
      sendCmd->add_option("--code", send.code, "A six-digit code or an invitation text from the receiver");
  auto* host = sendCmd->add_option("--host", send.host, "Receiver address (with --port, --fingerprint)");
  auto* port = sendCmd->add_option("--port", send.port, "Receiver TCP port")->check(CLI::Range(1, 65535));
  auto* fp = sendCmd->add_option("--fingerprint", send.fingerprint,
                                 "Receiver certificate SHA-256 (64 hexadecimal digits)");
  // The three options come together or not at all: --port alone asks for --host, and --host in
  // turn asks for --fingerprint. With the exclusions below, at most one of --to, --code and --host
  // reaches RunSend; the case of none is left to it.
  host->needs(port)->needs(fp);
  port->needs(host);
  fp->needs(host);
  to->excludes(codeOpt)->excludes(host);
  codeOpt->excludes(host);
  // Each --text takes exactly one value. In "--text hi a.txt" the text is "hi" and "a.txt" goes to
  // the paths; a plain vector option would swallow both.
  sendCmd->add_option("--text", send.texts, "A text to send (repeatable)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->expected(1)
      ->allow_extra_args(false);
  sendCmd->add_option("--wait", send.waitSeconds, "Seconds to look for the --to device (default 5)")
      ->check(CLI::Range(0, 600));
  sendCmd->add_option("paths", send.paths, "Files and folders to send");

  PeersOptions peers;
  auto* peersCmd = app.add_subcommand("peers", "List nearby devices");
  peersCmd->add_flag("--watch", peers.watch, "Keep watching and report changes");
  peersCmd->add_option("--seconds", peers.seconds, "Seconds to look before listing (default 3)")
      ->check(CLI::Range(0, 3600));

  std::vector<std::string> historyArgs;
  auto* history =
      app.add_subcommand("history", "Transfer history: list | trash | restore ID | delete ID | empty-trash");
  history->add_option("args", historyArgs, "Command and ID (default: list)");

  std::vector<std::string> settingsArgs;
  auto* settings = app.add_subcommand(
      "settings", "Settings: show | name NAME | dir PATH | autosave on|off | trust FP [NAME] | untrust FP");
  settings->add_option("args", settingsArgs, "Command and values (default: show)");

  try {
    // Help requests are thrown as exceptions derived from ParseError, so their handlers must stand
    // before the general one, or asking for help would end with the usage error code. For real
    // errors app.exit only prints the message; its own return value is dropped.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (g.verbose) quornale::log::SetLevel(quornale::log::Level::Debug);
  // Large folders are read and written with a descriptor per open file; without the raise the
  // soft limit applies, which is enough for everything but the largest transfers.
  if (auto raised = quornale::RaiseFileLimit(); !raised) {
    quornale::log::Info("cli", "open file limit not raised: {}", raised.error());
  }
  // Has to stay ahead of the Run calls, since those start threads that must inherit the blocked
  // signals. Up to this point Ctrl-C simply ends the process.
  InstallSignalHandling();
  try {
    if (*receive) return RunReceive(g, recv, false);
    if (*code) return RunReceive(g, recv, true);
    if (*sendCmd) return RunSend(g, send);
    if (*peersCmd) return RunPeers(g, peers);
    if (*history) return RunHistory(g, historyArgs);
    if (*settings) return RunSettings(g, settingsArgs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return kExitFailure;
  }
  // Not reached while require_subcommand(1) holds; a new subcommand without a branch above would
  // end up here.
  return kExitUsage;
}
