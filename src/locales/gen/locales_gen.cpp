// Build-time generator for the locale catalogue.
//
//   locales_gen <out-dir> <en.json> <file.json>...
//
// Writes into <out-dir>:
//   locales/messages.hpp   the Messages accessors and the current-locale functions, one per key of
//                          en.json (accessors only for keys with at most one placeholder)
//   messages.cpp           their definitions
//   embedded_locales.cpp   every locale file's bytes, so the installed program never reads the
//                          source tree
//
// Only en.json is interpreted here; the other files are embedded byte for byte and judged at run
// time, where an unparsable file simply contributes no messages.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Keys that also get a free function bound to the current locale (used where no frame locale is at
// hand: background tasks, the tray, notifications).
const char* const kCurrentLocaleKeys[] = {
    "btnChooseFiles",      "btnChooseFolder",        "labelConnecting",
    "settingSaveFolder",   "toastSaveFolderUpdated", "trayStatusPending",
    "trayStatusReady",     "trayStatusWaitingWifi",  "trayOpen",
    "traySendFiles",       "trayOpenSaveFolder",     "trayQuit",
    "notifyIncomingTitle", "sendStatusPreparing",    "sendStatusWaiting",
    "sendStatusSending",   "errDraftMaxItems",       "errTextEmpty",
    "errTextTooLarge",     "errInvalidCode",         "settingTrustedAutoSave",
};

struct Param {
  std::string name;
  bool isInt = false;
};

struct Key {
  std::string name;
  std::vector<Param> params;
};

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "locales_gen: " << msg << "\n";
  std::exit(1);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) Die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes only when the content changed, so an unchanged catalogue does not rebuild its users.
void WriteIfChanged(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str() == content) return;
  }
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) Die("cannot write " + p.string());
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string Upper1(std::string s) {
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::vector<Key> ReadKeys(const fs::path& enPath) {
  OrderedJson en;
  try {
    en = OrderedJson::parse(ReadFile(enPath));
  } catch (const std::exception& e) {
    Die(enPath.string() + ": " + e.what());
  }
  if (!en.is_object()) Die("en.json is not an object");
  std::vector<Key> keys;
  for (auto it = en.begin(); it != en.end(); ++it) {
    const std::string& name = it.key();
    if (name.empty() || name[0] == '@') continue;
    if (!it.value().is_string()) Die("message " + name + " is not a string");
    if (!IsIdentifier(name)) Die("key " + name + " is not an identifier");
    Key k{name, {}};
    auto meta = en.find("@" + name);
    if (meta != en.end()) {
      auto ph = meta->find("placeholders");
      if (ph == meta->end() || !ph->is_object()) Die("@" + name + " lacks placeholders");
      for (auto p = ph->begin(); p != ph->end(); ++p) {
        if (!IsIdentifier(p.key())) Die("placeholder " + p.key() + " of " + name);
        std::string type = p.value().value("type", "");
        if (type != "String" && type != "int")
          Die("placeholder " + p.key() + " of " + name + " has type " + type);
        k.params.push_back({p.key(), type == "int"});
      }
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string ParamList(const Key& k) {
  std::string s;
  for (size_t i = 0; i < k.params.size(); ++i) {
    if (i) s += ", ";
    s += k.params[i].isInt ? "int64_t " : "std::string_view ";
    s += k.params[i].name;
  }
  return s;
}

std::string CallBody(const Key& k, const std::string& tagExpr) {
  if (k.params.empty()) return "  return Format(" + tagExpr + ", \"" + k.name + "\");\n";
  std::string s = "  const Arg args[] = {";
  for (size_t i = 0; i < k.params.size(); ++i) {
    if (i) s += ", ";
    s += "{\"" + k.params[i].name + "\", " + k.params[i].name + "}";
  }
  s += "};\n  return Format(" + tagExpr + ", \"" + k.name + "\", args);\n";
  return s;
}

std::string Literal(const std::string& bytes) {
  std::string out = "\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 96) {
      out += "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      col += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      col += 4;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: locales_gen <out-dir> <en.json> [file.json...]");
  fs::path outDir = argv[1];
  std::vector<Key> keys = ReadKeys(argv[2]);

  std::set<std::string> known;
  for (const auto& k : keys) known.insert(k.name);
  for (const char* k : kCurrentLocaleKeys) {
    if (!known.count(k)) Die(std::string("current-locale key missing from en.json: ") + k);
  }

  std::string hpp =
      "// Generated by locales_gen from en.json. Do not edit.\n"
      "#pragma once\n#include <cstdint>\n#include <string>\n#include <string_view>\n\n"
      "namespace quornale::locales {\n\n"
      "// Texts of one locale: one accessor per message key with at most one placeholder.\n"
      "struct Messages {\n  std::string locale;\n\n";
  std::string cpp =
      "// Generated by locales_gen from en.json. Do not edit.\n"
      "#include \"locales/messages.hpp\"\n\n#include \"locales/locales.hpp\"\n\n"
      "namespace quornale::locales {\n\n";
  for (const auto& k : keys) {
    if (k.params.size() > 1) continue;
    hpp += "  std::string " + Upper1(k.name) + "(" + ParamList(k) + ") const;\n";
    cpp += "std::string Messages::" + Upper1(k.name) + "(" + ParamList(k) + ") const {\n" +
           CallBody(k, "locale") + "}\n";
  }
  hpp += "};\n\n// The same texts in the current locale.\n";
  for (const char* name : kCurrentLocaleKeys) {
    const Key& k = *std::find_if(keys.begin(), keys.end(), [&](const Key& x) { return x.name == name; });
    hpp += "std::string " + Upper1(k.name) + "(" + ParamList(k) + ");\n";
    cpp += "std::string " + Upper1(k.name) + "(" + ParamList(k) + ") {\n" + CallBody(k, "CurrentLocale()") +
           "}\n";
  }
  hpp += "\n}  // namespace quornale::locales\n";
  cpp += "\n}  // namespace quornale::locales\n";

  std::vector<fs::path> files;
  for (int i = 3; i < argc; ++i) files.emplace_back(argv[i]);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  std::string emb =
      "// Generated by locales_gen: the locale files, embedded byte for byte. Do not edit.\n"
      "#include \"locales/embedded.hpp\"\n\nnamespace quornale::locales {\nnamespace {\n\n";
  std::string table = "const EmbeddedLocaleFile kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data = ReadFile(files[i]);
    std::string var = "kFile" + std::to_string(i);
    emb += "constexpr char " + var + "[] =\n    " + Literal(data) + ";\n\n";
    table += "    {" + Literal(files[i].stem().string()) + ", std::string_view(" + var + ", sizeof(" + var +
             ") - 1)},\n";
  }
  if (files.empty()) table += "    {\"\", {}},\n";
  table += "};\n\n}  // namespace\n\n";
  emb += table +
         "std::span<const EmbeddedLocaleFile> EmbeddedLocaleFiles() {\n"
         "  return std::span<const EmbeddedLocaleFile>(kFiles, " +
         std::to_string(files.size()) + ");\n}\n\n}  // namespace quornale::locales\n";

  WriteIfChanged(outDir / "locales" / "messages.hpp", hpp);
  WriteIfChanged(outDir / "messages.cpp", cpp);
  WriteIfChanged(outDir / "embedded_locales.cpp", emb);
  return 0;
}
